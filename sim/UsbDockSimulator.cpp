#include "sim/UsbDockSimulator.h"

#include "platform/VirtualUsbBus.h"
#include "usb/USB.h"

namespace sim {

namespace {

constexpr int kUserDataOut = 0;
constexpr int kUserDataIn = 1;
constexpr int kControlIn = 2;
constexpr int kControlOut = 3;
constexpr int kAckPacketBytes = 8;
constexpr int kAckPacketGapMs = 10;

} // namespace

UsbDockSimulator::UsbDockSimulator(platform::VirtualUsbBus& Bus, const QByteArray& Path, QObject* parent)
    : QObject(parent)
    , m_bus(Bus)
    , m_path(Path)
    , m_dock(this)
{
    m_dock.setTransport(this);
    // The virtual bus moves the image at once, where a real pipe takes a frame per
    // packet: the dock writes its flash at its own pace and acknowledges it in
    // small packets (about 0.8 bytes a millisecond), which the host takes from
    // its pipe between its pauses.
    m_dock.setAckPacketSize(kAckPacketBytes);
    m_dock.setAckPacketGap(kAckPacketGapMs);
}

UsbDockSimulator::~UsbDockSimulator()
{
    m_dock.setTransport(nullptr);
    if (m_plugged) {
        m_bus.SetOutHandler(m_path, {});
        m_bus.Unplug(m_path);
    }
}

bool UsbDockSimulator::plug(const QByteArray& descriptors)
{
    if (m_plugged)
        return false;
    const QByteArray set = descriptors.isEmpty() ? platform::VirtualUsbBus::DefaultDescriptors() : descriptors;
    if (!m_bus.Plug(VeltronaKV5InterfaceGuid, m_path, set))
        return false;
    m_plugged = true;
    // Called on the host's writing thread: the bytes are carried over to ours.
    m_bus.SetOutHandler(m_path, [this](int pipe, const QByteArray& bytes) {
        const Channel channel = pipe == kControlOut ? Channel::Control : Channel::Data;
        if (pipe != kControlOut && pipe != kUserDataOut)
            return;
        QMetaObject::invokeMethod(
            this, [this, channel, bytes] { if (m_plugged) m_dock.receive(channel, bytes); },
            Qt::QueuedConnection);
    });
    m_dock.channelOpened(Channel::Control);
    m_dock.channelOpened(Channel::Data);
    return true;
}

void UsbDockSimulator::unplug()
{
    if (!m_plugged)
        return;
    m_plugged = false;
    m_bus.SetOutHandler(m_path, {});
    m_bus.Unplug(m_path);
    m_dock.channelClosed(Channel::Control);
    m_dock.channelClosed(Channel::Data);
}

bool UsbDockSimulator::isPlugged() const
{
    return m_plugged;
}

void UsbDockSimulator::write(Channel channel, const QByteArray& bytes)
{
    if (m_plugged)
        m_bus.DeviceSend(m_path, channel == Channel::Control ? kControlIn : kUserDataIn, bytes);
}

void UsbDockSimulator::resetChannel(Channel /*channel*/)
{
    // A dock that loses its USB link is gone from the bus altogether.
    unplug();
}

} // namespace sim
