#include "platform/TcpClientSocket.h"

#include "platform/Wait.h"
#include "platform/WinsockError.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

TcpClientSocket::TcpClientSocket(QObject* owner)
    : QObject(owner)
    , FSocket(new QTcpSocket(this))
    , FSentAnnouncer(this)
{
    connect(FSocket, &QTcpSocket::connected, this, &TcpClientSocket::HandleConnected);
    connect(FSocket, &QTcpSocket::disconnected, this, &TcpClientSocket::HandleDisconnected);
    connect(FSocket, &QTcpSocket::errorOccurred, this, &TcpClientSocket::HandleSocketError);
    connect(FSocket, &QTcpSocket::bytesWritten, this, &TcpClientSocket::HandleBytesWritten);
    FSentAnnouncer.setSingleShot(true);
    FSentAnnouncer.setInterval(0);
    connect(&FSentAnnouncer, &QTimer::timeout, this, &TcpClientSocket::AnnounceSent);
    // Data is announced from the event loop rather than from inside readyRead:
    // QTcpSocket holds back readyRead while one is being handled, and the
    // handler here runs the event loop, where more data must still be seen.
    connect(FSocket, &QTcpSocket::readyRead, this, [this] {
        if (FDataNotifyPending)
            return;
        FDataNotifyPending = true;
        QMetaObject::invokeMethod(this, &TcpClientSocket::AnnounceData, Qt::QueuedConnection);
    });
}

void TcpClientSocket::AnnounceData()
{
    FDataNotifyPending = false;
    if (FState == State::Connected && FSocket->bytesAvailable() > 0)
        emit OnDataAvailable(this, 0);
}

TcpClientSocket::~TcpClientSocket()
{
    // No notifications from a socket that is going away.
    DropConnectAttempt();
    const QSignalBlocker blocker(FSocket);
    FSocket->abort();
}

void TcpClientSocket::ReportError(int code)
{
    FLastError = code;
    emit OnError(this);
}

void TcpClientSocket::SetPort(const QString& port)
{
    if (FState != State::Closed) {
        ReportError(WSAEISCONN);
        return;
    }
    FPort = port;
}

void TcpClientSocket::SetAddr(const QString& addr)
{
    if (FState != State::Closed) {
        ReportError(WSAEISCONN);
        return;
    }
    FAddr = addr;
}

void TcpClientSocket::Connect()
{
    if (FState != State::Closed) {
        ReportError(WSAEISCONN);
        return;
    }
    bool portOk = false;
    const uint port = FPort.trimmed().toUInt(&portOk);
    if (!portOk || port == 0 || port > 65535) {
        ReportError(WSAEADDRNOTAVAIL);
        return;
    }
    const QString name = FAddr.trimmed();
    if (name.isEmpty()) {
        ReportError(WSAEDESTADDRREQ);
        return;
    }
    QHostAddress address;
    if (!address.setAddress(name)) {
        // A host name is looked up before connecting, as a connect that cannot
        // be started must be reported to the caller at once.
        const QHostInfo info = QHostInfo::fromName(name);
        const QList<QHostAddress> found = info.addresses();
        if (info.error() != QHostInfo::NoError || found.isEmpty()) {
            ReportError(WSAHOST_NOT_FOUND);
            return;
        }
        // The dock speaks IPv4; an IPv6 address is taken only when there is no other.
        address = found.first();
        for (const QHostAddress& candidate : found) {
            if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
                address = candidate;
                break;
            }
        }
    }
    sockaddr_storage remote{};
    socklen_t remoteLength = 0;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&remote);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<quint16>(port));
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&sa->sin6_addr, &bytes, sizeof bytes);
        remoteLength = sizeof(sockaddr_in6);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&remote);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(static_cast<quint16>(port));
        sa->sin_addr.s_addr = htonl(address.toIPv4Address());
        remoteLength = sizeof(sockaddr_in);
    }
    const int fd = ::socket(remote.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ReportError(WinsockErrorFromErrno(errno));
        return;
    }
    if (FSendBufferSize > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &FSendBufferSize, sizeof FSendBufferSize);
    // Each send goes out as it is given: a command is not held back behind the
    // acknowledgement of earlier data.
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    FLastError = 0;
    FState = State::Connecting;
    FConnectingFd = fd;
    const quint64 Attempt = ++FConnectSerial;
    FConnectNotifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Write, this);
    connect(FConnectNotifier, &QSocketNotifier::activated, this, &TcpClientSocket::ConnectionAttemptDone);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), remoteLength) != 0 && errno != EINPROGRESS) {
        // Failed at once; still reported from the event loop, never from inside Connect().
        const int code = WinsockErrorFromErrno(errno);
        FConnectNotifier->setEnabled(false);
        QMetaObject::invokeMethod(
            this,
            [this, Attempt, code] {
                if (FState == State::Connecting && FConnectSerial == Attempt)
                    ConnectFailed(code);
            },
            Qt::QueuedConnection);
    }
}

void TcpClientSocket::DropConnectAttempt()
{
    if (FConnectNotifier != nullptr) {
        FConnectNotifier->setEnabled(false);
        FConnectNotifier->deleteLater();
        FConnectNotifier = nullptr;
    }
    if (FConnectingFd >= 0) {
        ::close(FConnectingFd);
        FConnectingFd = -1;
    }
}

void TcpClientSocket::ConnectionAttemptDone()
{
    if (FState != State::Connecting || FConnectingFd < 0)
        return;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(FConnectingFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == EINPROGRESS || error == EALREADY)
        return;
    if (error != 0) {
        ConnectFailed(WinsockErrorFromErrno(error));
        return;
    }
    const int fd = FConnectingFd;
    FConnectingFd = -1;
    DropConnectAttempt();
    if (!FSocket->setSocketDescriptor(fd, QAbstractSocket::ConnectedState)) {
        ::close(fd);
        ConnectFailed(WinsockErrorFromQt(FSocket->error()));
        return;
    }
    HandleConnected();
}

void TcpClientSocket::HandleConnected()
{
    if (FState != State::Connecting)
        return;
    FState = State::Connected;
    emit OnSessionConnected(this, 0);
}

void TcpClientSocket::ConnectFailed(int code)
{
    DropConnectAttempt();
    {
        const QSignalBlocker blocker(FSocket);
        FSocket->abort();
    }
    FLastError = code;
    FState = State::Closed;
    QPointer<TcpClientSocket> alive(this);
    emit OnSessionConnected(this, code);
    if (alive)
        emit OnSessionClosed(this, code);
}

void TcpClientSocket::HandleSocketError()
{
    const QAbstractSocket::SocketError error = FSocket->error();
    const int code = WinsockErrorFromQt(error);
    if (FState != State::Connected)
        return;
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // The peer closed (or reset) the connection: HandleDisconnected reports it.
        if (FSocket->state() == QAbstractSocket::UnconnectedState)
            HandleDisconnected();
        return;
    }
    FLastError = code;
    QPointer<TcpClientSocket> alive(this);
    emit OnError(this);
    if (alive && FState == State::Connected && FSocket->state() == QAbstractSocket::UnconnectedState)
        HandleDisconnected();
}

void TcpClientSocket::HandleDisconnected()
{
    if (FState == State::Closed)
        return;
    // What the peer sent before closing is delivered before the close.
    if (FState == State::Connected && FSocket->bytesAvailable() > 0) {
        QPointer<TcpClientSocket> alive(this);
        emit OnDataAvailable(this, 0);
        if (!alive || FState == State::Closed)
            return;
    }
    FState = State::Closed;
    {
        const QSignalBlocker blocker(FSocket);
        FSocket->abort();
    }
    emit OnSessionClosed(this, 0);
}

void TcpClientSocket::HandleBytesWritten()
{
    // Announced from the event loop, never from inside SendStr(): a sender
    // that waits for it runs the event loop once more, and sees what arrived
    // meanwhile. A zero timer of its own rather than a posted call: the
    // sender's next round hands it out all the same, without waking the
    // thread through the dispatcher's descriptor (a write and a read for each
    // piece of an upload).
    if (!FSentAnnouncer.isActive())
        FSentAnnouncer.start();
}

void TcpClientSocket::AnnounceSent()
{
    if (FState == State::Connected && FSocket->bytesToWrite() == 0)
        emit OnDataSent(this, 0);
}

int TcpClientSocket::SendStr(const QByteArray& data)
{
    if (FState != State::Connected) {
        ReportError(WSAENOTCONN);
        return -1;
    }
    if (data.isEmpty())
        return 0;
    // With nothing queued before it, the data goes to the system at once
    // from here: on an open connection the system takes it all, and the
    // socket's own buffer (a 32 KiB block for each connection that writes)
    // is never made. What the system does not take, and anything it
    // refuses, goes the socket's way, which queues it or reports the error.
    QByteArrayView rest(data);
    if (FSocket->bytesToWrite() == 0) {
        ssize_t sent = -1;
        do
            sent = ::send(static_cast<int>(FSocket->socketDescriptor()), data.constData(),
                          static_cast<size_t>(data.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent == data.size()) {
            HandleBytesWritten();
            return static_cast<int>(sent);
        }
        if (sent > 0)
            rest = rest.sliced(sent);
    }
    const qint64 taken = FSocket->write(rest.data(), rest.size());
    if (taken < 0) {
        ReportError(WinsockErrorFromQt(FSocket->error()));
        return -1;
    }
    // Hand the system as much as it takes right now; the rest goes out from
    // the event loop.
    FSocket->flush();
    return static_cast<int>(taken + (data.size() - rest.size()));
}

QByteArray TcpClientSocket::ReceiveStr()
{
    return FSocket->readAll();
}

QByteArray TcpClientSocket::ReceiveArrived()
{
    QByteArray data = FSocket->readAll();
    const qintptr fd = FState == State::Connected ? FSocket->socketDescriptor() : -1;
    if (fd < 0)
        return data;
    // Read past the socket's own buffer, straight from the system: the socket
    // learns nothing of it, which is fine for the last read before a close.
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(fd), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        data.append(buffer, n);
    }
    return data;
}

void TcpClientSocket::Close()
{
    if (FState == State::Closed)
        return;
    FState = State::Closed;
    DropConnectAttempt();
    {
        const QSignalBlocker blocker(FSocket);
        FSocket->abort();
    }
    emit OnSessionClosed(this, 0);
}

int TcpClientSocket::Descriptor() const
{
    return FState == State::Connected ? static_cast<int>(FSocket->socketDescriptor()) : -1;
}

void TcpClientSocket::Flush()
{
    QElapsedTimer elapsed;
    elapsed.start();
    QPointer<TcpClientSocket> alive(this);
    while (alive && FState == State::Connected && FSocket->bytesToWrite() > 0 && elapsed.elapsed() < FlushTimeoutMs) {
        FSocket->flush();
        WaitForEvents(10);
    }
    // The last bytes may have gone out in the loop's last round, whose "all
    // sent" would come in the round after it: it is handed out here, the end
    // of this wait's event loop, so that it has come when Flush() returns.
    if (alive && FSentAnnouncer.isActive()) {
        FSentAnnouncer.stop();
        AnnounceSent();
    }
}

void TcpClientSocket::CloseDelayed()
{
    QMetaObject::invokeMethod(this, &TcpClientSocket::Close, Qt::QueuedConnection);
}

}  // namespace platform
