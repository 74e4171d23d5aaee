#include "sim/UsbDockSimulator.h"

#include "testing/VirtualUsbBus.h"
#include "usb/USB.h"

#include <QCoreApplication>

#include <algorithm>

namespace sim {

namespace {

constexpr int kUserDataOut = 0;
constexpr int kUserDataIn = 1;
constexpr int kControlIn = 2;
constexpr int kControlOut = 3;
constexpr int kAckPacketBytes = 8;

}  // namespace

const QEvent::Type UsbDockSimulator::InboxEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

UsbDockSimulator::UsbDockSimulator(platform::VirtualUsbBus& Bus, const QByteArray& Path, QObject* parent)
    : QObject(parent)
    , m_bus(Bus)
    , m_path(Path)
    , m_dock(this)
{
    m_dock.setTransport(this);
    m_dock.setAckPacketSize(kAckPacketBytes);
    setAckPacing(AckPacing::DockPace);
}

void UsbDockSimulator::setAckPacing(AckPacing pacing)
{
    m_dock.setAckPacketGap(pacing == AckPacing::DockPace ? kDockPaceGapMs : 0);
}

UsbDockSimulator::AckPacing UsbDockSimulator::ackPacing() const
{
    return m_dock.ackPacketGap() > 0 ? AckPacing::DockPace : AckPacing::LineRate;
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
    m_bus.SetOutHandler(m_path, [this](int pipe, const QByteArray& bytes) { hostWrote(pipe, bytes); });
    m_dock.channelOpened(Channel::Control);
    m_dock.channelOpened(Channel::Data);
    return true;
}

void UsbDockSimulator::hostWrote(int pipe, const QByteArray& bytes)
{
    if (pipe != kControlOut && pipe != kUserDataOut)
        return;
    const Channel channel = pipe == kControlOut ? Channel::Control : Channel::Data;
    {
        std::lock_guard lock(m_inboxMutex);
        // A copy of our own: the host's buffer stays with the host's thread.
        m_inbox.emplace_back(channel, QByteArray(bytes.constData(), bytes.size()));
    }
    if (!m_wakePosted.exchange(true)) {
        auto* wake = new QEvent(InboxEvent);
        // Publishes the event object to our thread (Qt's own queue does that too,
        // but in a way the thread checker cannot see).
        m_eventsPosted.fetch_add(1, std::memory_order_release);
        QCoreApplication::postEvent(this, wake);
    }
}

bool UsbDockSimulator::event(QEvent* e)
{
    m_eventsPosted.load(std::memory_order_acquire);
    if (e->type() != InboxEvent)
        return QObject::event(e);
    m_wakePosted.store(false);
    std::deque<std::pair<Channel, QByteArray>> arrived;
    {
        std::lock_guard lock(m_inboxMutex);
        arrived.swap(m_inbox);
    }
    for (const auto& [channel, bytes] : arrived) {
        if (!m_plugged)
            break;
        qint64& drop = m_dropAfterBytes[channelIndex(channel)];
        if (drop < 0) {
            m_dock.receive(channel, bytes);
            continue;
        }
        const qint64 taken = std::min<qint64>(drop, bytes.size());
        drop -= taken;
        m_dock.receive(channel, bytes.left(taken));
        if (drop == 0) {
            drop = -1;
            unplug();
        }
    }
    return true;
}

void UsbDockSimulator::dropAfterBytes(Channel channel, qint64 n)
{
    m_dropAfterBytes[channelIndex(channel)] = n < 0 ? -1 : n;
    if (n == 0) {
        m_dropAfterBytes[channelIndex(channel)] = -1;
        unplug();
    }
}

void UsbDockSimulator::unplug()
{
    if (!m_plugged)
        return;
    m_plugged = false;
    m_bus.SetOutHandler(m_path, {});
    m_bus.Unplug(m_path);
    {
        // What the host wrote to this session is not for the next one.
        std::lock_guard lock(m_inboxMutex);
        m_inbox.clear();
    }
    m_dock.channelClosed(Channel::Control);
    m_dock.channelClosed(Channel::Data);
}

bool UsbDockSimulator::isPlugged() const
{
    return m_plugged;
}

void UsbDockSimulator::write(Channel channel, const QByteArray& bytes)
{
    // Each write of the dock is one transfer: the host sees where it ends.
    if (m_plugged)
        m_bus.DeviceSendTransfer(m_path, channel == Channel::Control ? kControlIn : kUserDataIn, bytes);
}

void UsbDockSimulator::resetChannel(Channel /*channel*/)
{
    // A dock that loses its USB link is gone from the bus altogether.
    unplug();
}

}  // namespace sim
