#pragma once

#include "sim/DiscoveryResponder.h"
#include "sim/DockSimulator.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

namespace sim {

// Faults a simulated dock can be started with (see DockHost).
struct DockFaults {
    QList<QByteArray> refuse;   // commands answered "NAK"
    QList<QByteArray> silent;   // commands left unanswered
    qint64 dropDataAfter = -1;  // the data connection is reset once this many bytes arrived
    bool noFlashAcks = false;   // the image is taken without acknowledgements
    int rebootDelayMs = 0;      // after "RST": both connections end, the dock is unreachable this long
    // After the "ACK" of "RST" both connections end at once, in this order (USB: the
    // dock leaves the bus right after the acknowledgement); rebootDelayMs then keeps it
    // unreachable.
    DockProtocol::LinkEnd restartAtOnce = DockProtocol::LinkEnd::KeepLink;
    qint64 stallDataAfter = -1;  // image bytes after which the dock stops taking user data ...
    int stallForMs = -1;         // ... for this long (< 0: never again)
    bool keepFirmware = false;   // after "RST" the dock still reports the firmware it ran before
    int firmwareVersion = -1;    // version the dock starts with (-1: the model's own)
    QByteArray firmwareDate;     // date text the dock starts with (empty: the model's own)
    // Not a fault: false keeps of each image only its size and the firmware's
    // version and date (when no report will ask for the image's digest).
    bool keepImage = true;
};

// Sets up the dock model with the faults that belong to it (replies, acknowledgements,
// firmware, the restart after "RST", the data stall) and what it keeps of an image;
// the transport's own faults (dropDataAfter, rebootDelayMs) are the front end's.
void applyModelFaults(SimulatedKv5Dock& model, const DockFaults& faults);

// What a dock model went through, as the program's report gives it: commands,
// connections per channel, the SHA-256 of both kernel pieces and of the image, the
// firmware it now reports.
QJsonObject modelReport(const SimulatedKv5Dock& model);

// The firmware version held in configuration bytes 8..9.
int modelFirmwareVersion(const SimulatedKv5Dock& model);

// One simulated dock on a loopback address, set up with a set of faults, that can
// describe what it went through as a JSON report. The simulator program, the command
// line's tests and its benchmark run their docks through it.
class DockHost : public QObject {
    Q_OBJECT

public:
    explicit DockHost(const QHostAddress& address, const DockFaults& faults = {}, QObject* parent = nullptr);
    ~DockHost() override;

    // Also answer the discovery enquiry ("ENQ", UDP 6462, broadcasts included) as a KV5
    // dock on the same address; set before start() (default off).
    void setAnswersDiscovery(bool answers) { m_answersDiscovery = answers; }
    // The dock's own pace: at most one acknowledgement packet per gapMs, as a
    // dock writes its flash. A dock that took a backlog of bytes at once then
    // does not answer with a burst that the host, reading late, takes in as
    // one block (0: at once).
    void setAckPace(int gapMs);
    // Why the discovery side could not start (the TCP dock runs all the same); empty when it runs.
    QString discoveryError() const { return m_discoveryError; }

    // Starts listening; false with errorString() when the address is not a loopback
    // address or a port cannot be opened.
    bool start();
    void stop();
    QString errorString() const { return m_error; }
    QHostAddress address() const { return m_address; }

    DockSimulator& simulator() { return m_sim; }
    SimulatedKv5Dock& dock() { return m_sim.dock(); }

    // Commands received so far (code + payload), in order.
    QList<QByteArray> commands() const { return m_sim.commands(); }
    // Everything the dock went through: address, commands, connections, the SHA-256 of
    // both kernel pieces and of the image, the firmware it now reports.
    QJsonObject report() const;

    // The firmware version held in configuration bytes 8..9.
    int firmwareVersion() const;

signals:
    void rebooted();

private:
    void reboot();
    void refuseConnections(int ms);

    QHostAddress m_address;
    DockFaults m_faults;
    DockSimulator m_sim;
    DiscoveryResponder m_discovery;
    bool m_answersDiscovery = false;
    QString m_discoveryError;
    QString m_error;
    bool m_rebooting = false;
};

}  // namespace sim
