/*
 * Drives a simulated dock's conversation with the host apart from the transport that carries it.
 * Bytes handed to receive() are counted and recorded, then parsed into commands on the control
 * channel or passed to handleData() on the data channel. A command gets its reply from the scripts
 * or defaultReply(), and the reply goes through a queue that a timer per channel paces. Each
 * opening or closing of a connection raises that channel's generation, which is how work begun for
 * an earlier connection knows that it is stale.
 */
#include "sim/DockProtocol.h"

namespace sim {

namespace {

// Lets scripts be set and looked up with a bare code or a whole command: "RST" with a payload
// behind it still gives "RST".
QByteArray codeOf(const QByteArray& commandOrCode)
{
    return commandOrCode.left(ControlParser::kCodeLength);
}

}  // namespace

DockProtocol::DockProtocol(QObject* parent)
    : QObject(parent)
{
    for (int i = 0; i < kChannelCount; ++i) {
        const auto channel = static_cast<Channel>(i);
        QTimer& timer = m_channels[i].replyTimer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, [this, channel] { pumpReplies(channel); });
    }
}

DockProtocol::~DockProtocol() = default;

void DockProtocol::setTransport(DockTransport* transport)
{
    m_transport = transport;
}

void DockProtocol::resetChannel(Channel channel)
{
    if (m_transport)
        m_transport->resetChannel(channel);
}

void DockProtocol::closeChannel(Channel channel)
{
    if (m_transport)
        m_transport->closeChannel(channel);
}

void DockProtocol::stopTakingAfter(Channel channel, qint64 n)
{
    if (m_transport)
        m_transport->stopTakingAfter(channel, n);
}

// An opening also forgets first, so a connection that replaces another without a close in between
// starts with an empty queue and parser.
void DockProtocol::channelOpened(Channel channel)
{
    forgetConnection(channel);
    ChannelState& st = state(channel);
    st.open = true;
    ++st.connections;
}

void DockProtocol::channelClosed(Channel channel)
{
    forgetConnection(channel);
    state(channel).open = false;
}

// Stopping the timer isn't enough, because follow-ups wait in single shots of their own; the
// raised generation makes those drop their bytes. The parser reset keeps the start of a cut-off
// command from joining the next connection's bytes. The hook runs before the caller updates the
// open flag, so isConnected() still gives the old state inside it.
void DockProtocol::forgetConnection(Channel channel)
{
    ChannelState& st = state(channel);
    ++st.generation;
    st.replies.clear();
    st.replyTimer.stop();
    if (channel == Channel::Control)
        m_parser.reset();
    handleConnectionChange(channel);
}

void DockProtocol::receive(Channel channel, const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    ChannelState& st = state(channel);
    st.receivedCount += bytes.size();
    if (st.record)
        st.received.append(bytes);

    if (channel == Channel::Control) {
        // Copied before parsing, since handling a command can end the connection and raise the
        // counter behind st.
        const quint64 generation = st.generation;
        const QList<QByteArray> commands = m_parser.feed(bytes);
        for (const QByteArray& command : commands) {
            // A handler of commandReceived may have dropped the connection meanwhile;
            // the rest of what it sent is then gone with it.
            if (state(channel).generation != generation)
                break;
            handleCommand(command);
        }
    } else {
        handleData(bytes);
    }

    // Emitted once per call, after the commands in these bytes were handled, and even if one of
    // them ended the connection.
    emit dataReceived(channel, state(channel).receivedCount);
}

void DockProtocol::handleCommand(const QByteArray& command)
{
    m_commands.append(command);
    const quint64 generation = state(Channel::Control).generation;
    emit commandReceived(command);
    // A slot may have closed or replaced the connection. Leaving before replyFor() keeps a
    // one-time reply unspent and sends nothing to a newer connection.
    if (state(Channel::Control).generation != generation || !state(Channel::Control).open)
        return;
    const Reply reply = replyFor(command);
    const LinkEnd linkEnd = reply.kind == Reply::Kind::Ack ? linkEndAfterAck(command) : LinkEnd::KeepLink;
    // The reply was already chosen, so a one-time "ACK" is used up even though it is never
    // written.
    if (linkEnd == LinkEnd::ResetBoth) {
        // Gone before the acknowledgement could leave.
        endLink(linkEnd);
        return;
    }
    queueReply(reply, linkEnd);
}

void DockProtocol::endLink(LinkEnd how)
{
    switch (how) {
    case LinkEnd::KeepLink:
        break;
    case LinkEnd::CloseDataFirst:
        closeChannel(Channel::Data);
        closeChannel(Channel::Control);
        break;
    case LinkEnd::CloseControlFirst:
        closeChannel(Channel::Control);
        closeChannel(Channel::Data);
        break;
    case LinkEnd::ResetBoth:
        resetChannel(Channel::Control);
        resetChannel(Channel::Data);
        break;
    }
}

// One-time replies come first, oldest first, then the standing reply, then the model's own. A
// queue that runs empty is removed from the hash.
Reply DockProtocol::replyFor(const QByteArray& command)
{
    const QByteArray code = codeOf(command);
    auto once = m_onceReplies.find(code);
    if (once != m_onceReplies.end() && !once->isEmpty()) {
        Reply reply = once->dequeue();
        if (once->isEmpty())
            m_onceReplies.erase(once);
        return reply;
    }
    auto scripted = m_replies.constFind(code);
    if (scripted != m_replies.constEnd())
        return *scripted;
    return defaultReply(command);
}

Reply DockProtocol::defaultReply(const QByteArray& /*command*/)
{
    return Reply::ack();
}

void DockProtocol::handleData(const QByteArray& /*bytes*/) { }

void DockProtocol::handleConnectionChange(Channel /*channel*/) { }

void DockProtocol::queueReply(const Reply& reply, LinkEnd linkEnd)
{
    const QByteArray block = reply.block();
    // A reply with nothing to send takes no place in the queue, so its delay holds nothing back.
    if (block.isEmpty() && reply.followUp.isEmpty())
        return;

    ChannelState& st = state(Channel::Control);
    // Splitting "ACK" at 1 with a delay of 100 ms and a gap of 40 ms queues "A" and "CK", written
    // at about 100 and 140 ms. Only the second part carries the link end, which must not come
    // before the whole block is out.
    if (reply.isSplit()) {
        st.replies.enqueue({reply.delayMs, block.left(reply.splitAt), {}, 0, LinkEnd::KeepLink});
        st.replies.enqueue(
            {reply.splitGapMs, block.mid(reply.splitAt), reply.followUp, reply.followUpDelayMs, linkEnd});
    } else {
        st.replies.enqueue({reply.delayMs, block, reply.followUp, reply.followUpDelayMs, linkEnd});
    }
    // An active timer means the head is waiting out its delay; pumping now would send it early, as
    // its delayMs is already 0.
    if (!st.replyTimer.isActive())
        pumpReplies(Channel::Control);
}

void DockProtocol::pumpReplies(Channel channel)
{
    ChannelState& st = state(channel);
    while (!st.replies.isEmpty()) {
        Pending& next = st.replies.head();
        // A delay starts when its entry reaches the head, not when the command came: two replies
        // of 50 ms queued together leave after about 50 and 100 ms. Zeroing it lets the entry go
        // out when the timer calls back.
        if (next.delayMs > 0) {
            st.replyTimer.start(next.delayMs);
            next.delayMs = 0;
            return;
        }
        // Taken out as a copy before writing, because ending the link can clear the queue during
        // this call.
        const Pending sent = st.replies.dequeue();
        transmit(channel, sent.bytes);
        // The follow-up's delay counts from this write and doesn't block the queue, so a later
        // reply may overtake it.
        if (!sent.followUp.isEmpty())
            transmitLater(channel, sent.followUp, sent.followUpDelayMs);
        if (sent.linkEnd != LinkEnd::KeepLink) {
            // Ending the link drops whatever else was queued for it.
            endLink(sent.linkEnd);
            return;
        }
    }
}

void DockProtocol::transmit(Channel channel, const QByteArray& bytes)
{
    if (bytes.isEmpty() || !m_transport || !state(channel).open)
        return;
    m_transport->write(channel, bytes);
}

void DockProtocol::transmitLater(Channel channel, const QByteArray& bytes, int delayMs)
{
    // Checking only that the channel is open would let late bytes reach a host that had
    // reconnected meanwhile.
    const quint64 generation = state(channel).generation;
    QTimer::singleShot(delayMs, this, [this, channel, bytes, generation] {
        if (state(channel).generation == generation)
            transmit(channel, bytes);
    });
}

void DockProtocol::setReply(const QByteArray& code, const Reply& reply)
{
    m_replies.insert(codeOf(code), reply);
}

void DockProtocol::setReplyOnce(const QByteArray& code, const Reply& reply)
{
    m_onceReplies[codeOf(code)].enqueue(reply);
}

void DockProtocol::clearReply(const QByteArray& code)
{
    m_replies.remove(codeOf(code));
    m_onceReplies.remove(codeOf(code));
}

void DockProtocol::clearReplies()
{
    m_replies.clear();
    m_onceReplies.clear();
}

void DockProtocol::setLinkEndAfterAck(const QByteArray& code, LinkEnd how)
{
    // The hash holds only codes that end the link; a missing entry reads as KeepLink.
    if (how == LinkEnd::KeepLink)
        m_linkEnds.remove(codeOf(code));
    else
        m_linkEnds.insert(codeOf(code), how);
}

DockProtocol::LinkEnd DockProtocol::linkEndAfterAck(const QByteArray& code) const
{
    return m_linkEnds.value(codeOf(code), LinkEnd::KeepLink);
}

void DockProtocol::sendControl(const QByteArray& bytes)
{
    transmit(Channel::Control, bytes);
}

void DockProtocol::sendControlSplit(const QByteArray& first, const QByteArray& second, int gapMs)
{
    transmit(Channel::Control, first);
    transmitLater(Channel::Control, second, gapMs);
}

void DockProtocol::sendData(const QByteArray& bytes)
{
    transmit(Channel::Data, bytes);
}

QByteArray DockProtocol::eventMessage(char type, const QByteArray& payload)
{
    return QByteArrayLiteral("EVT") + type + payload;
}

void DockProtocol::expectReceived(Channel channel, qsizetype n)
{
    ChannelState& st = state(channel);
    if (st.record)
        st.received.reserve(st.received.size() + n);
}

qint64 DockProtocol::receivedCount(Channel channel) const
{
    return state(channel).receivedCount;
}

// Turning the record off also drops what was kept so far, while receivedCount goes on counting.
void DockProtocol::setRecordReceived(Channel channel, bool record)
{
    ChannelState& st = state(channel);
    st.record = record;
    if (!record)
        st.received = QByteArray();
}

QByteArray DockProtocol::received(Channel channel) const
{
    return state(channel).received;
}

QList<QByteArray> DockProtocol::commands() const
{
    return m_commands;
}

int DockProtocol::connectionCount(Channel channel) const
{
    return state(channel).connections;
}

bool DockProtocol::isConnected(Channel channel) const
{
    return state(channel).open;
}

// Open connections, queued replies and generations stay as they are, so a channel can be connected
// with a connection count of 0.
void DockProtocol::clearRecords()
{
    for (ChannelState& st : m_channels) {
        st.received.clear();
        st.receivedCount = 0;
        st.connections = 0;
    }
    m_commands.clear();
}

}  // namespace sim
