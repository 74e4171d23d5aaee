#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;
class QTcpSocket;

namespace platform {

// Asynchronous TCP client delivering its notifications through the event loop
// of the thread that owns it. Bytes are delivered as they arrive (no line
// mode). Errors found in the caller's own calls are reported through OnError
// with LastError() set, never thrown.
class TcpClientSocket : public QObject {
    Q_OBJECT

public:
    enum class State { Closed, Connecting, Connected };

    explicit TcpClientSocket(QObject* owner = nullptr);
    ~TcpClientSocket() override;

    // Accepted only while closed; otherwise refused through OnError.
    void SetPort(const QString& port);
    QString Port() const { return FPort; }
    void SetAddr(const QString& addr);
    QString Addr() const { return FAddr; }

    // Starts connecting. The outcome, good or bad, is reported by
    // OnSessionConnected; a failed connect is then closed with OnSessionClosed.
    // A connect that cannot be started at all is reported through OnError.
    void Connect();

    State GetState() const { return FState; }

    // Takes the whole of data for sending in the background. Returns the
    // number of bytes taken, or -1 (OnError, LastError()) when not connected.
    int SendStr(const QByteArray& data);

    // All bytes available now; empty when there are none.
    QByteArray ReceiveStr();
    // All bytes that have arrived, also those the system holds and the socket
    // has not announced yet: before a close is acted on, what the peer sent
    // ahead of it must be read, or closing throws it away.
    QByteArray ReceiveArrived();

    // Closes at once. OnSessionClosed follows for an open or opening
    // connection, also when the close is our own. Closing a closed socket does
    // nothing.
    void Close();

    // Sends what is still buffered, processing events meanwhile. Gives up after
    // FlushTimeoutMs if the peer takes nothing, or when the connection drops.
    // When everything went out, OnDataSent has come by the time it returns.
    void Flush();

    // Closes from the event loop after the current notification has returned.
    void CloseDelayed();

    int LastError() const { return FLastError; }
    // The connected socket's descriptor, or -1 (for looking at the connection, never for I/O).
    int Descriptor() const;

    // Kernel send buffer for later connections (0: the system's default).
    void SetSendBufferSize(int bytes) { FSendBufferSize = bytes; }

    static constexpr int FlushTimeoutMs = 5000;

signals:
    void OnDataAvailable(QObject* Sender, int Error);
    void OnSessionConnected(QObject* Sender, int Error);
    void OnSessionClosed(QObject* Sender, int Error);
    void OnDataSent(QObject* Sender, int Error);
    void OnError(QObject* Sender);

private:
    void ReportError(int code);
    void HandleConnected();
    void HandleDisconnected();
    void HandleSocketError();
    void HandleBytesWritten();
    void ConnectFailed(int code);
    void AnnounceData();
    void AnnounceSent();
    // The connect runs on a socket of our own until it completes, so that its
    // outcome is known exactly and an attempt ends once with one error; only a
    // connected socket is handed to FSocket.
    void ConnectionAttemptDone();
    void DropConnectAttempt();

    QTcpSocket* FSocket;
    QString FPort;
    QString FAddr;
    State FState = State::Closed;
    int FLastError = 0;
    bool FDataNotifyPending = false;
    QTimer FSentAnnouncer;  // hands out "all sent" from the event loop
    int FSendBufferSize = 0;
    int FConnectingFd = -1;
    // Counts connects, so that a failure reported late is not taken for a newer one's.
    quint64 FConnectSerial = 0;
    QSocketNotifier* FConnectNotifier = nullptr;
};

}  // namespace platform
