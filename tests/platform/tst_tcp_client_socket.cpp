#include "platform/TcpClientSocket.h"
#include "platform/Wait.h"
#include "platform/WinsockError.h"

#include "FailingConnect.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/socket.h>

using platform::TcpClientSocket;
using State = TcpClientSocket::State;

namespace {

// Every test talks to its own loopback address.
const char* const AddrSetters = "127.0.8.1";
const char* const AddrRefusedWhileOpen = "127.0.8.2";
const char* const AddrConnect = "127.0.8.3";
const char* const AddrConnectRefused = "127.0.8.4";
const char* const AddrConnectRejected = "127.0.8.5";
const char* const AddrStaleFailure = "127.0.8.6";
const char* const AddrReconnect = "127.0.8.7";
const char* const AddrSendNotConnected = "127.0.8.8";
const char* const AddrSend = "127.0.8.9";
const char* const AddrDataSent = "127.0.8.10";
const char* const AddrReceiveAll = "127.0.8.11";
const char* const AddrDataAvailable = "127.0.8.12";
const char* const AddrDataBeforeClose = "127.0.8.13";
const char* const AddrPeerClose = "127.0.8.14";
const char* const AddrClose = "127.0.8.15";
const char* const AddrCloseDelayed = "127.0.8.16";
const char* const AddrNested = "127.0.8.17";
const char* const AddrFlush = "127.0.8.18";
const char* const AddrDeleteInHandler = "127.0.8.19";
// Handed to a refused SetAddr; never connected to.
const char* const AddrUnused = "127.0.8.20";
const char* const AddrFailingAtOnce = "127.0.8.21";
const char* const AddrFailedThenNewer = "127.0.8.22";

// The socket's events in the order they came: "connected:<error>",
// "closed:<error>", "data", "sent", "error:<LastError>". An event with a
// sender other than the socket is marked.
struct EventLog {
    explicit EventLog(TcpClientSocket& socket, bool readOnData = true) : socket(socket), readOnData(readOnData)
    {
        QObject::connect(&socket, &TcpClientSocket::OnSessionConnected, &socket,
                         [this](QObject* sender, int error) { Add(sender, QStringLiteral("connected:%1").arg(error)); });
        QObject::connect(&socket, &TcpClientSocket::OnSessionClosed, &socket,
                         [this](QObject* sender, int error) { Add(sender, QStringLiteral("closed:%1").arg(error)); });
        QObject::connect(&socket, &TcpClientSocket::OnDataAvailable, &socket, [this](QObject* sender, int error) {
            Add(sender, error == 0 ? QStringLiteral("data") : QStringLiteral("data:%1").arg(error));
            if (this->readOnData)
                received += this->socket.ReceiveStr();
        });
        QObject::connect(&socket, &TcpClientSocket::OnDataSent, &socket, [this](QObject* sender, int error) {
            Add(sender, error == 0 ? QStringLiteral("sent") : QStringLiteral("sent:%1").arg(error));
        });
        QObject::connect(&socket, &TcpClientSocket::OnError, &socket, [this](QObject* sender) {
            Add(sender, QStringLiteral("error:%1").arg(this->socket.LastError()));
        });
    }

    void Add(QObject* sender, QString entry)
    {
        if (sender != &socket)
            entry += QStringLiteral(" (wrong sender)");
        entries << entry;
    }

    TcpClientSocket& socket;
    bool readOnData;
    QStringList entries;
    QByteArray received;
};

class LoopbackServer {
public:
    explicit LoopbackServer(const char* address) : FAddress(QString::fromLatin1(address)) {}

    bool Listen() { return FServer.listen(QHostAddress(FAddress), 0); }
    QString Addr() const { return FAddress; }
    QString Port() const { return QString::number(FServer.serverPort()); }
    QTcpServer& Server() { return FServer; }

    // The server's end of the next connection; nullptr if none comes.
    QTcpSocket* Accept()
    {
        if (!QTest::qWaitFor([this] { return FServer.hasPendingConnections(); }, 10000))
            return nullptr;
        return FServer.nextPendingConnection();
    }

private:
    QString FAddress;
    QTcpServer FServer;
};

// A port on address that nobody listens on.
QString UnusedPort(const char* address)
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QString::fromLatin1(address)), 0))
        return QString();
    const QString port = QString::number(probe.serverPort());
    probe.close();
    return port;
}

// Connects client to server; peer is the server's end. The log holds
// exactly the connect event, and is cleared.
bool ConnectPair(LoopbackServer& server, TcpClientSocket& client, EventLog& log, QTcpSocket*& peer)
{
    client.SetAddr(server.Addr());
    client.SetPort(server.Port());
    client.Connect();
    if (!QTest::qWaitFor([&] { return client.GetState() == State::Connected; }, 10000))
        return false;
    peer = server.Accept();
    if (peer == nullptr || log.entries != QStringList{QStringLiteral("connected:0")})
        return false;
    log.entries.clear();
    return true;
}

// Collects everything the server's end receives.
struct PeerReader {
    explicit PeerReader(QTcpSocket* peer) : peer(peer)
    {
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [this] { Read(); });
    }
    void Read()
    {
        if (reading)
            data += peer->readAll();
    }
    QTcpSocket* peer;
    bool reading = true;
    QByteArray data;
};

QByteArray Pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i % 251);
    return data;
}

// More than the kernel buffers of a loopback connection can hold while the
// peer reads nothing (send buffer at most 4 MB, receive buffer not grown).
constexpr int HugeSize = 40 * 1024 * 1024;

QStringList Without(QStringList entries, const QString& entry)
{
    entries.removeAll(entry);
    return entries;
}

}  // namespace

class TestTcpClientSocket : public QObject {
    Q_OBJECT

private slots:
    void settersWhileClosed();
    void refusedWhileOpen_data();
    void refusedWhileOpen();
    void connectToListeningServer();
    void connectRefused();
    void connectRejected_data();
    void connectRejected();
    void connectFailingAtOnce_data();
    void connectFailingAtOnce();
    void immediateFailureOfClosedConnectSparesNextConnect();
    void staleFailureDoesNotEndNewerConnect_data();
    void staleFailureDoesNotEndNewerConnect();
    void reconnectAfterClose();
    void sendStrNotConnected_data();
    void sendStrNotConnected();
    void sendStrDelivers();
    void dataSentOnlyAfterDataWentOut();
    void receiveStrReturnsEverythingAvailable();
    void dataAvailableOnArrival();
    void dataBeforePeerCloseIsDelivered_data();
    void dataBeforePeerCloseIsDelivered();
    void peerClose_data();
    void peerClose();
    void close_data();
    void close();
    void closeDelayed_data();
    void closeDelayed();
    void nestedDataNotification_data();
    void nestedDataNotification();
    void flush_data();
    void flush();
    void deleteInFailedConnectHandler();
};

void TestTcpClientSocket::settersWhileClosed()
{
    TcpClientSocket client;
    EventLog log(client);
    QCOMPARE(client.GetState(), State::Closed);
    QCOMPARE(client.LastError(), 0);

    client.SetAddr(QString::fromLatin1(AddrSetters));
    client.SetPort(QStringLiteral("5001"));
    QCOMPARE(client.Addr(), QString::fromLatin1(AddrSetters));
    QCOMPARE(client.Port(), QStringLiteral("5001"));

    client.SetPort(QStringLiteral("5002"));
    QCOMPARE(client.Port(), QStringLiteral("5002"));
    QVERIFY(log.entries.isEmpty());
}

void TestTcpClientSocket::refusedWhileOpen_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("operation");

    for (const bool connected : {false, true}) {
        const char* state = connected ? "connected" : "connecting";
        for (const char* operation : {"SetPort", "SetAddr", "Connect"})
            QTest::addRow("%s while %s", operation, state) << connected << QString::fromLatin1(operation);
    }
}

void TestTcpClientSocket::refusedWhileOpen()
{
    QFETCH(bool, connected);
    QFETCH(QString, operation);

    LoopbackServer server(AddrRefusedWhileOpen);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client);
    client.SetAddr(server.Addr());
    client.SetPort(server.Port());
    client.Connect();
    if (connected) {
        QTRY_COMPARE_WITH_TIMEOUT(log.entries, QStringList{QStringLiteral("connected:0")}, 10000);
        log.entries.clear();
    }
    const State before = client.GetState();
    QCOMPARE(before, connected ? State::Connected : State::Connecting);

    if (operation == QLatin1String("SetPort"))
        client.SetPort(QStringLiteral("1"));
    else if (operation == QLatin1String("SetAddr"))
        client.SetAddr(QString::fromLatin1(AddrUnused));
    else
        client.Connect();

    QVERIFY(client.LastError() != 0);
    QCOMPARE(log.entries, QStringList{QStringLiteral("error:%1").arg(client.LastError())});
    QCOMPARE(client.Port(), server.Port());
    QCOMPARE(client.Addr(), server.Addr());
    QCOMPARE(client.GetState(), before);

    // The connection itself goes on.
    if (!connected)
        QTRY_COMPARE_WITH_TIMEOUT(log.entries.last(), QStringLiteral("connected:0"), 10000);
    QCOMPARE(client.GetState(), State::Connected);
    QVERIFY(server.Accept() != nullptr);
    QTest::qWait(100);
    QVERIFY2(!server.Server().hasPendingConnections(), "a second connection was made");
    QCOMPARE(log.entries.size(), connected ? 1 : 2);
}

void TestTcpClientSocket::connectToListeningServer()
{
    LoopbackServer server(AddrConnect);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client);
    client.SetAddr(server.Addr());
    client.SetPort(server.Port());

    client.Connect();
    QVERIFY2(log.entries.isEmpty(), qPrintable(log.entries.join(u',')));
    QCOMPARE(client.GetState(), State::Connecting);

    QTRY_COMPARE_WITH_TIMEOUT(log.entries, QStringList{QStringLiteral("connected:0")}, 10000);
    QCOMPARE(client.GetState(), State::Connected);
    QCOMPARE(client.LastError(), 0);
    QTcpSocket* peer = server.Accept();
    QVERIFY(peer != nullptr);
    QCOMPARE(peer->state(), QAbstractSocket::ConnectedState);
}

void TestTcpClientSocket::connectRefused()
{
    const QString port = UnusedPort(AddrConnectRefused);
    QVERIFY(!port.isEmpty());
    TcpClientSocket client;
    EventLog log(client);
    client.SetAddr(QString::fromLatin1(AddrConnectRefused));
    client.SetPort(port);

    client.Connect();
    // The outcome comes from the event loop, never from inside Connect().
    QVERIFY2(log.entries.isEmpty(), qPrintable(log.entries.join(u',')));
    QCOMPARE(client.GetState(), State::Connecting);

    const QStringList expected{QStringLiteral("connected:10061"), QStringLiteral("closed:10061")};
    QTRY_COMPARE_WITH_TIMEOUT(log.entries, expected, 10000);
    QCOMPARE(client.GetState(), State::Closed);
    QCOMPARE(client.LastError(), 10061);
    QTest::qWait(100);
    QCOMPARE(log.entries, expected);

    // Closed again: the settings may be changed.
    client.SetPort(QStringLiteral("5003"));
    QCOMPARE(client.Port(), QStringLiteral("5003"));
    QCOMPARE(log.entries, expected);
}

void TestTcpClientSocket::connectRejected_data()
{
    QTest::addColumn<QString>("addr");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("code");  // 0: any error

    const QString addr = QString::fromLatin1(AddrConnectRejected);
    QTest::newRow("empty address") << QString() << "5004" << 10039;
    QTest::newRow("blank address") << "   " << "5004" << 10039;
    QTest::newRow("empty port") << addr << QString() << 0;
    QTest::newRow("port 0") << addr << "0" << 0;
    QTest::newRow("port 65536") << addr << "65536" << 0;
    QTest::newRow("port not a number") << addr << "http" << 0;
}

void TestTcpClientSocket::connectRejected()
{
    QFETCH(QString, addr);
    QFETCH(QString, port);
    QFETCH(int, code);

    TcpClientSocket client;
    EventLog log(client);
    client.SetAddr(addr);
    client.SetPort(port);
    client.Connect();

    if (code != 0)
        QCOMPARE(client.LastError(), code);
    QVERIFY(client.LastError() != 0);
    const QStringList expected{QStringLiteral("error:%1").arg(client.LastError())};
    QCOMPARE(log.entries, expected);
    QCOMPARE(client.GetState(), State::Closed);
    QTest::qWait(100);
    QCOMPARE(log.entries, expected);
    QCOMPARE(client.GetState(), State::Closed);
}

void TestTcpClientSocket::connectFailingAtOnce_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("code");

    QTest::newRow("network unreachable") << int(ENETUNREACH) << 10051;
    QTest::newRow("host unreachable") << int(EHOSTUNREACH) << 10065;
    QTest::newRow("refused") << int(ECONNREFUSED) << 10061;
}

// A connect the system turns down at once is reported like any other failed
// connect, from the event loop.
void TestTcpClientSocket::connectFailingAtOnce()
{
    QFETCH(int, error);
    QFETCH(int, code);

    LoopbackServer server(AddrFailingAtOnce);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client);
    client.SetAddr(server.Addr());
    client.SetPort(server.Port());

    FailNextConnect(error);
    client.Connect();
    QVERIFY2(log.entries.isEmpty(), qPrintable(log.entries.join(u',')));
    QCOMPARE(client.GetState(), State::Connecting);

    const QStringList expected{QStringLiteral("connected:%1").arg(code), QStringLiteral("closed:%1").arg(code)};
    QTRY_COMPARE_WITH_TIMEOUT(log.entries, expected, 10000);
    QCOMPARE(client.GetState(), State::Closed);
    QCOMPARE(client.LastError(), code);
    QTest::qWait(100);
    QCOMPARE(log.entries, expected);
    QVERIFY(!server.Server().hasPendingConnections());
}

// Connect fails at once, its failure is queued; Close() and a new Connect()
// follow before the event loop runs. The new attempt's socket usually gets the
// number of the one just closed, and the queued failure must still not be
// taken for the new attempt's.
void TestTcpClientSocket::immediateFailureOfClosedConnectSparesNextConnect()
{
    LoopbackServer server(AddrFailedThenNewer);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client);
    client.SetAddr(server.Addr());
    client.SetPort(server.Port());

    FailNextConnect(ENETUNREACH);
    client.Connect();
    client.Close();
    client.Connect();

    // Wait for the outcome of the new attempt, then look at all that came.
    QTRY_VERIFY_WITH_TIMEOUT(log.entries.size() >= 2, 10000);
    QTest::qWait(200);
    const QStringList expected{QStringLiteral("closed:0"), QStringLiteral("connected:0")};
    QVERIFY2(log.entries == expected, qPrintable(QStringLiteral("events: ") + log.entries.join(QStringLiteral(", "))));
    QCOMPARE(client.GetState(), State::Connected);
    QVERIFY(server.Accept() != nullptr);
}

void TestTcpClientSocket::staleFailureDoesNotEndNewerConnect_data()
{
    QTest::addColumn<bool>("late");
    QTest::newRow("refused connect closed at once") << false;
    QTest::newRow("failure reported after the close") << true;
}

// A failure still on its way from a connect that was closed must not be
// taken for the outcome of the next connect.
void TestTcpClientSocket::staleFailureDoesNotEndNewerConnect()
{
    QFETCH(bool, late);

    LoopbackServer server(AddrStaleFailure);
    QVERIFY(server.Listen());
    const QString refused = UnusedPort(AddrStaleFailure);
    QVERIFY(!refused.isEmpty());
    TcpClientSocket client;
    EventLog log(client);
    client.SetAddr(server.Addr());

    if (late) {
        // An error reported by the underlying socket just before the close
        // must not reach the next connect either.
        client.SetPort(server.Port());
        client.Connect();
        auto* inner = client.findChild<QTcpSocket*>();
        QVERIFY(inner != nullptr);
        emit inner->errorOccurred(QAbstractSocket::ConnectionRefusedError);
    } else {
        client.SetPort(refused);
        client.Connect();
    }
    client.Close();
    client.SetPort(server.Port());
    client.Connect();

    const QStringList expected{QStringLiteral("closed:0"), QStringLiteral("connected:0")};
    QTRY_COMPARE_WITH_TIMEOUT(log.entries, expected, 10000);
    QTest::qWait(200);
    QCOMPARE(log.entries, expected);
    QCOMPARE(client.GetState(), State::Connected);
    QCOMPARE(client.LastError(), 0);
}

void TestTcpClientSocket::reconnectAfterClose()
{
    LoopbackServer server(AddrReconnect);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client);
    QTcpSocket* peer = nullptr;
    QVERIFY(ConnectPair(server, client, log, peer));

    client.Close();
    QCOMPARE(log.entries, QStringList{QStringLiteral("closed:0")});
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 10000);

    log.entries.clear();
    QVERIFY(ConnectPair(server, client, log, peer));
    PeerReader reader(peer);
    QCOMPARE(client.SendStr("again"), 5);
    QTRY_COMPARE_WITH_TIMEOUT(reader.data, QByteArray("again"), 10000);
}

void TestTcpClientSocket::sendStrNotConnected_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("never connected") << "never";
    QTest::newRow("connecting") << "connecting";
    QTest::newRow("after close") << "closed";
    QTest::newRow("after the peer closed") << "peer-closed";
}

void TestTcpClientSocket::sendStrNotConnected()
{
    QFETCH(QString, situation);

    LoopbackServer server(AddrSendNotConnected);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client);
    if (situation == QLatin1String("connecting")) {
        client.SetAddr(server.Addr());
        client.SetPort(server.Port());
        client.Connect();
        QCOMPARE(client.GetState(), State::Connecting);
    } else if (situation != QLatin1String("never")) {
        QTcpSocket* peer = nullptr;
        QVERIFY(ConnectPair(server, client, log, peer));
        if (situation == QLatin1String("closed"))
            client.Close();
        else
            peer->close();
        QTRY_COMPARE_WITH_TIMEOUT(client.GetState(), State::Closed, 10000);
        QCOMPARE(log.entries, QStringList{QStringLiteral("closed:0")});
        log.entries.clear();
    }

    QCOMPARE(client.SendStr("data"), -1);
    QCOMPARE(client.LastError(), 10057);
    QCOMPARE(log.entries, QStringList{QStringLiteral("error:10057")});
}

void TestTcpClientSocket::sendStrDelivers()
{
    LoopbackServer server(AddrSend);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client);
    QTcpSocket* peer = nullptr;
    QVERIFY(ConnectPair(server, client, log, peer));
    PeerReader reader(peer);

    QCOMPARE(client.SendStr(QByteArray()), 0);
    QCOMPARE(client.SendStr("hello\r\n"), 7);
    QCOMPARE(client.SendStr(QByteArray("\0\x01\xff", 3)), 3);

    QTRY_COMPARE_WITH_TIMEOUT(reader.data, QByteArray("hello\r\n\0\x01\xff", 10), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(log.entries.contains(QStringLiteral("sent")), 10000);
    QCOMPARE(Without(log.entries, QStringLiteral("sent")), QStringList());
    QCOMPARE(client.LastError(), 0);
}

// OnDataSent comes once everything taken has gone out, not before: with a
// peer that reads nothing, data larger than the kernel buffers stays pending.
void TestTcpClientSocket::dataSentOnlyAfterDataWentOut()
{
    LoopbackServer server(AddrDataSent);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client);
    QTcpSocket* peer = nullptr;
    QVERIFY(ConnectPair(server, client, log, peer));
    peer->setReadBufferSize(1024);
    PeerReader reader(peer);
    reader.reading = false;

    const QByteArray payload = Pattern(HugeSize);
    QCOMPARE(client.SendStr(payload), HugeSize);
    QTest::qWait(300);
    QVERIFY2(!log.entries.contains(QStringLiteral("sent")), "OnDataSent while most data was still pending");

    reader.reading = true;
    peer->setReadBufferSize(0);
    reader.Read();
    QTRY_COMPARE_WITH_TIMEOUT(reader.data.size(), payload.size(), 60000);
    QVERIFY(reader.data == payload);
    QTRY_COMPARE_WITH_TIMEOUT(log.entries, QStringList{QStringLiteral("sent")}, 10000);
}

void TestTcpClientSocket::receiveStrReturnsEverythingAvailable()
{
    LoopbackServer server(AddrReceiveAll);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client, false);
    QTcpSocket* peer = nullptr;
    QVERIFY(ConnectPair(server, client, log, peer));
    QCOMPARE(client.ReceiveStr(), QByteArray());

    // Three pieces arriving apart; the socket's own buffer holds all of them.
    auto* inner = client.findChild<QTcpSocket*>();
    QVERIFY(inner != nullptr);
    QByteArray expected;
    for (const char* piece : {"one", "two", "three"}) {
        peer->write(piece);
        expected += piece;
        QTRY_COMPARE_WITH_TIMEOUT(inner->bytesAvailable(), qint64(expected.size()), 10000);
    }
    QVERIFY(log.entries.contains(QStringLiteral("data")));

    QCOMPARE(client.ReceiveStr(), expected);
    QCOMPARE(client.ReceiveStr(), QByteArray());
}

void TestTcpClientSocket::dataAvailableOnArrival()
{
    LoopbackServer server(AddrDataAvailable);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client);
    QTcpSocket* peer = nullptr;
    QVERIFY(ConnectPair(server, client, log, peer));

    peer->write("alpha");
    QTRY_COMPARE_WITH_TIMEOUT(log.received, QByteArray("alpha"), 10000);
    peer->write("beta");
    QTRY_COMPARE_WITH_TIMEOUT(log.received, QByteArray("alphabeta"), 10000);

    QVERIFY(log.entries.count(QStringLiteral("data")) >= 2);
    QCOMPARE(Without(log.entries, QStringLiteral("data")), QStringList());
    QCOMPARE(client.ReceiveStr(), QByteArray());
    QCOMPARE(client.GetState(), State::Connected);
}

void TestTcpClientSocket::dataBeforePeerCloseIsDelivered_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("atOnce");
    QTest::addColumn<bool>("readFirst");

    QTest::newRow("small") << 3 << false << true;
    QTest::newRow("small, sent and closed before we look") << 3 << true << true;
    QTest::newRow("2 MB") << 2 * 1024 * 1024 << false << true;
    // The handler leaves the data at its first notice; what is still in the
    // socket when the peer closes is announced again before the close.
    QTest::newRow("left unread at the first notice") << 3 << true << false;
}

void TestTcpClientSocket::dataBeforePeerCloseIsDelivered()
{
    QFETCH(int, size);
    QFETCH(bool, atOnce);
    QFETCH(bool, readFirst);

    LoopbackServer server(AddrDataBeforeClose);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client, readFirst);
    QTcpSocket* peer = nullptr;
    QVERIFY(ConnectPair(server, client, log, peer));
    if (!readFirst)
        QObject::connect(&client, &TcpClientSocket::OnDataAvailable, &client, [&] { log.readOnData = true; });

    const QByteArray payload = Pattern(size);
    peer->write(payload);
    if (atOnce)
        QVERIFY(peer->waitForBytesWritten(10000));
    peer->disconnectFromHost();

    QTRY_COMPARE_WITH_TIMEOUT(client.GetState(), State::Closed, 30000);
    QTest::qWait(100);
    QCOMPARE(log.received.size(), payload.size());
    QVERIFY(log.received == payload);
    QVERIFY(!log.entries.isEmpty());
    QCOMPARE(log.entries.last(), QStringLiteral("closed:0"));
    QCOMPARE(Without(log.entries, QStringLiteral("data")), QStringList{QStringLiteral("closed:0")});
}

void TestTcpClientSocket::peerClose_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("disconnectFromHost") << "disconnect";
    QTest::newRow("close") << "close";
    QTest::newRow("abort") << "abort";
    QTest::newRow("reset") << "reset";
}

void TestTcpClientSocket::peerClose()
{
    QFETCH(QString, how);

    LoopbackServer server(AddrPeerClose);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client);
    QTcpSocket* peer = nullptr;
    QVERIFY(ConnectPair(server, client, log, peer));

    if (how == QLatin1String("disconnect")) {
        peer->disconnectFromHost();
    } else if (how == QLatin1String("close")) {
        peer->close();
    } else if (how == QLatin1String("abort")) {
        peer->abort();
    } else {
        const linger hard{1, 0};
        QCOMPARE(::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        peer->abort();
    }

    QTRY_COMPARE_WITH_TIMEOUT(log.entries.size(), 1, 10000);
    QCOMPARE(log.entries.first(), QStringLiteral("closed:0"));
    QCOMPARE(client.GetState(), State::Closed);
    QTest::qWait(200);
    QCOMPARE(log.entries, QStringList{QStringLiteral("closed:0")});

    client.Close();
    QCOMPARE(log.entries, QStringList{QStringLiteral("closed:0")});
}

void TestTcpClientSocket::close_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QStringList>("expected");

    const QStringList once{QStringLiteral("closed:0")};
    QTest::newRow("connected") << "connected" << once;
    QTest::newRow("connecting") << "connecting" << once;
    QTest::newRow("connecting to a refused port") << "refused" << once;
    QTest::newRow("never opened") << "never" << QStringList();
}

void TestTcpClientSocket::close()
{
    QFETCH(QString, situation);
    QFETCH(QStringList, expected);

    LoopbackServer server(AddrClose);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client);
    QTcpSocket* peer = nullptr;
    client.SetAddr(server.Addr());
    if (situation == QLatin1String("connected")) {
        QVERIFY(ConnectPair(server, client, log, peer));
    } else if (situation == QLatin1String("connecting")) {
        client.SetPort(server.Port());
        client.Connect();
        QCOMPARE(client.GetState(), State::Connecting);
    } else if (situation == QLatin1String("refused")) {
        const QString refused = UnusedPort(AddrClose);
        QVERIFY(!refused.isEmpty());
        client.SetPort(refused);
        client.Connect();
        QCOMPARE(client.GetState(), State::Connecting);
    }

    client.Close();
    QCOMPARE(client.GetState(), State::Closed);
    QTest::qWait(200);
    QCOMPARE(log.entries, expected);

    // Closing a closed socket does nothing.
    client.Close();
    QTest::qWait(100);
    QCOMPARE(log.entries, expected);
    QCOMPARE(client.GetState(), State::Closed);

    // The server's end of a connection closed early (if the connect got that
    // far) is closed as well.
    if (situation == QLatin1String("connecting"))
        peer = server.Accept();
    if (peer != nullptr)
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 10000);
}

void TestTcpClientSocket::closeDelayed_data()
{
    QTest::addColumn<bool>("fromHandler");
    QTest::newRow("from plain code") << false;
    QTest::newRow("from a data handler") << true;
}

void TestTcpClientSocket::closeDelayed()
{
    QFETCH(bool, fromHandler);

    LoopbackServer server(AddrCloseDelayed);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client, false);
    QTcpSocket* peer = nullptr;
    QVERIFY(ConnectPair(server, client, log, peer));

    if (fromHandler) {
        QByteArray readAfterwards;
        bool openAfterwards = false;
        QObject::connect(&client, &TcpClientSocket::OnDataAvailable, &client, [&] {
            client.CloseDelayed();
            openAfterwards = client.GetState() == State::Connected;
            readAfterwards += client.ReceiveStr();
        });
        peer->write("last words");
        QTRY_COMPARE_WITH_TIMEOUT(client.GetState(), State::Closed, 10000);
        QVERIFY(openAfterwards);
        QCOMPARE(readAfterwards, QByteArray("last words"));
        QCOMPARE(log.entries.first(), QStringLiteral("data"));
    } else {
        client.CloseDelayed();
        QCOMPARE(client.GetState(), State::Connected);
        QVERIFY(log.entries.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(client.GetState(), State::Closed, 10000);
    }

    QTest::qWait(100);
    QCOMPARE(log.entries.count(QStringLiteral("closed:0")), 1);
    QCOMPARE(log.entries.last(), QStringLiteral("closed:0"));
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 10000);
}

void TestTcpClientSocket::nestedDataNotification_data()
{
    QTest::addColumn<bool>("useWait");
    QTest::newRow("ProcessMessages") << false;
    QTest::newRow("WaitForEvents") << true;
}

// A data handler that waits in the event loop for more data must be told of
// that data by a nested OnDataAvailable.
void TestTcpClientSocket::nestedDataNotification()
{
    QFETCH(bool, useWait);

    LoopbackServer server(AddrNested);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client, false);
    QTcpSocket* peer = nullptr;
    QVERIFY(ConnectPair(server, client, log, peer));

    int depth = 0;
    int maxDepth = 0;
    bool asked = false;
    QByteArray got;
    QObject::connect(&client, &TcpClientSocket::OnDataAvailable, &client, [&] {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        got += client.ReceiveStr();
        if (!asked) {
            asked = true;
            peer->write("second");
            const QDeadlineTimer deadline(10000);
            while (!got.endsWith("second") && !deadline.hasExpired()) {
                if (useWait) {
                    platform::WaitForEvents(50);
                } else {
                    platform::ProcessMessages();
                    platform::Sleep(1);
                }
            }
        }
        --depth;
    });

    peer->write("first");
    QTRY_VERIFY_WITH_TIMEOUT(asked && depth == 0, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(got, QByteArray("firstsecond"), 10000);
    QCOMPARE(maxDepth, 2);
}

void TestTcpClientSocket::flush_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("nothing pending") << "idle";
    QTest::newRow("not connected") << "closed";
    QTest::newRow("data pending, peer reading") << "reading";
    QTest::newRow("peer takes nothing") << "stalled";
    QTest::newRow("connection drops") << "drops";
}

void TestTcpClientSocket::flush()
{
    QFETCH(QString, situation);

    LoopbackServer server(AddrFlush);
    QVERIFY(server.Listen());
    TcpClientSocket client;
    EventLog log(client);
    if (situation == QLatin1String("closed")) {
        client.Flush();
        QCOMPARE(client.GetState(), State::Closed);
        QVERIFY(log.entries.isEmpty());
        return;
    }

    QTcpSocket* peer = nullptr;
    QVERIFY(ConnectPair(server, client, log, peer));
    PeerReader reader(peer);

    if (situation == QLatin1String("idle")) {
        client.Flush();
        QCOMPARE(client.GetState(), State::Connected);
        QVERIFY(log.entries.isEmpty());
    } else if (situation == QLatin1String("reading")) {
        const QByteArray payload = Pattern(8 * 1024 * 1024);
        QCOMPARE(client.SendStr(payload), payload.size());
        client.Flush();
        // Nothing is left to send: OnDataSent has come.
        QCOMPARE(log.entries, QStringList{QStringLiteral("sent")});
        QCOMPARE(client.GetState(), State::Connected);
        QTRY_COMPARE_WITH_TIMEOUT(reader.data.size(), payload.size(), 30000);
        QVERIFY(reader.data == payload);
    } else if (situation == QLatin1String("stalled")) {
        peer->setReadBufferSize(1024);
        reader.reading = false;
        QCOMPARE(client.SendStr(Pattern(HugeSize)), HugeSize);
        client.Flush();  // gives up after TcpClientSocket::FlushTimeoutMs
        QCOMPARE(client.GetState(), State::Connected);
        QVERIFY(!log.entries.contains(QStringLiteral("sent")));
    } else {
        peer->setReadBufferSize(1024);
        reader.reading = false;
        QCOMPARE(client.SendStr(Pattern(HugeSize)), HugeSize);
        // Closing with unread data resets the connection.
        QTimer::singleShot(200, peer, [peer] { peer->abort(); });
        client.Flush();
        QCOMPARE(client.GetState(), State::Closed);
        QVERIFY(!log.entries.contains(QStringLiteral("sent")));
        QCOMPARE(log.entries.count(QStringLiteral("closed:0")), 1);
    }
}

// A handler may destroy the socket when a connect fails; nothing more is
// raised from the destroyed socket.
void TestTcpClientSocket::deleteInFailedConnectHandler()
{
    const QString port = UnusedPort(AddrDeleteInHandler);
    QVERIFY(!port.isEmpty());
    QPointer<TcpClientSocket> client = new TcpClientSocket;
    QStringList entries;
    QObject::connect(client, &TcpClientSocket::OnSessionClosed, client, [&] { entries << QStringLiteral("closed"); });
    QObject::connect(client, &TcpClientSocket::OnSessionConnected, client, [&](QObject*, int error) {
        entries << QStringLiteral("connected:%1").arg(error);
        delete client.data();
    });
    client->SetAddr(QString::fromLatin1(AddrDeleteInHandler));
    client->SetPort(port);
    client->Connect();

    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), 10000);
    QTest::qWait(100);
    QCOMPARE(entries, QStringList{QStringLiteral("connected:10061")});
}

QTEST_GUILESS_MAIN(TestTcpClientSocket)
#include "tst_tcp_client_socket.moc"
