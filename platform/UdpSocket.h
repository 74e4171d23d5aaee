#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <stdexcept>

class QSocketNotifier;

namespace platform {

// A socket failure raised to the caller: the Winsock error number, the socket
// call that failed and the standard text, e.g.
// "Address already in use (#10048 in bind)".
class ESocketException : public std::runtime_error {
public:
    ESocketException(int ErrorCode, const QString& Function);

    int ErrorCode() const { return FErrorCode; }
    QString Function() const { return FFunction; }
    QString Text() const { return QString::fromUtf8(what()); }

private:
    int FErrorCode;
    QString FFunction;
};

// Asynchronous UDP socket delivering its notifications through the event loop
// of the thread that owns it. A failure to create, bind or send, and a setting
// changed while the socket is open, raise ESocketException to the caller.
//
// Listen: binds Addr:Port (no address reuse) and reports arriving datagrams
// through OnDataAvailable.
// Connect: binds LocalAddr:LocalPort and remembers Addr:Port as the
// destination of SendStr; nothing is sent. When the destination is the
// limited broadcast address 255.255.255.255 the socket is allowed to
// broadcast.
class UdpSocket : public QObject {
    Q_OBJECT

public:
    enum class State { Closed, Listening, Connected };
    Q_ENUM(State)

    explicit UdpSocket(QObject* owner = nullptr);
    // Closes without reporting it.
    ~UdpSocket() override;

    // Settings, changed only while closed. Ports are decimal text ("6461");
    // addresses are dotted IPv4 text or a host name.
    void SetProto(const QString& proto);
    QString Proto() const { return FProto; }
    void SetAddr(const QString& addr);
    QString Addr() const { return FAddr; }
    void SetPort(const QString& port);
    QString Port() const { return FPort; }
    void SetLocalAddr(const QString& addr);
    QString LocalAddr() const { return FLocalAddr; }
    void SetLocalPort(const QString& port);
    QString LocalPort() const { return FLocalPort; }

    void Listen();
    void Connect();

    // Sends data as one datagram to the destination given to Connect. Returns
    // the number of bytes sent.
    int SendStr(const QByteArray& data);

    // Reads one waiting datagram into buffer. Returns its length and sets
    // from to the sender's address; returns -1 when nothing could be read,
    // also when the datagram is longer than size (it is then dropped).
    int ReceiveFrom(char* buffer, int size, QHostAddress& from);

    // Closes the socket and reports the change; closing a closed socket does
    // nothing.
    void Close();

    State GetState() const { return FState; }
    // Whether the open socket may send broadcasts.
    bool BroadcastAllowed() const;
    // The local port the open socket is bound to; 0 when closed.
    quint16 BoundPort() const;

signals:
    // A datagram waits. When the handler reads nothing, the next notice comes
    // only after a later ReceiveFrom (as with Winsock's FD_READ).
    void OnDataAvailable(QObject* Sender, int Error);
    void OnChangeState(QObject* Sender, platform::UdpSocket::State OldState, platform::UdpSocket::State NewState);

private:
    void RefuseWhileOpen(const char* function) const;
    void Open(State state, const QString& bindAddr, const QString& bindPort, bool allowBroadcast, bool notify);
    void SetState(State state);
    void DropSocket();
    void ReadyRead();

    QString FProto = QStringLiteral("udp");
    QString FAddr = QStringLiteral("0.0.0.0");
    QString FPort;
    QString FLocalAddr = QStringLiteral("0.0.0.0");
    QString FLocalPort = QStringLiteral("0");
    State FState = State::Closed;
    int FFd = -1;
    quint32 FDestAddr = 0;
    quint16 FDestPort = 0;
    QSocketNotifier* FNotifier = nullptr;
    bool FReadSinceNotice = false;
};

}  // namespace platform
