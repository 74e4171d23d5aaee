/*
 * Puts a simulated device on the in-process virtual USB bus under one path and hands its traffic
 * to that bus. The port keeps the handler for the host's writes itself, so it can be set before or
 * after plug() and is given to the bus again at each plug. Sending and unplugging do nothing while
 * the device is off the bus.
 */
#include "sim/VirtualBusDevicePort.h"

#include "sim/UsbDockSimulator.h"
#include "testing/VirtualUsbBus.h"

namespace sim {

// The null Port tells the delegated constructor to use the port made here, which the simulator
// then owns.
UsbDockSimulator::UsbDockSimulator(platform::VirtualUsbBus& Bus, const QByteArray& Path, QObject* parent)
    : UsbDockSimulator(std::make_unique<VirtualBusDevicePort>(Bus, Path), nullptr, Path, parent)
{ }

VirtualBusDevicePort::VirtualBusDevicePort(platform::VirtualUsbBus& bus, const QByteArray& path)
    : m_bus(bus)
    , m_path(path)
{ }

VirtualBusDevicePort::~VirtualBusDevicePort()
{
    // The bus is only referenced and can live on, so the path and the handler are taken off it
    // here.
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

QString VirtualBusDevicePort::location() const
{
    return QString::fromLatin1(m_path);
}

}  // namespace sim
