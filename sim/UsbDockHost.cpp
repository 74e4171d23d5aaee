#include "sim/UsbDockHost.h"

#include <QTimer>

#include <cstdio>
#include <utility>

namespace sim {

namespace {

// Lets the acknowledgement of "RST" leave before the dock goes down.
constexpr int kRebootAfterAckMs = 20;

}  // namespace

UsbDockHost::UsbDockHost(const QString& name, const DockFaults& faults, const QString& root, QObject* parent)
    : QObject(parent)
    , m_faults(faults)
    , m_port(name, root)
    , m_sim(m_port)
{
    applyModelFaults(m_sim.dock(), faults);
    connect(&m_sim, &UsbDockSimulator::unplugged, this, &UsbDockHost::onUnplugged);
    if (faults.restartAtOnce != DockProtocol::LinkEnd::KeepLink) {
        // The model takes the dock off the bus itself, right after its reply.
        connect(&m_sim.dock(), &SimulatedKv5Dock::resetAccepted, this, [this] { m_restarting = true; });
    } else if (faults.rebootDelayMs > 0) {
        connect(&m_sim.dock(), &SimulatedKv5Dock::resetAccepted, this,
                [this] { QTimer::singleShot(kRebootAfterAckMs, this, &UsbDockHost::reboot); });
    }
}

UsbDockHost::~UsbDockHost()
{
    stop();
}

bool UsbDockHost::start()
{
    if (m_running)
        return true;
    if (!m_sim.plug()) {
        m_error = m_sim.errorString();
        return false;
    }
    m_running = true;
    ++m_plugs;
    if (m_faults.dropDataAfter >= 0)
        m_sim.dropAfterBytes(Channel::Data, m_faults.dropDataAfter);
    return true;
}

void UsbDockHost::stop()
{
    m_running = false;
    m_sim.unplug();
}

void UsbDockHost::onUnplugged()
{
    if (std::exchange(m_restarting, false) && m_running && !m_rebooting) {
        m_rebooting = true;
        QTimer::singleShot(m_faults.rebootDelayMs > 0 ? m_faults.rebootDelayMs : kReplugDelayMs, this, [this] {
            m_rebooting = false;
            replug();
        });
        return;
    }
    // The link lost to a fault: the dock shows up again a moment later.
    if (m_running && !m_rebooting)
        QTimer::singleShot(kReplugDelayMs, this, &UsbDockHost::replug);
}

// A dock that takes "RST" restarts: it leaves the bus and comes back after a while.
void UsbDockHost::reboot()
{
    if (m_rebooting || !m_running || !m_sim.isPlugged())
        return;
    m_rebooting = true;
    m_sim.unplug();
    QTimer::singleShot(m_faults.rebootDelayMs, this, [this] {
        m_rebooting = false;
        replug();
    });
}

void UsbDockHost::replug()
{
    if (!m_running || m_sim.isPlugged())
        return;
    if (!m_sim.plug()) {
        std::fprintf(stderr, "kv5-dock-sim: the USB dock %s cannot come back: %s\n", qPrintable(name()),
                     qPrintable(m_sim.errorString()));
        return;
    }
    ++m_plugs;
    emit replugged();
}

QJsonObject UsbDockHost::report() const
{
    QJsonObject report = modelReport(m_sim.dock());
    report.insert(QStringLiteral("usb"), name());
    report.insert(QStringLiteral("folder"), folder());
    report.insert(QStringLiteral("plugs"), m_plugs);
    report.insert(QStringLiteral("droppedTransfers"), double(m_port.droppedTransfers()));
    return report;
}

}  // namespace sim
