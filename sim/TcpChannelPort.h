#pragma once

#include "sim/SimTypes.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace sim {

// One TCP port of the simulated dock: listens according to its PortMode and serves at
// most one host connection at a time (a newer connection replaces the current one,
// which is then closed gracefully).
//
// Received bytes are handed on through bytesReceived(); write() performs exactly one
// write on the current connection and flushes it, so every call is one block on the wire.
//
// Linux only: resets and receive-buffer sizing use setsockopt() on the native sockets,
// and the Unanswered mode relies on Linux dropping SYNs while a listener's accept queue
// is full.
class TcpChannelPort : public QObject {
    Q_OBJECT

public:
    explicit TcpChannelPort(quint16 port, QObject* parent = nullptr);
    ~TcpChannelPort() override;

    quint16 port() const { return m_port; }
    void setPort(quint16 port);  // takes effect on the next open()

    PortMode mode() const { return m_mode; }
    // Changes how new connection attempts are answered. While open, the listener is
    // recreated when needed (to or from Refuse/Unanswered); the current connection stays.
    // Returns false if the listener could not be recreated (see errorString()).
    bool setMode(PortMode mode);

    // Kernel receive buffer (SO_RCVBUF) for connections accepted from now on, and for the
    // current one. 0 leaves the system default (only for connections accepted later).
    void setReceiveBufferSize(int bytes);

    // Pause between accepting and ending a connection in the AcceptThenReset and
    // AcceptThenClose modes (and for dropAfterBytes(0) armed before the connection).
    // Default 50 ms; 0 ends it right inside the accept.
    void setAcceptFaultDelay(int ms);

    bool open(const QHostAddress& address);
    void close();
    bool isOpen() const { return m_open; }
    QString errorString() const { return m_error; }

    bool isConnected() const;
    void write(const QByteArray& bytes);
    void closeConnection();
    void resetConnection();
    // Resets the current (or next) connection once n more bytes have come in on it.
    // Exactly those n bytes are passed on; one-shot. n < 0 disarms.
    void dropAfterBytes(qint64 n);
    // While false, nothing is read, so the host's sending stalls once buffers are full.
    void setReading(bool reading);
    // Stops reading once n more bytes have been passed on (n = 0: now), as
    // setReading(false) then; exactly those n are passed on. n < 0 disarms and reads
    // again. Counts across connections.
    void stopReadingAfter(qint64 n);
    bool isReading() const { return m_reading; }

signals:
    void connected();
    void disconnected();
    void bytesReceived(const QByteArray& bytes);

private:
    bool startListening();
    void stopListening();
    void fillAcceptQueue();
    void releaseAcceptQueue();
    void onNewConnection();
    void adopt(QTcpSocket* socket);
    void endAfterAccept(QTcpSocket* socket, bool reset);
    void onSocketDisconnected(QTcpSocket* socket);
    QTcpSocket* detachCurrent();
    void readAvailable();
    void closeGracefully(QTcpSocket* socket);
    static void resetSocket(QTcpSocket* socket);

    quint16 m_port;
    PortMode m_mode = PortMode::Accept;
    QHostAddress m_address;
    bool m_open = false;
    QString m_error;
    QTcpServer* m_server = nullptr;
    QList<int> m_queueFillers;  // own client sockets that keep the accept queue full
    QPointer<QTcpSocket> m_connection;
    bool m_reading = true;
    qint64 m_dropRemaining = -1;
    qint64 m_readRemaining = -1;  // stopReadingAfter()
    int m_receiveBufferSize = 0;
    int m_acceptFaultDelayMs = 50;
    bool m_endPending = false;  // current connection is about to be ended
};

}  // namespace sim
