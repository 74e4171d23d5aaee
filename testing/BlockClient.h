#pragma once

// What the simulator tests share: the host-side connection they drive the
// simulated dock with, and how long they wait for it.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpSocket>

inline constexpr int kWaitMs = 10000;

// A host-side connection that keeps every read as its own block, the way the host
// application sees them.
class BlockClient : public QObject {
public:
    BlockClient()
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, this, [this] { reads.append(socket.readAll()); });
    }

    void connectTo(const QHostAddress& address, quint16 port) { socket.connectToHost(address, port); }
    bool isConnected() const { return socket.state() == QAbstractSocket::ConnectedState; }
    bool isUnconnected() const { return socket.state() == QAbstractSocket::UnconnectedState; }
    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    QByteArray all() const { return reads.join(); }

    QTcpSocket socket;
    QList<QByteArray> reads;
};
