#include "sim/TcpChannelPort.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

// Qt-side read buffer per connection. Bounded so that a connection that is not being
// read stops pulling bytes out of the kernel and the host's sending stalls.
constexpr qint64 kReadBufferSize = 16 * 1024;

// How long a gracefully closed connection may take to be closed by the host as well.
constexpr int kCloseDrainMs = 3000;

bool setReceiveBuffer(qintptr fd, int bytes)
{
    return bytes > 0 && ::setsockopt(int(fd), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

}  // namespace

TcpChannelPort::TcpChannelPort(quint16 port, QObject* parent)
    : QObject(parent)
    , m_port(port)
{ }

TcpChannelPort::~TcpChannelPort()
{
    close();
}

void TcpChannelPort::setPort(quint16 port)
{
    m_port = port;
}

bool TcpChannelPort::open(const QHostAddress& address)
{
    close();
    m_address = address;
    m_error.clear();
    m_open = true;
    if (!startListening()) {
        m_open = false;
        return false;
    }
    return true;
}

void TcpChannelPort::close()
{
    stopListening();
    if (QTcpSocket* socket = detachCurrent()) {
        socket->abort();
        socket->deleteLater();
    }
    // Connections still draining after a graceful close.
    const auto leftovers = findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly);
    for (QTcpSocket* socket : leftovers) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_open = false;
}

bool TcpChannelPort::setMode(PortMode mode)
{
    const PortMode previous = m_mode;
    m_mode = mode;
    if (!m_open)
        return true;

    const bool listenerChanges = previous == PortMode::Unanswered || mode == PortMode::Unanswered
        || (previous == PortMode::Refuse) != (mode == PortMode::Refuse);
    if (!listenerChanges)
        return true;

    stopListening();
    return startListening();
}

void TcpChannelPort::setReceiveBufferSize(int bytes)
{
    m_receiveBufferSize = bytes;
    if (m_server && m_server->isListening())
        setReceiveBuffer(m_server->socketDescriptor(), bytes);
    if (isConnected())
        setReceiveBuffer(m_connection->socketDescriptor(), bytes);
}

bool TcpChannelPort::startListening()
{
    if (m_mode == PortMode::Refuse)
        return true;

    m_server = new QTcpServer(this);
    if (m_mode == PortMode::Unanswered)
        m_server->setListenBacklogSize(0);
    connect(m_server, &QTcpServer::newConnection, this, &TcpChannelPort::onNewConnection);

    if (!m_server->listen(m_address, m_port)) {
        m_error = QStringLiteral("cannot listen on %1:%2: %3")
                      .arg(m_address.toString())
                      .arg(m_port)
                      .arg(m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return false;
    }
    // Accepted sockets inherit the listener's receive buffer (and with it the window
    // they advertise from the handshake on).
    setReceiveBuffer(m_server->socketDescriptor(), m_receiveBufferSize);

    if (m_mode == PortMode::Unanswered) {
        m_server->pauseAccepting();
        fillAcceptQueue();
    }
    return true;
}

void TcpChannelPort::stopListening()
{
    if (m_server) {
        m_server->disconnect(this);
        m_server->close();
        // Sockets it accepted were already handed over and re-parented. Deleted later
        // because this may run inside one of its own signals.
        m_server->deleteLater();
        m_server = nullptr;
    }
    releaseAcceptQueue();
}

// With a backlog of 0 the kernel keeps a single connection in the accept queue. One
// connection of our own that is never accepted fills it, and from then on every SYN the
// host sends is dropped: its connect neither completes nor fails, it keeps retrying.
void TcpChannelPort::fillAcceptQueue()
{
    QHostAddress target = m_server->serverAddress();
    if (target == QHostAddress::AnyIPv4 || target == QHostAddress::Any)
        target = QHostAddress::LocalHost;
    else if (target == QHostAddress::AnyIPv6)
        target = QHostAddress::LocalHostIPv6;

    sockaddr_storage storage{};
    socklen_t length = 0;
    if (target.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(m_server->serverPort());
        const Q_IPV6ADDR ip = target.toIPv6Address();
        std::copy(std::begin(ip.c), std::end(ip.c), a->sin6_addr.s6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(m_server->serverPort());
        a->sin_addr.s_addr = htonl(target.toIPv4Address());
        length = sizeof(sockaddr_in);
    }

    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Non-blocking: on loopback the handshake completes within the call or right after,
    // before any later SYN from the host can reach the listener.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return;
    }
    m_queueFillers.append(fd);
}

void TcpChannelPort::releaseAcceptQueue()
{
    for (int fd : std::as_const(m_queueFillers))
        ::close(fd);
    m_queueFillers.clear();
}

void TcpChannelPort::onNewConnection()
{
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket* socket = m_server->nextPendingConnection();
        // Keep accepted sockets alive if the listener is recreated.
        socket->setParent(this);

        switch (m_mode) {
        case PortMode::Accept:
            if (QTcpSocket* previous = detachCurrent())
                closeGracefully(previous);
            adopt(socket);
            break;
        case PortMode::AcceptThenReset:
        case PortMode::AcceptThenClose:
            if (QTcpSocket* previous = detachCurrent())
                closeGracefully(previous);
            adopt(socket);
            endAfterAccept(socket, m_mode == PortMode::AcceptThenReset);
            break;
        case PortMode::Refuse:
        case PortMode::Unanswered:
            // Left over from before a mode change.
            socket->abort();
            socket->deleteLater();
            break;
        }
    }
}

void TcpChannelPort::adopt(QTcpSocket* socket)
{
    m_connection = socket;
    socket->setReadBufferSize(kReadBufferSize);
    setReceiveBuffer(socket->socketDescriptor(), m_receiveBufferSize);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        if (socket == m_connection)
            readAvailable();
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onSocketDisconnected(socket); });

    emit connected();

    if (m_dropRemaining == 0 && socket == m_connection) {
        m_dropRemaining = -1;
        endAfterAccept(socket, true);
    }
}

// Ends a just-accepted connection after a short pause. Across a real network the host's
// connect completes long before such a reset or close reaches it; on loopback, with the
// host in the same event loop, ending it inside the accept would overtake the host's own
// connect completion, and Qt then keeps retrying the connect instead of reporting a
// connection that was established and lost. Nothing is read in the meantime.
void TcpChannelPort::endAfterAccept(QTcpSocket* socket, bool reset)
{
    if (socket != m_connection)
        return;
    auto end = [this, socket, reset] {
        if (socket != m_connection)
            return;
        if (reset)
            resetConnection();
        else
            closeConnection();
    };
    if (m_acceptFaultDelayMs <= 0) {
        end();
        return;
    }
    m_endPending = true;
    QTimer::singleShot(m_acceptFaultDelayMs, socket, end);
}

void TcpChannelPort::setAcceptFaultDelay(int ms)
{
    m_acceptFaultDelayMs = ms;
}

void TcpChannelPort::onSocketDisconnected(QTcpSocket* socket)
{
    if (socket == m_connection) {
        // Pass on what the host sent just before closing.
        readAvailable();
        if (socket == m_connection)
            detachCurrent();
    }
    socket->deleteLater();
}

QTcpSocket* TcpChannelPort::detachCurrent()
{
    QTcpSocket* socket = m_connection;
    if (!socket)
        return nullptr;
    m_connection = nullptr;
    m_endPending = false;
    disconnect(socket, nullptr, this, nullptr);
    emit disconnected();
    return socket;
}

bool TcpChannelPort::isConnected() const
{
    return m_connection && m_connection->state() == QAbstractSocket::ConnectedState;
}

void TcpChannelPort::write(const QByteArray& bytes)
{
    if (!isConnected())
        return;
    m_connection->write(bytes);
    m_connection->flush();
}

void TcpChannelPort::readAvailable()
{
    QTcpSocket* socket = m_connection;
    if (m_endPending)
        return;
    while (socket && socket == m_connection && m_reading && socket->bytesAvailable() > 0) {
        qint64 count = socket->bytesAvailable();
        if (m_dropRemaining >= 0)
            count = std::min(count, m_dropRemaining);
        if (m_readRemaining >= 0)
            count = std::min(count, m_readRemaining);
        const QByteArray chunk = socket->read(count);
        if (m_dropRemaining >= 0)
            m_dropRemaining -= chunk.size();
        if (m_readRemaining >= 0) {
            m_readRemaining -= chunk.size();
            // Before the bytes are passed on: whoever takes them may look.
            if (m_readRemaining == 0) {
                m_readRemaining = -1;
                m_reading = false;
            }
        }
        if (!chunk.isEmpty())
            emit bytesReceived(chunk);
        if (m_dropRemaining == 0 && socket == m_connection) {
            m_dropRemaining = -1;
            resetConnection();
            return;
        }
        if (chunk.isEmpty())
            break;
    }
}

void TcpChannelPort::closeConnection()
{
    if (QTcpSocket* socket = detachCurrent())
        closeGracefully(socket);
}

void TcpChannelPort::resetConnection()
{
    if (QTcpSocket* socket = detachCurrent()) {
        resetSocket(socket);
        socket->deleteLater();
    }
}

void TcpChannelPort::dropAfterBytes(qint64 n)
{
    m_dropRemaining = n < 0 ? -1 : n;
    if (m_dropRemaining == 0 && m_connection) {
        m_dropRemaining = -1;
        resetConnection();
    }
}

void TcpChannelPort::stopReadingAfter(qint64 n)
{
    if (n < 0) {
        m_readRemaining = -1;
        setReading(true);
    } else if (n == 0) {
        m_readRemaining = -1;
        setReading(false);
    } else {
        m_readRemaining = n;
    }
}

void TcpChannelPort::setReading(bool reading)
{
    m_reading = reading;
    if (reading) {
        // Bytes already buffered will not announce themselves again.
        QTimer::singleShot(0, this, [this] { readAvailable(); });
    }
}

// Sends FIN and keeps draining (and discarding) whatever the host still sends until the
// host closes too. Closing the socket outright with unread bytes pending would make the
// kernel answer with RST instead of FIN.
void TcpChannelPort::closeGracefully(QTcpSocket* socket)
{
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }

    const int fd = int(socket->socketDescriptor());
    auto shutdownWrite = [socket, fd] {
        if (socket->bytesToWrite() == 0)
            ::shutdown(fd, SHUT_WR);
    };
    socket->flush();
    if (socket->bytesToWrite() == 0)
        ::shutdown(fd, SHUT_WR);
    else
        connect(socket, &QTcpSocket::bytesWritten, socket, shutdownWrite);

    socket->setReadBufferSize(0);
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kCloseDrainMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->readAll();
}

void TcpChannelPort::resetSocket(QTcpSocket* socket)
{
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0) {
        const linger immediate{1, 0};
        ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    }
    socket->abort();
}

}  // namespace sim
