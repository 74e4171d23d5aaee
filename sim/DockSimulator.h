#pragma once

#include "sim/DockProtocol.h"
#include "sim/DockTransport.h"
#include "sim/Reply.h"
#include "sim/SimTypes.h"
#include "sim/SimulatedKv5Dock.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <array>

namespace sim {

class TcpChannelPort;

// A simulated KV5 dock reachable over TCP, for tests and demos.
//
// The dock listens on <address>:5004 (control) and <address>:5005 (user data); the host
// connects to both. Every control command is parsed, recorded and answered according to
// the reply script; what nobody scripted is answered by the dock model, SimulatedKv5Dock
// (dock()), which keeps the dock's memory and runs the kernel-load and flash sequence.
// Scripted replies take precedence: a scripted command is not acted on by the model.
// Block boundaries on the wire are under the caller's control: each reply or send call is
// exactly one write, a reply can carry prefix bytes in the same write, and split sends
// produce two writes separated by a pause so that the host reads them separately.
//
// Port behaviour is chosen per channel with PortMode, and an established connection can
// be closed, reset, cut after a byte count, or left unread to stall the host's sending.
//
// Everything runs on the thread that owns the object, driven by its event loop; no call
// blocks. The dock itself lives in SimulatedKv5Dock (dock(); its DockProtocol side is
// protocol()), which other transports can drive as well; this class is its transport and
// carries out the model's connection resets.
//
// Linux only (native socket options; see TcpChannelPort).
class DockSimulator : public QObject, private DockTransport {
    Q_OBJECT

public:
    explicit DockSimulator(QObject* parent = nullptr);
    ~DockSimulator() override;

    // --- Ports -----------------------------------------------------------------------
    // Port numbers (default 5004/5005); take effect on the next start().
    void setPort(Channel channel, quint16 port);
    quint16 port(Channel channel) const;

    // How new connection attempts are answered (default Accept). Can be changed while
    // running; it then applies to later connection attempts (a host still waiting on an
    // Unanswered port gets through on its next SYN retry once the mode is Accept).
    // Returns false if the listener could not be recreated (see errorString()).
    bool setPortMode(Channel channel, PortMode mode);
    PortMode portMode(Channel channel) const;

    // Kernel receive buffer (SO_RCVBUF) for the channel's connections; a small value
    // together with setReading(channel, false) makes the host's sending stall quickly.
    void setReceiveBufferSize(Channel channel, int bytes);

    // Pause between accepting and ending a connection in the AcceptThenReset and
    // AcceptThenClose modes (default 50 ms), so that a host running in the same event loop
    // first sees its connect complete, as it would with a real dock across a network.
    // 0 ends the connection inside the accept; a Qt host then typically never reports
    // "connected" and keeps retrying the connect until its own timeout.
    void setAcceptFaultDelay(int ms);

    // Starts listening on address (both channels). Returns false and sets errorString()
    // if a port cannot be opened, or if already running.
    bool start(const QHostAddress& address);
    // Closes listeners and connections. Scripted replies and records are kept.
    void stop();
    bool isRunning() const { return m_running; }
    QHostAddress address() const { return m_address; }
    QString errorString() const { return m_error; }

    // --- Replies (keyed by the 3-letter command code, e.g. "TEM", "LCD") -------------
    void setReply(const QByteArray& code, const Reply& reply);
    // Next occurrence only; queued in order, ahead of setReply().
    void setReplyOnce(const QByteArray& code, const Reply& reply);
    void clearReply(const QByteArray& code);
    void clearReplies();

    // --- Dock-initiated traffic (dropped while the channel has no connection) --------
    // One write on the control connection: the host reads it as one block.
    void sendControl(const QByteArray& bytes);
    // `first` now, `second` gapMs later: two blocks on the host side.
    void sendControlSplit(const QByteArray& first, const QByteArray& second, int gapMs = 40);
    // sendControl("EVT" + type + payload).
    void sendEvent(char type, const QByteArray& payload = {});
    // One write on the data connection.
    void sendData(const QByteArray& bytes);

    // --- Connection faults -----------------------------------------------------------
    // Graceful close (FIN); anything the host sends afterwards is discarded.
    void closeConnection(Channel channel);
    // Abortive close (RST).
    void resetConnection(Channel channel);
    // Resets the channel's current (or next) connection once n more bytes have been
    // received on it; exactly those n bytes are recorded. One-shot; n < 0 disarms.
    // n = 0 resets the current connection at once, or the next one right after it is
    // accepted (with the pause of setAcceptFaultDelay()).
    void dropAfterBytes(Channel channel, qint64 n);
    // Stops / resumes reading from the channel's connection (also applies to later
    // connections). Unread bytes stay in the socket and are delivered on resume.
    void setReading(Channel channel, bool reading);
    bool isReading(Channel channel) const;
    // Stops reading from the channel once n more bytes have been received (n = 0: now),
    // as setReading(channel, false) then; exactly those n are taken. n < 0 reads again.
    // The dock model's data stalls (SimulatedKv5Dock::stallData()) come through here.
    void stopReadingAfter(Channel channel, qint64 n);

    // --- Records ---------------------------------------------------------------------
    // Every byte received from the host on the channel, across connections.
    QByteArray received(Channel channel) const;
    // Control commands in arrival order, each code + payload.
    QList<QByteArray> commands() const;
    // Connections accepted on the channel (including ones reset or closed at once).
    int connectionCount(Channel channel) const;
    bool isConnected(Channel channel) const;
    // Forgets received bytes, commands and connection counts.
    void clearRecords();

    // The dock model behind the ports: its state, records and fault injection.
    SimulatedKv5Dock& dock() { return m_dock; }
    const SimulatedKv5Dock& dock() const { return m_dock; }
    // The same object, seen as the plain protocol core.
    DockProtocol& protocol() { return m_dock; }
    const DockProtocol& protocol() const { return m_dock; }

signals:
    void commandReceived(const QByteArray& command);
    void clientConnected(sim::Channel channel);
    void clientDisconnected(sim::Channel channel);
    void dataReceived(sim::Channel channel, qint64 totalBytes);

private:
    // DockTransport
    void write(Channel channel, const QByteArray& bytes) override;
    void resetChannel(Channel channel) override;
    void closeChannel(Channel channel) override;
    void stopTakingAfter(Channel channel, qint64 n) override;

    TcpChannelPort& tcp(Channel channel) { return *m_ports[channelIndex(channel)]; }
    const TcpChannelPort& tcp(Channel channel) const { return *m_ports[channelIndex(channel)]; }

    SimulatedKv5Dock m_dock;
    std::array<TcpChannelPort*, kChannelCount> m_ports{};
    QHostAddress m_address;
    QString m_error;
    bool m_running = false;
};

}  // namespace sim
