#pragma once

#include "sim/ControlParser.h"
#include "sim/DockTransport.h"
#include "sim/Reply.h"
#include "sim/SimTypes.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QTimer>

#include <array>

namespace sim {

// The transport-independent core of the simulated dock.
//
// A transport (TCP or USB) reports connection changes and hands over every
// byte it receives from the host; the core parses control commands, records traffic,
// decides on replies and gives outgoing bytes back through the DockTransport it was
// given. Each DockTransport::write() is one write, i.e. one block as the host sees it.
//
// Replies to commands go out strictly in command order: a delayed or split reply holds
// back the replies behind it. Anything still queued for a connection is dropped when that
// connection closes. Bytes sent while a channel has no connection are discarded. The dock
// can end its link right after it acknowledged a command (setLinkEndAfterAck()), as a
// dock that restarts at once after "RST" does.
//
// Unscripted commands are answered with a plain "ACK" (see defaultReply()); a dock model
// derives from this class and overrides defaultReply() and handleData().
class DockProtocol : public QObject {
    Q_OBJECT

public:
    explicit DockProtocol(QObject* parent = nullptr);
    ~DockProtocol() override;

    // The transport that carries this dock (not owned; nullptr detaches). Without one,
    // outgoing bytes are discarded and resets do nothing.
    void setTransport(DockTransport* transport);

    // --- Transport side -------------------------------------------------------------
    // A host connection on the channel was established (counts as accepted).
    void channelOpened(Channel channel);
    // The channel's connection ended, from either side.
    void channelClosed(Channel channel);
    // Bytes the host sent on the channel.
    void receive(Channel channel, const QByteArray& bytes);

    // --- Reply scripting (keyed by the 3-letter command code) -------------------------
    // Reply used for every occurrence of the code from now on.
    void setReply(const QByteArray& code, const Reply& reply);
    // Reply used for the next occurrence only; several queue up in order and take
    // precedence over setReply().
    void setReplyOnce(const QByteArray& code, const Reply& reply);
    void clearReply(const QByteArray& code);
    void clearReplies();

    // --- Dock-initiated traffic ------------------------------------------------------
    // One write on the control connection, right now (not queued behind pending replies).
    void sendControl(const QByteArray& bytes);
    // Writes `first` now and `second` gapMs later, so the host reads them separately.
    void sendControlSplit(const QByteArray& first, const QByteArray& second, int gapMs = 40);
    // One write on the data connection, right now.
    void sendData(const QByteArray& bytes);

    // "EVT" + type + payload.
    static QByteArray eventMessage(char type, const QByteArray& payload = {});

    // --- Ending the link right after an acknowledgement ------------------------------
    //   KeepLink           nothing happens (the default).
    //   CloseDataFirst     right after the "ACK" is written, with no turn of the event
    //                      loop in between, both channels are closed in good order (TCP:
    //                      FIN), the data channel first: the host finds the acknowledgement
    //                      and both closes waiting together. Over USB the device leaves the
    //                      bus once the host has taken the acknowledgement.
    //   CloseControlFirst  the same, the control channel first.
    //   ResetBoth          both channels are reset (TCP: RST; USB: the device leaves the
    //                      bus) in place of writing the "ACK": the command was taken, but
    //                      the host never gets its acknowledgement.
    enum class LinkEnd { KeepLink, CloseDataFirst, CloseControlFirst, ResetBoth };
    Q_ENUM(LinkEnd)
    // For every "ACK" the code gets, scripted or the model's own; a "NAK" or no reply
    // leaves the link alone.
    void setLinkEndAfterAck(const QByteArray& code, LinkEnd how);
    LinkEnd linkEndAfterAck(const QByteArray& code) const;

    // --- Records ---------------------------------------------------------------------
    // Every byte received from the host on the channel, across connections
    // (none when the channel keeps no record).
    QByteArray received(Channel channel) const;
    // How many bytes the host sent on the channel, across connections.
    qint64 receivedCount(Channel channel) const;
    // A program serving a thousand docks counts the channel's bytes without
    // keeping them (on by default).
    void setRecordReceived(Channel channel, bool record);
    // Every control command received, in order (code + payload).
    QList<QByteArray> commands() const;
    // Connections opened on the channel.
    int connectionCount(Channel channel) const;
    bool isConnected(Channel channel) const;
    // Forgets received bytes, commands and connection counts (not the scripted replies).
    void clearRecords();

signals:
    // Emitted before the reply is chosen, so a connected slot can still script it
    // (e.g. setReplyOnce() for the same code).
    void commandReceived(const QByteArray& command);
    void dataReceived(sim::Channel channel, qint64 totalBytes);

protected:
    // Reply for a command nobody scripted (code + payload as received). The plain dock
    // answers "ACK". Only called while the control connection that sent it is open.
    virtual Reply defaultReply(const QByteArray& command);
    // Bytes from the host on the data channel (already recorded).
    virtual void handleData(const QByteArray& bytes);
    // The channel's connection was replaced or ended; anything still meant for the old
    // one should be forgotten. Called after the core dropped its own queue.
    virtual void handleConnectionChange(Channel channel);

    // Ends the channel's current connection through the transport, as a dock losing its
    // link would. Re-enters channelClosed() before it returns.
    void resetChannel(Channel channel);
    // The same in good order (DockTransport::closeChannel()).
    void closeChannel(Channel channel);
    // Makes room for n more bytes on the channel's record at once, so that a long
    // transfer is not copied into ever larger blocks as it comes.
    void expectReceived(Channel channel, qsizetype n);
    // Has the transport stop taking bytes on the channel once n more have come
    // (DockTransport::stopTakingAfter(); n < 0 takes again).
    void stopTakingAfter(Channel channel, qint64 n);

private:
    struct Pending {
        int delayMs = 0;
        QByteArray bytes;
        QByteArray followUp;
        int followUpDelayMs = 0;
        LinkEnd linkEnd = LinkEnd::KeepLink;  // carried out right after the write
    };

    struct ChannelState {
        QByteArray received;
        qint64 receivedCount = 0;
        bool record = true;
        int connections = 0;
        bool open = false;
        quint64 generation = 0;  // bumped whenever the connection changes
        QQueue<Pending> replies;
        QTimer replyTimer;
    };

    ChannelState& state(Channel channel) { return m_channels[channelIndex(channel)]; }
    const ChannelState& state(Channel channel) const { return m_channels[channelIndex(channel)]; }

    void handleCommand(const QByteArray& command);
    Reply replyFor(const QByteArray& command);
    void queueReply(const Reply& reply, LinkEnd linkEnd);
    void endLink(LinkEnd how);
    void pumpReplies(Channel channel);
    void forgetConnection(Channel channel);
    void transmit(Channel channel, const QByteArray& bytes);
    void transmitLater(Channel channel, const QByteArray& bytes, int delayMs);

    DockTransport* m_transport = nullptr;
    ControlParser m_parser;
    std::array<ChannelState, kChannelCount> m_channels;
    QList<QByteArray> m_commands;
    QHash<QByteArray, Reply> m_replies;
    QHash<QByteArray, QQueue<Reply>> m_onceReplies;
    QHash<QByteArray, LinkEnd> m_linkEnds;
};

}  // namespace sim
