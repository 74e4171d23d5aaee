#pragma once

#include "sim/DockHost.h"
#include "sim/SocketUsbDevicePort.h"
#include "sim/UsbDockSimulator.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace sim {

// One simulated KV5 dock on USB, published to other processes under a name
// (SocketUsbDevicePort), set up with a set of faults, that can describe what it
// went through as a JSON report. kv5-dock-sim runs its --usb docks through it.
//
// A dock that loses its link comes back: after a drop (dropDataAfter) it is
// plugged in again kReplugDelayMs later, after "RST" with rebootDelayMs set it
// is off the bus that long. With restartAtOnce it leaves the bus right after
// the acknowledgement of "RST" and comes back rebootDelayMs later (or
// kReplugDelayMs when that is 0).
class UsbDockHost : public QObject {
    Q_OBJECT

public:
    static constexpr int kReplugDelayMs = 500;

    // Root: the folder to publish in; empty takes the one the environment names.
    explicit UsbDockHost(const QString& name, const DockFaults& faults = {}, const QString& root = {},
                         QObject* parent = nullptr);
    ~UsbDockHost() override;

    // Publishes the device; false with errorString() when it cannot be.
    bool start();
    // Unplugs it (the folder goes) for good.
    void stop();
    bool isPlugged() const { return m_sim.isPlugged(); }
    QString errorString() const { return m_error; }
    QString name() const { return m_port.name(); }
    QString folder() const { return m_port.location(); }

    UsbDockSimulator& simulator() { return m_sim; }
    SimulatedKv5Dock& dock() { return m_sim.dock(); }
    // Everything the dock went through (as DockHost::report(), with the device's
    // name and folder in place of the address).
    QJsonObject report() const;

signals:
    // The device is on the bus again after a drop or a reboot.
    void replugged();

private:
    void onUnplugged();
    void reboot();
    void replug();

    DockFaults m_faults;
    SocketUsbDevicePort m_port;
    UsbDockSimulator m_sim;
    QString m_error;
    bool m_running = false;
    bool m_rebooting = false;
    bool m_restarting = false;  // "RST" taken: the dock leaves the bus right after its reply
    int m_plugs = 0;
};

}  // namespace sim
