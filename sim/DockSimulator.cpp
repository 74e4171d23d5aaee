/*
 * Joins a dock model to one TCP port per channel. Bytes and connection changes come up from the
 * ports through the constructor's lambdas into m_dock, and what the model sends comes back down
 * through the DockTransport overrides to the port of the same channel. Scripted replies, sends and
 * records are passed to the model, while port settings and connection faults go straight to the
 * port.
 */
#include "sim/DockSimulator.h"

#include "sim/TcpChannelPort.h"

namespace sim {

DockSimulator::DockSimulator(QObject* parent)
    : QObject(parent)
    , m_dock(this)
{
    // Both slots must be filled before the loop below and before any tcp() call, which
    // dereferences the pointer unchecked. The ports are children of this object, so QObject's
    // destructor deletes them, after m_dock is already gone.
    m_ports[channelIndex(Channel::Control)] = new TcpChannelPort(kControlPort, this);
    m_ports[channelIndex(Channel::Data)] = new TcpChannelPort(kDataPort, this);

    for (int i = 0; i < kChannelCount; ++i) {
        // The cast has to be the inverse of channelIndex(), or a port's traffic would be filed
        // under the other channel.
        const auto channel = static_cast<Channel>(i);
        TcpChannelPort* tcp = m_ports[i];
        connect(tcp, &TcpChannelPort::connected, this, [this, channel] {
            // The model is told before the signal goes out, so a directly connected slot that
            // calls isConnected() or connectionCount() asks a model that already knows.
            m_dock.channelOpened(channel);
            emit clientConnected(channel);
        });
        connect(tcp, &TcpChannelPort::disconnected, this, [this, channel] {
            m_dock.channelClosed(channel);
            emit clientDisconnected(channel);
        });
        connect(tcp, &TcpChannelPort::bytesReceived, this,
                [this, channel](const QByteArray& bytes) { m_dock.receive(channel, bytes); });
    }

    m_dock.setTransport(this);
    connect(&m_dock, &DockProtocol::commandReceived, this, &DockSimulator::commandReceived);
    connect(&m_dock, &DockProtocol::dataReceived, this, &DockSimulator::dataReceived);
}

DockSimulator::~DockSimulator()
{
    // m_dock is destroyed only after this body ends, so it must let go of its transport pointer
    // before the ports are shut down.
    m_dock.setTransport(nullptr);
    // Closing connections reports back through the ports' signals; stop listening to
    // them first, the object is half gone.
    for (TcpChannelPort* tcp : m_ports)
        tcp->disconnect(this);
    for (TcpChannelPort* tcp : m_ports)
        tcp->close();
}

void DockSimulator::write(Channel channel, const QByteArray& bytes)
{
    tcp(channel).write(bytes);
}

void DockSimulator::resetChannel(Channel channel)
{
    tcp(channel).resetConnection();
}

void DockSimulator::closeChannel(Channel channel)
{
    tcp(channel).closeConnection();
}

void DockSimulator::stopTakingAfter(Channel channel, qint64 n)
{
    // Same port call as the public stopReadingAfter(): the model's stalls and the caller's act on
    // one setting.
    tcp(channel).stopReadingAfter(n);
}

void DockSimulator::setPort(Channel channel, quint16 number)
{
    tcp(channel).setPort(number);
}

quint16 DockSimulator::port(Channel channel) const
{
    return tcp(channel).port();
}

bool DockSimulator::setPortMode(Channel channel, PortMode mode)
{
    if (tcp(channel).setMode(mode))
        return true;
    // Copied only on failure; a success leaves older text in m_error, so the return value decides
    // whether it means anything.
    m_error = tcp(channel).errorString();
    return false;
}

PortMode DockSimulator::portMode(Channel channel) const
{
    return tcp(channel).mode();
}

void DockSimulator::setReceiveBufferSize(Channel channel, int bytes)
{
    tcp(channel).setReceiveBufferSize(bytes);
}

void DockSimulator::setAcceptFaultDelay(int ms)
{
    for (TcpChannelPort* port : m_ports)
        port->setAcceptFaultDelay(ms);
}

bool DockSimulator::start(const QHostAddress& address)
{
    if (m_running) {
        m_error = QStringLiteral("already running on %1").arg(m_address.toString());
        return false;
    }
    m_error.clear();
    for (TcpChannelPort* tcp : m_ports) {
        if (!tcp->open(address)) {
            m_error = tcp->errorString();
            // All or nothing: if control opens and data then fails, m_error takes the data port's
            // text and both ports are closed, including the one that never opened. m_running stays
            // false, so start() can be tried again.
            for (TcpChannelPort* other : m_ports)
                other->close();
            return false;
        }
    }
    m_address = address;
    m_running = true;
    return true;
}

void DockSimulator::stop()
{
    for (TcpChannelPort* tcp : m_ports)
        tcp->close();
    // Lowered last, so a slot that runs during close() still sees isRunning() true. m_address
    // keeps its value.
    m_running = false;
}

void DockSimulator::setReply(const QByteArray& code, const Reply& reply)
{
    m_dock.setReply(code, reply);
}

void DockSimulator::setReplyOnce(const QByteArray& code, const Reply& reply)
{
    m_dock.setReplyOnce(code, reply);
}

void DockSimulator::clearReply(const QByteArray& code)
{
    m_dock.clearReply(code);
}

void DockSimulator::clearReplies()
{
    m_dock.clearReplies();
}

void DockSimulator::sendControl(const QByteArray& bytes)
{
    m_dock.sendControl(bytes);
}

void DockSimulator::sendControlSplit(const QByteArray& first, const QByteArray& second, int gapMs)
{
    m_dock.sendControlSplit(first, second, gapMs);
}

void DockSimulator::sendEvent(char type, const QByteArray& payload)
{
    m_dock.sendControl(DockProtocol::eventMessage(type, payload));
}

void DockSimulator::sendData(const QByteArray& bytes)
{
    m_dock.sendData(bytes);
}

void DockSimulator::closeConnection(Channel channel)
{
    // The model is not told here; it learns of the end through the port's disconnected signal.
    tcp(channel).closeConnection();
}

void DockSimulator::resetConnection(Channel channel)
{
    tcp(channel).resetConnection();
}

void DockSimulator::dropAfterBytes(Channel channel, qint64 n)
{
    tcp(channel).dropAfterBytes(n);
}

void DockSimulator::setReading(Channel channel, bool reading)
{
    tcp(channel).setReading(reading);
}

void DockSimulator::stopReadingAfter(Channel channel, qint64 n)
{
    tcp(channel).stopReadingAfter(n);
}

bool DockSimulator::isReading(Channel channel) const
{
    return tcp(channel).isReading();
}

QByteArray DockSimulator::received(Channel channel) const
{
    return m_dock.received(channel);
}

QList<QByteArray> DockSimulator::commands() const
{
    return m_dock.commands();
}

int DockSimulator::connectionCount(Channel channel) const
{
    return m_dock.connectionCount(channel);
}

bool DockSimulator::isConnected(Channel channel) const
{
    // Answered from what the model was last told by the port's signals, not by asking the socket.
    return m_dock.isConnected(channel);
}

void DockSimulator::clearRecords()
{
    m_dock.clearRecords();
}

}  // namespace sim
