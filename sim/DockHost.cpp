#include "sim/DockHost.h"

#include <QJsonArray>
#include <QTimer>

namespace sim {

namespace {

// Lets the acknowledgement of "RST" leave before the dock goes down.
constexpr int kRebootAfterAckMs = 20;
// Receive buffer of the data connection of a dock that stalls its user data, so
// that the host's sending stops soon after the dock's reading does.
constexpr int kStallingReceiveBuffer = 4096;

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

}  // namespace

void applyModelFaults(SimulatedKv5Dock& model, const DockFaults& faults)
{
    for (const QByteArray& code : faults.refuse)
        model.setReply(code, Reply::nak());
    for (const QByteArray& code : faults.silent)
        model.setReply(code, Reply::silent());
    model.setAcknowledgeImage(!faults.noFlashAcks);
    model.setInstallsImage(!faults.keepFirmware);
    model.setKeepsImage(faults.keepImage);
    if (faults.firmwareVersion >= 0) {
        QByteArray configuration = model.configuration();
        configuration[8] = char((faults.firmwareVersion >> 8) & 0xff);
        configuration[9] = char(faults.firmwareVersion & 0xff);
        model.setConfiguration(configuration);
    }
    if (!faults.firmwareDate.isEmpty())
        model.setFirmwareDate(faults.firmwareDate);
    model.setLinkEndAfterAck("RST", faults.restartAtOnce);
    if (faults.stallDataAfter >= 0)
        model.stallDataAfterImageBytes(faults.stallDataAfter, faults.stallForMs);
}

int modelFirmwareVersion(const SimulatedKv5Dock& model)
{
    const QByteArray configuration = model.configuration();
    return (quint8(configuration.at(8)) << 8) | quint8(configuration.at(9));
}

QJsonObject modelReport(const SimulatedKv5Dock& model)
{
    QJsonArray commands;
    for (const QByteArray& command : model.commands()) {
        commands.append(QJsonObject{{QStringLiteral("code"), QString::fromLatin1(command.left(3))},
                                    {QStringLiteral("payloadBytes"), int(command.size() - 3)}});
    }
    return QJsonObject{
        {QStringLiteral("commands"), commands},
        {QStringLiteral("connections"),
         QJsonObject{{QStringLiteral("control"), model.connectionCount(Channel::Control)},
                     {QStringLiteral("data"), model.connectionCount(Channel::Data)}}},
        {QStringLiteral("dataBytesReceived"), double(model.receivedCount(Channel::Data))},
        {QStringLiteral("kernelPiece1Bytes"), int(model.kernelPiece1().size())},
        {QStringLiteral("kernelPiece1Sha256"), hex(model.kernelPiece1Sha256())},
        {QStringLiteral("kernelPiece2Bytes"), int(model.kernelPiece2().size())},
        {QStringLiteral("kernelPiece2Sha256"), hex(model.kernelPiece2Sha256())},
        {QStringLiteral("imageBytes"), int(model.image().size())},
        {QStringLiteral("imageComplete"), model.imageComplete()},
        {QStringLiteral("imageSha256"), hex(model.imageSha256())},
        {QStringLiteral("strayDataBytes"), double(model.strayDataBytes())},
        {QStringLiteral("resets"), model.resetCount()},
        {QStringLiteral("configurationWrites"), model.writeCount()},
        {QStringLiteral("firmwareVersion"), modelFirmwareVersion(model)},
        {QStringLiteral("firmwareDate"), QString::fromLatin1(model.firmwareDate())},
    };
}

DockHost::DockHost(const QHostAddress& address, const DockFaults& faults, QObject* parent)
    : QObject(parent)
    , m_address(address)
    , m_faults(faults)
{
    SimulatedKv5Dock& model = m_sim.dock();
    applyModelFaults(model, faults);
    if (faults.dropDataAfter >= 0)
        m_sim.dropAfterBytes(Channel::Data, faults.dropDataAfter);
    if (faults.stallDataAfter >= 0)
        m_sim.setReceiveBufferSize(Channel::Data, kStallingReceiveBuffer);
    if (faults.restartAtOnce != DockProtocol::LinkEnd::KeepLink) {
        // The model ends both connections itself, right after its acknowledgement;
        // from here on the ports turn the host away for the reboot delay.
        if (faults.rebootDelayMs > 0)
            connect(&model, &SimulatedKv5Dock::resetAccepted, this,
                    [this] { refuseConnections(m_faults.rebootDelayMs); });
    } else if (faults.rebootDelayMs > 0) {
        connect(&model, &SimulatedKv5Dock::resetAccepted, this,
                [this] { QTimer::singleShot(kRebootAfterAckMs, this, &DockHost::reboot); });
    }
}

DockHost::~DockHost() = default;

void DockHost::setAckPace(int gapMs)
{
    // From the last packet sent, not on a schedule: a simulator thread that fell
    // behind must not catch up with packets written back to back, which the
    // host would read as one block.
    m_sim.dock().setAckPacketGap(gapMs, SimulatedKv5Dock::AckGap::FromLastSent);
}

bool DockHost::start()
{
    if (m_address.isNull() || !m_address.isLoopback()) {
        m_error = QStringLiteral("%1 is not a loopback address; the simulated dock serves loopback only")
                      .arg(m_address.toString());
        return false;
    }
    if (!m_sim.start(m_address)) {
        m_error = m_sim.errorString();
        return false;
    }
    if (m_answersDiscovery && !m_discovery.start(m_address, DiscoveryResponder::WithBroadcasts))
        m_discoveryError = m_discovery.errorString();
    return true;
}

void DockHost::stop()
{
    m_discovery.stop();
    m_sim.stop();
}

// A dock that takes "RST" restarts: its connections end and for a while nothing
// answers on its ports.
void DockHost::reboot()
{
    if (m_rebooting || !m_sim.isRunning())
        return;
    refuseConnections(m_faults.rebootDelayMs);
    for (Channel channel : {Channel::Control, Channel::Data})
        m_sim.resetConnection(channel);
}

// The ports answer nothing for ms milliseconds (connections made before stay).
void DockHost::refuseConnections(int ms)
{
    if (m_rebooting || !m_sim.isRunning())
        return;
    m_rebooting = true;
    for (Channel channel : {Channel::Control, Channel::Data})
        m_sim.setPortMode(channel, PortMode::Refuse);
    QTimer::singleShot(ms, this, [this] {
        m_rebooting = false;
        if (!m_sim.isRunning())
            return;
        for (Channel channel : {Channel::Control, Channel::Data})
            m_sim.setPortMode(channel, PortMode::Accept);
        emit rebooted();
    });
}

int DockHost::firmwareVersion() const
{
    return modelFirmwareVersion(m_sim.dock());
}

QJsonObject DockHost::report() const
{
    QJsonObject report = modelReport(m_sim.dock());
    report.insert(QStringLiteral("address"), m_address.toString());
    report.insert(QStringLiteral("discoveryAnswers"), m_discovery.answersSent());
    return report;
}

}  // namespace sim
