#include "testing/VirtualBusDevicePort.h"

#include "testing/VirtualUsbBus.h"

namespace sim {

VirtualBusDockSimulator::VirtualBusDockSimulator(kv5usb::VirtualUsbBus& Bus, const QByteArray& Path, QObject* parent)
    : UsbDockSimulator(std::make_unique<VirtualBusDevicePort>(Bus, Path), nullptr, Path, parent)
{ }

VirtualBusDevicePort::VirtualBusDevicePort(kv5usb::VirtualUsbBus& bus, const QByteArray& path)
    : m_bus(bus)
    , m_path(path)
{ }

VirtualBusDevicePort::~VirtualBusDevicePort()
{
    unplug();
}

bool VirtualBusDevicePort::plug(const QUuid& classGuid, const QByteArray& descriptors)
{
    if (m_plugged) {
        m_error = QStringLiteral("the device is plugged in already");
        return false;
    }
    if (!m_bus.Plug(classGuid, m_path, descriptors)) {
        m_error = QStringLiteral("the path %1 is taken on the virtual bus").arg(QString::fromLatin1(m_path));
        return false;
    }
    m_plugged = true;
    m_error.clear();
    if (m_handler)
        m_bus.SetOutHandler(m_path, m_handler);
    // A new device on the bus: the pipes not read are stalled again.
    const std::uint64_t unread = m_unread.load();
    for (int pipe = 0; pipe < 64; ++pipe) {
        if ((unread >> pipe) & 1U)
            m_bus.SetPipeStalled(m_path, pipe, true);
    }
    return true;
}

void VirtualBusDevicePort::unplug()
{
    if (!m_plugged)
        return;
    m_plugged = false;
    // The bus calls the handler with no lock held: clearing it first makes sure
    // no new call starts once the device is gone.
    m_bus.SetOutHandler(m_path, {});
    m_bus.Unplug(m_path);
}

void VirtualBusDevicePort::unplugOnceSent()
{
    if (!m_plugged)
        return;
    m_plugged = false;
    m_bus.SetOutHandler(m_path, {});
    m_bus.UnplugOnceRead(m_path);
}

bool VirtualBusDevicePort::isPlugged() const
{
    return m_plugged;
}

void VirtualBusDevicePort::setOutHandler(OutHandler handler)
{
    m_handler = std::move(handler);
    if (m_plugged)
        m_bus.SetOutHandler(m_path, m_handler);
}

void VirtualBusDevicePort::sendTransfer(int pipe, const QByteArray& bytes)
{
    if (m_plugged)
        m_bus.DeviceSendTransfer(m_path, pipe, bytes);
}

void VirtualBusDevicePort::setReading(int pipe, bool reading)
{
    if (pipe < 0 || pipe >= 64)
        return;
    const std::uint64_t bit = std::uint64_t(1) << pipe;
    if (reading)
        m_unread.fetch_and(~bit);
    else
        m_unread.fetch_or(bit);
    // The bus addresses the device last plugged at the path; for one gone the
    // switch makes no difference, and plug() stalls the pipe of the next one.
    m_bus.SetPipeStalled(m_path, pipe, !reading);
}

QString VirtualBusDevicePort::location() const
{
    return QString::fromLatin1(m_path);
}

}  // namespace sim
