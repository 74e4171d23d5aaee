/*
 * Runs a non-blocking IPv4 datagram socket on plain system calls and turns their failures into
 * exceptions with Winsock numbers. Listen and Connect both end in Open, which creates and binds
 * the descriptor and changes the state only when all of that has succeeded. A listening socket
 * also gets a read notifier, whose activations pass through ReadyRead to OnDataAvailable.
 * ReadyRead and ReceiveFrom share FReadSinceNotice, which decides whether the notifier stays
 * enabled. Settings are fixed while the socket is open, so Close comes before any change or
 * another Listen or Connect.
 */
#include "platform/UdpSocket.h"

#include "platform/WinsockError.h"

#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int WSAEPROTONOSUPPORT = 10043;

QString ExceptionText(int code, const QString& function)
{
    return QStringLiteral("%1 (#%2 in %3)").arg(WinsockErrorText(code)).arg(code).arg(function);
}

[[noreturn]] void Raise(int code, const char* function)
{
    throw ESocketException(code, QString::fromLatin1(function));
}

[[noreturn]] void RaiseErrno(const char* function)
{
    // Reads errno, so no call that may change it can stand between the failure and this one.
    Raise(WinsockErrorFromErrno(errno), function);
}

// The IPv4 address (host order) for dotted text or a host name.
quint32 ResolveIPv4(const QString& text, const char* function)
{
    const QString name = text.trimmed();
    if (name.isEmpty())
        Raise(WSAEDESTADDRREQ, function);
    QHostAddress address;
    if (address.setAddress(name)) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol)
            Raise(WSAEADDRNOTAVAIL, function);
        return address.toIPv4Address();
    }
    // The lookup blocks the calling thread until it is answered.
    const QHostInfo info = QHostInfo::fromName(name);
    if (info.error() == QHostInfo::NoError) {
        for (const QHostAddress& candidate : info.addresses()) {
            if (candidate.protocol() == QAbstractSocket::IPv4Protocol)
                return candidate.toIPv4Address();
        }
    }
    // Also reached when the name exists but has only IPv6 addresses.
    Raise(WSAHOST_NOT_FOUND, function);
}

quint16 ParsePort(const QString& text, const char* function)
{
    bool ok = false;
    const uint port = text.trimmed().toUInt(&ok);
    // Empty text, "-1" and "65536" are refused. "0" passes: for a bind it lets the system pick a
    // port, and Connect rejects it as a destination itself.
    if (!ok || port > 65535)
        Raise(WSAEINVAL, function);
    return static_cast<quint16>(port);
}

sockaddr_in MakeAddress(quint32 address, quint16 port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

}  // namespace

ESocketException::ESocketException(int ErrorCode, const QString& Function)
    : std::runtime_error(ExceptionText(ErrorCode, Function).toStdString())
    , FErrorCode(ErrorCode)
    , FFunction(Function)
{ }

UdpSocket::UdpSocket(QObject* owner)
    : QObject(owner)
{ }

UdpSocket::~UdpSocket()
{
    DropSocket();
}

void UdpSocket::RefuseWhileOpen(const char* function) const
{
    if (FState != State::Closed)
        Raise(WSAEISCONN, function);
}

void UdpSocket::SetProto(const QString& proto)
{
    RefuseWhileOpen("SetProto");
    FProto = proto;
}

void UdpSocket::SetAddr(const QString& addr)
{
    RefuseWhileOpen("SetAddr");
    FAddr = addr;
}

void UdpSocket::SetPort(const QString& port)
{
    RefuseWhileOpen("SetPort");
    FPort = port;
}

void UdpSocket::SetLocalAddr(const QString& addr)
{
    RefuseWhileOpen("SetLocalAddr");
    FLocalAddr = addr;
}

void UdpSocket::SetLocalPort(const QString& port)
{
    RefuseWhileOpen("SetLocalPort");
    FLocalPort = port;
}

void UdpSocket::Listen()
{
    RefuseWhileOpen("Listen");
    Open(State::Listening, FAddr, FPort, false, true);
}

void UdpSocket::Connect()
{
    RefuseWhileOpen("Connect");
    const quint32 dest = ResolveIPv4(FAddr, "Connect");
    const quint16 destPort = ParsePort(FPort, "Connect");
    if (destPort == 0)
        Raise(WSAEADDRNOTAVAIL, "Connect");
    // If Open throws after this, the state is still Closed, so SendStr refuses to use the stored
    // destination.
    FDestAddr = dest;
    FDestPort = destPort;
    Open(State::Connected, FLocalAddr, FLocalPort, dest == INADDR_BROADCAST, false);
}

void UdpSocket::Open(State state, const QString& bindAddr, const QString& bindPort, bool allowBroadcast, bool notify)
{
    // Protocol, address and port are checked before a descriptor exists, so these throws leave
    // nothing to close. Case and outer spaces do not matter: " UDP " is accepted.
    if (FProto.trimmed().compare(QLatin1String("udp"), Qt::CaseInsensitive) != 0)
        Raise(WSAEPROTONOSUPPORT, "socket");
    const quint32 address = ResolveIPv4(bindAddr, "bind");
    const quint16 port = ParsePort(bindPort, "bind");

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        RaiseErrno("socket");
    // Without this option the system refuses sends to the broadcast address.
    if (allowBroadcast) {
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            // close() may overwrite errno, so the bind or option error is kept across it for
            // RaiseErrno.
            const int error = errno;
            ::close(fd);
            errno = error;
            RaiseErrno("setsockopt");
        }
    }
    const sockaddr_in local = MakeAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        RaiseErrno("bind");
    }
    // From here DropSocket closes the descriptor; until now each failure path had to do so itself.
    FFd = fd;
    if (notify) {
        FNotifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
        connect(FNotifier, &QSocketNotifier::activated, this, &UdpSocket::ReadyRead);
    }
    // Comes last, so that a handler of OnChangeState already finds the descriptor and notifier in
    // place.
    SetState(state);
}

void UdpSocket::SetState(State state)
{
    const State old = FState;
    FState = state;
    if (old != state)
        emit OnChangeState(this, old, state);
}

void UdpSocket::ReadyRead()
{
    if (FState != State::Listening)
        return;
    // Cleared before the signal, so that only a read made during this notice counts.
    FReadSinceNotice = false;
    // The handler may delete this object, or close and reopen it. The saved pointer tells the old
    // notifier from a new one, which must not be disabled.
    QSocketNotifier* notifier = FNotifier;
    QPointer<UdpSocket> alive(this);
    emit OnDataAvailable(this, 0);
    // Nothing read: no more notices until the owner reads, so that an
    // unanswered datagram does not keep the event loop spinning.
    if (alive && !FReadSinceNotice && notifier == FNotifier && FNotifier != nullptr)
        FNotifier->setEnabled(false);
}

int UdpSocket::SendStr(const QByteArray& data)
{
    if (FState != State::Connected)
        Raise(WSAENOTCONN, "send");
    const sockaddr_in dest = MakeAddress(FDestAddr, FDestPort);
    // Empty data still goes out as an empty datagram and returns 0. A full send buffer raises an
    // error instead of waiting.
    const ssize_t sent = ::sendto(FFd, data.constData(), static_cast<size_t>(data.size()), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    if (sent < 0)
        RaiseErrno("send");
    return static_cast<int>(sent);
}

int UdpSocket::ReceiveFrom(char* buffer, int size, QHostAddress& from)
{
    if (FFd < 0 || buffer == nullptr || size < 0)
        return -1;
    // An attempt counts even if nothing is read. Enabling the notifier again brings a new notice
    // for a datagram still waiting.
    FReadSinceNotice = true;
    if (FNotifier != nullptr && !FNotifier->isEnabled())
        FNotifier->setEnabled(true);
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    // MSG_TRUNC: the datagram's whole length, to tell one that did not fit.
    const ssize_t length = ::recvfrom(FFd, buffer, static_cast<size_t>(size), MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&sender), &senderLength);
    // With size 512, a 600-byte datagram gives length 600 and returns -1: buffer holds its first
    // 512 bytes, from is unchanged. An empty datagram returns 0, not -1.
    if (length < 0 || length > size)
        return -1;
    from = QHostAddress(ntohl(sender.sin_addr.s_addr));
    return static_cast<int>(length);
}

void UdpSocket::DropSocket()
{
    if (FNotifier != nullptr) {
        // Possibly inside its own notice: deleted from the event loop.
        FNotifier->setEnabled(false);
        FNotifier->deleteLater();
        FNotifier = nullptr;
    }
    if (FFd >= 0) {
        ::close(FFd);
        FFd = -1;
    }
}

void UdpSocket::Close()
{
    if (FState == State::Closed)
        return;
    // Dropped before the state change is announced, so a handler sees no open descriptor and may
    // call Listen or Connect again.
    DropSocket();
    SetState(State::Closed);
}

bool UdpSocket::BroadcastAllowed() const
{
    if (FFd < 0)
        return false;
    int on = 0;
    socklen_t length = sizeof on;
    return ::getsockopt(FFd, SOL_SOCKET, SO_BROADCAST, &on, &length) == 0 && on != 0;
}

quint16 UdpSocket::BoundPort() const
{
    if (FFd < 0)
        return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Asks the system rather than parsing the setting, so a bind to port "0" yields the port
    // actually assigned.
    if (::getsockname(FFd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

}  // namespace platform
