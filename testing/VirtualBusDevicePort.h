#pragma once

#include "sim/UsbDevicePort.h"
#include "sim/UsbDockSimulator.h"

#include <atomic>
#include <cstdint>

namespace kv5usb {
class VirtualUsbBus;
}

namespace sim {

// A device at one path of the in-process virtual USB bus. The bus does not say
// when the host opens or closes a pipe, so the device is taken as connected
// while it is plugged. Transfers are queued on the bus without a limit. An OUT
// pipe that is not read is stalled on the bus: the host's writes there time
// out (VirtualUsbBus::SetPipeStalled).
class VirtualBusDevicePort final : public UsbDevicePort {
public:
    VirtualBusDevicePort(kv5usb::VirtualUsbBus& bus, const QByteArray& path);
    ~VirtualBusDevicePort() override;

    bool plug(const QUuid& classGuid, const QByteArray& descriptors) override;
    void unplug() override;
    void unplugOnceSent() override;
    bool isPlugged() const override;
    void setOutHandler(OutHandler handler) override;
    void setConnectionHandler(ConnectionHandler) override { }
    bool reportsHostConnections() const override { return false; }
    void sendTransfer(int pipe, const QByteArray& bytes) override;
    void setReading(int pipe, bool reading) override;
    QString errorString() const override { return m_error; }
    QString location() const override;

    kv5usb::VirtualUsbBus& bus() { return m_bus; }
    QByteArray path() const { return m_path; }

private:
    kv5usb::VirtualUsbBus& m_bus;
    QByteArray m_path;
    OutHandler m_handler;
    bool m_plugged = false;
    // Bit n set: pipe n is not read. Also set from the out handler's thread.
    std::atomic<std::uint64_t> m_unread{0};
    QString m_error;
};

// The simulated dock as a device of the in-process virtual USB bus, at Path.
class VirtualBusDockSimulator : public UsbDockSimulator {
public:
    VirtualBusDockSimulator(kv5usb::VirtualUsbBus& Bus, const QByteArray& Path, QObject* parent = nullptr);
};

}  // namespace sim
