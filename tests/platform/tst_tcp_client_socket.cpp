/*
 * Tests platform::TcpClientSocket over real loopback connections: which events it raises, in what
 * order, and which state and error it is left in. Most tests build a Loopback, which ties a
 * listening server, the client and an EventLog together; they call Listen(), then ConnectPair() or
 * AimAtServer() and Connect(), act on one end and compare the logged entries. Connection outcomes
 * and data notices need a running event loop, so the tests wait for them. A comparison made
 * without a wait checks what happened inside the call itself.
 */
#include "platform/TcpClientSocket.h"
#include "platform/Wait.h"
#include "platform/WinsockError.h"

#include "testing/FailingConnect.h"
#include "testing/LoopbackAddresses.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/socket.h>

using platform::TcpClientSocket;
using State = TcpClientSocket::State;

namespace {

// Every test talks to its own loopback address, one of this program's block.
QByteArray Address(int n)
{
    return testing::LoopbackAddress(n).toString().toLatin1();
}

// These are filled before main() runs, since each one calls Address(). A new test takes a number
// not used below, so that it shares no address with another test.
const QByteArray AddrSetters = Address(1);
const QByteArray AddrRefusedWhileOpen = Address(2);
const QByteArray AddrConnect = Address(3);
const QByteArray AddrConnectRefused = Address(4);
const QByteArray AddrConnectRejected = Address(5);
const QByteArray AddrStaleFailure = Address(6);
const QByteArray AddrReconnect = Address(7);
const QByteArray AddrSendNotConnected = Address(8);
const QByteArray AddrSend = Address(9);
const QByteArray AddrDataSent = Address(10);
const QByteArray AddrReceiveAll = Address(11);
const QByteArray AddrDataAvailable = Address(12);
const QByteArray AddrDataBeforeClose = Address(13);
const QByteArray AddrPeerClose = Address(14);
const QByteArray AddrClose = Address(15);
const QByteArray AddrCloseDelayed = Address(16);
const QByteArray AddrNested = Address(17);
const QByteArray AddrFlush = Address(18);
const QByteArray AddrDeleteInHandler = Address(19);
// Handed to a refused SetAddr; never connected to.
const QByteArray AddrUnused = Address(20);
const QByteArray AddrFailingAtOnce = Address(21);
const QByteArray AddrFailedThenNewer = Address(22);

// The socket's events in the order they came: "connected:<error>",
// "closed:<error>", "data", "sent", "error:<LastError>". An event with a
// sender other than the socket is marked.
struct EventLog {
    // The connections use the socket as context but capture this log, so the log must not be
    // copied or moved and has to exist whenever the socket raises an event.
    explicit EventLog(TcpClientSocket& watched, bool readEachArrival = true)
        : socket(watched)
        , readOnData(readEachArrival)
    {
        QObject::connect(&socket, &TcpClientSocket::OnSessionConnected, &socket, [this](QObject* sender, int error) {
            Add(sender, QStringLiteral("connected:%1").arg(error));
        });
        QObject::connect(&socket, &TcpClientSocket::OnSessionClosed, &socket,
                         [this](QObject* sender, int error) { Add(sender, QStringLiteral("closed:%1").arg(error)); });
        QObject::connect(&socket, &TcpClientSocket::OnDataAvailable, &socket, [this](QObject* sender, int error) {
            // An error other than 0 gets its number into the entry, so Without(entries, "data")
            // does not hide it.
            Add(sender, error == 0 ? QStringLiteral("data") : QStringLiteral("data:%1").arg(error));
            if (this->readOnData)
                received += this->socket.ReceiveStr();
        });
        QObject::connect(&socket, &TcpClientSocket::OnDataSent, &socket, [this](QObject* sender, int error) {
            Add(sender, error == 0 ? QStringLiteral("sent") : QStringLiteral("sent:%1").arg(error));
        });
        QObject::connect(&socket, &TcpClientSocket::OnError, &socket, [this](QObject* sender) {
            // OnError carries no number, so LastError() is read at once, before a later call can
            // change it.
            Add(sender, QStringLiteral("error:%1").arg(this->socket.LastError()));
        });
    }

    void Add(QObject* sender, QString entry)
    {
        // The mark makes the entry differ from any expected text, so every comparison of the log
        // checks the sender as well.
        if (sender != &socket)
            entry += QStringLiteral(" (wrong sender)");
        entries << entry;
    }

    TcpClientSocket& socket;
    // Looked at on each arrival, so a test can switch reading on in the middle of a connection.
    bool readOnData;
    QStringList entries;
    QByteArray received;
};

class LoopbackServer {
public:
    explicit LoopbackServer(const QByteArray& address)
        : FAddress(QString::fromLatin1(address))
    { }

    // Port 0 lets the system pick a free port, so Port() gives a usable number only after this has
    // succeeded.
    bool Listen() { return FServer.listen(QHostAddress(FAddress), 0); }
    QString ListenError() const { return testing::ListenError(QHostAddress(FAddress), FServer.errorString()); }
    QString Addr() const { return FAddress; }
    QString Port() const { return QString::number(FServer.serverPort()); }
    QTcpServer& Server() { return FServer; }

    // The server's end of the next connection; nullptr if none comes.
    QTcpSocket* Accept()
    {
        // Runs the event loop while waiting, so client events are logged during this call too.
        if (!QTest::qWaitFor([this] { return FServer.hasPendingConnections(); }, 10000))
            return nullptr;
        // The returned socket is a child of FServer and is deleted with it; tests do not delete
        // it.
        return FServer.nextPendingConnection();
    }

private:
    QString FAddress;
    QTcpServer FServer;
};

// A port on address that nobody listens on.
QString UnusedPort(const QByteArray& address)
{
    // The system picks a free port for the probe, which then gives it up again. Nothing reserves
    // the number afterwards, so callers connect to it soon.
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QString::fromLatin1(address)), 0))
        testing::ListenFailed(QHostAddress(QString::fromLatin1(address)), probe.errorString());
    // Has to be read before close(), because a server that does not listen reports port 0.
    const QString port = QString::number(probe.serverPort());
    probe.close();
    return port;
}

// Collects everything the server's end receives.
struct PeerReader {
    explicit PeerReader(QTcpSocket* server)
        : peer(server)
    {
        // The lambda captures this reader, so the reader must stay in place while the event loop
        // can still deliver data to peer.
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [this] { Read(); });
    }
    void Read()
    {
        // With reading off, data stays in the peer's socket. After switching it on again, Read()
        // must be called by hand, since readyRead is not repeated for data already announced.
        if (reading)
            data += peer->readAll();
    }
    QTcpSocket* peer;
    bool reading = true;
    QByteArray data;
};

// A loopback server and a client socket whose events are logged; most tests
// start from here.
struct Loopback {
    explicit Loopback(const QByteArray& address, bool readOnData = true)
        : server(address)
        , log(client, readOnData)
    { }

    // Points the client at the server, without connecting.
    void AimAtServer()
    {
        client.SetAddr(server.Addr());
        client.SetPort(server.Port());
    }

    // Connects the client to the server; peer is the server's end. The log
    // holds exactly the connect event, and is cleared.
    bool ConnectPair()
    {
        AimAtServer();
        client.Connect();
        // Waits for the client's side first and for the server's side second, because the two ends
        // learn of the connection separately.
        if (!QTest::qWaitFor([&] { return client.GetState() == State::Connected; }, 10000))
            return false;
        peer = server.Accept();
        // The whole list is compared, so an extra or repeated event during the connect makes this
        // fail as well.
        if (peer == nullptr || log.entries != QStringList{QStringLiteral("connected:0")})
            return false;
        log.entries.clear();
        return true;
    }

    // The order of these members matters: log keeps a reference to client and connects to its
    // signals while being constructed, so client has to come before it.
    LoopbackServer server;
    TcpClientSocket client;
    EventLog log;
    // Null until ConnectPair() or a test sets it; owned by the server. A second ConnectPair()
    // replaces it, so a PeerReader made for the old peer does not see the new connection.
    QTcpSocket* peer = nullptr;
};

QByteArray Pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // Values run from 0 to 250 and start over, so index 4096 holds 80 and not 0. A lost or swapped
    // block of 4096 bytes therefore shows up in the comparison.
    for (int i = 0; i < size; ++i)
        data[i] = char(i % 251);
    return data;
}

// More than the kernel buffers of a loopback connection can hold while the
// peer reads nothing (send buffer at most 4 MB, receive buffer not grown).
constexpr int HugeSize = 40 * 1024 * 1024;

// Works on a copy, so the log itself stays as it is. Used where the number of "data" or "sent"
// entries depends on how the bytes happen to be split.
QStringList Without(QStringList entries, const QString& entry)
{
    entries.removeAll(entry);
    return entries;
}

}  // namespace

// A slot with a matching _data slot runs once per row, and each row builds its own sockets, so no
// connection carries over from one row to the next.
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
    // Changing the settings of a closed socket is silent: neither the first values nor the changed
    // port raise an event.
    QVERIFY(log.entries.isEmpty());
}

void TestTcpClientSocket::refusedWhileOpen_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("operation");

    // Two states times three operations give six rows, named like "SetPort while connecting".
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

    Loopback f(AddrRefusedWhileOpen);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    f.AimAtServer();
    f.client.Connect();
    // Without this wait no event loop has run since Connect(), so the client is still connecting
    // when the operation below is tried.
    if (connected) {
        QTRY_COMPARE_WITH_TIMEOUT(f.log.entries, QStringList{QStringLiteral("connected:0")}, 10000);
        f.log.entries.clear();
    }
    const State before = f.client.GetState();
    QCOMPARE(before, connected ? State::Connected : State::Connecting);

    // Both refused values differ from the server's, so a setter that took effect would show in the
    // Port() and Addr() comparisons below.
    if (operation == QLatin1String("SetPort"))
        f.client.SetPort(QStringLiteral("1"));
    else if (operation == QLatin1String("SetAddr"))
        f.client.SetAddr(QString::fromLatin1(AddrUnused));
    else
        f.client.Connect();

    // The number itself is left open; it must only be other than 0 and the same one that the event
    // reported.
    QVERIFY(f.client.LastError() != 0);
    QCOMPARE(f.log.entries, QStringList{QStringLiteral("error:%1").arg(f.client.LastError())});
    QCOMPARE(f.client.Port(), f.server.Port());
    QCOMPARE(f.client.Addr(), f.server.Addr());
    QCOMPARE(f.client.GetState(), before);

    // The connection itself goes on.
    if (!connected)
        QTRY_COMPARE_WITH_TIMEOUT(f.log.entries.last(), QStringLiteral("connected:0"), 10000);
    QCOMPARE(f.client.GetState(), State::Connected);
    QVERIFY(f.server.Accept() != nullptr);
    // Gives a wrongly started second connection time to arrive at the server. The first was
    // already taken by Accept(), so anything pending now is one too many.
    QTest::qWait(100);
    QVERIFY2(!f.server.Server().hasPendingConnections(), "a second connection was made");
    // When connected, the log was cleared and holds only the error. When connecting, it holds the
    // error and then "connected:0".
    QCOMPARE(f.log.entries.size(), connected ? 1 : 2);
}

void TestTcpClientSocket::connectToListeningServer()
{
    Loopback f(AddrConnect);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    f.AimAtServer();

    f.client.Connect();
    // A loopback connect can be complete in the kernel by now, yet the event must wait for the
    // event loop, so that callers can finish their setup after Connect().
    QVERIFY2(f.log.entries.isEmpty(), qPrintable(f.log.entries.join(u',')));
    QCOMPARE(f.client.GetState(), State::Connecting);

    QTRY_COMPARE_WITH_TIMEOUT(f.log.entries, QStringList{QStringLiteral("connected:0")}, 10000);
    QCOMPARE(f.client.GetState(), State::Connected);
    QCOMPARE(f.client.LastError(), 0);
    f.peer = f.server.Accept();
    QVERIFY(f.peer != nullptr);
    QCOMPARE(f.peer->state(), QAbstractSocket::ConnectedState);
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

    // A failed connect raises two events with the same Winsock number, 10061 for a refused
    // connection: first the connect result, then the close.
    const QStringList expected{QStringLiteral("connected:10061"), QStringLiteral("closed:10061")};
    QTRY_COMPARE_WITH_TIMEOUT(log.entries, expected, 10000);
    QCOMPARE(client.GetState(), State::Closed);
    QCOMPARE(client.LastError(), 10061);
    // Further events would arrive during this wait, so the second comparison shows that each of
    // the two came only once.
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
    // A missing address has a fixed number, 10039 (destination address required), and blanks count
    // as missing. The port rows accept any error.
    QTest::newRow("empty address") << QString() << "5004" << 10039;
    QTest::newRow("blank address") << "   "
                                   << "5004" << 10039;
    QTest::newRow("empty port") << addr << QString() << 0;
    QTest::newRow("port 0") << addr << "0" << 0;
    // One above the largest port; cut down to 16 bits it would turn into 0.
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
    // Unusable settings are reported inside this call as a single OnError, without the connected
    // and closed pair that a failed attempt raises. The checks below therefore need no wait.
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

    // Each row pairs a system errno with the Winsock number the client has to report for it.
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

    // The server really listens, so a connect that got past the forced failure would succeed and
    // be noticed.
    Loopback f(AddrFailingAtOnce);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    f.AimAtServer();

    // Set right before Connect(), so that no other connect in the process can use up the failure.
    FailNextConnect(error);
    f.client.Connect();
    QVERIFY2(f.log.entries.isEmpty(), qPrintable(f.log.entries.join(u',')));
    QCOMPARE(f.client.GetState(), State::Connecting);

    const QStringList expected{QStringLiteral("connected:%1").arg(code), QStringLiteral("closed:%1").arg(code)};
    QTRY_COMPARE_WITH_TIMEOUT(f.log.entries, expected, 10000);
    QCOMPARE(f.client.GetState(), State::Closed);
    QCOMPARE(f.client.LastError(), code);
    QTest::qWait(100);
    QCOMPARE(f.log.entries, expected);
    // Nothing reached the server, so the reported error came from the forced failure and not from
    // a real attempt.
    QVERIFY(!f.server.Server().hasPendingConnections());
}

// Connect fails at once, its failure is queued; Close() and a new Connect()
// follow before the event loop runs. The new attempt's socket usually gets the
// number of the one just closed, and the queued failure must still not be
// taken for the new attempt's.
void TestTcpClientSocket::immediateFailureOfClosedConnectSparesNextConnect()
{
    Loopback f(AddrFailedThenNewer);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    f.AimAtServer();

    // These four calls run without the event loop in between, so the first attempt's failure is
    // still queued when the second attempt starts.
    FailNextConnect(ENETUNREACH);
    f.client.Connect();
    f.client.Close();
    f.client.Connect();

    // Wait for the outcome of the new attempt, then look at all that came.
    QTRY_VERIFY_WITH_TIMEOUT(f.log.entries.size() >= 2, 10000);
    QTest::qWait(200);
    // The first entry comes from Close(), the second from the new attempt. A misdirected failure
    // would show up as "connected:10051" and "closed:10051".
    const QStringList expected{QStringLiteral("closed:0"), QStringLiteral("connected:0")};
    QVERIFY2(f.log.entries == expected,
             qPrintable(QStringLiteral("events: ") + f.log.entries.join(QStringLiteral(", "))));
    QCOMPARE(f.client.GetState(), State::Connected);
    QVERIFY(f.server.Accept() != nullptr);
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

    Loopback f(AddrStaleFailure);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    // The refused port is on the same address as the server, so only the port has to change
    // between the two attempts.
    const QString refused = UnusedPort(AddrStaleFailure);
    QVERIFY(!refused.isEmpty());
    f.client.SetAddr(f.server.Addr());

    if (late) {
        // An error reported by the underlying socket just before the close
        // must not reach the next connect either.
        f.client.SetPort(f.server.Port());
        f.client.Connect();
        // The client's inner QTcpSocket is one of its child objects. Emitting its signal by hand
        // places the failure exactly between Connect() and Close(), which real network timing
        // could not guarantee.
        auto* inner = f.client.findChild<QTcpSocket*>();
        QVERIFY(inner != nullptr);
        emit inner->errorOccurred(QAbstractSocket::ConnectionRefusedError);
    } else {
        // Here the failure is real: the refused attempt is closed before the event loop can report
        // its outcome.
        f.client.SetPort(refused);
        f.client.Connect();
    }
    f.client.Close();
    f.client.SetPort(f.server.Port());
    f.client.Connect();

    const QStringList expected{QStringLiteral("closed:0"), QStringLiteral("connected:0")};
    QTRY_COMPARE_WITH_TIMEOUT(f.log.entries, expected, 10000);
    QTest::qWait(200);
    QCOMPARE(f.log.entries, expected);
    QCOMPARE(f.client.GetState(), State::Connected);
    // The abandoned attempt must not leave its error number behind either.
    QCOMPARE(f.client.LastError(), 0);
}

void TestTcpClientSocket::reconnectAfterClose()
{
    Loopback f(AddrReconnect);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    QVERIFY(f.ConnectPair());

    f.client.Close();
    // Compared without a wait: Close() raises the event before it returns, with error 0.
    QCOMPARE(f.log.entries, QStringList{QStringLiteral("closed:0")});
    QTRY_COMPARE_WITH_TIMEOUT(f.peer->state(), QAbstractSocket::UnconnectedState, 10000);

    // Needed because ConnectPair() accepts only a log that holds nothing but its own
    // "connected:0".
    f.log.entries.clear();
    QVERIFY(f.ConnectPair());
    // Created after the second ConnectPair(), since that call made peer point to a new socket.
    PeerReader reader(f.peer);
    QCOMPARE(f.client.SendStr("again"), 5);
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

    Loopback f(AddrSendNotConnected);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    // The event loop must not run in this branch before SendStr(), or the connect could complete
    // and the send would succeed.
    if (situation == QLatin1String("connecting")) {
        f.AimAtServer();
        f.client.Connect();
        QCOMPARE(f.client.GetState(), State::Connecting);
    } else if (situation != QLatin1String("never")) {
        QVERIFY(f.ConnectPair());
        if (situation == QLatin1String("closed"))
            f.client.Close();
        else
            f.peer->close();
        // After Close() the state is already Closed. After the peer's close the client learns of
        // it only while this wait runs the event loop.
        QTRY_COMPARE_WITH_TIMEOUT(f.client.GetState(), State::Closed, 10000);
        QCOMPARE(f.log.entries, QStringList{QStringLiteral("closed:0")});
        f.log.entries.clear();
    }

    // The failed send returns -1 and raises OnError inside the call, with 10057, the Winsock
    // number for a socket that is not connected.
    QCOMPARE(f.client.SendStr("data"), -1);
    QCOMPARE(f.client.LastError(), 10057);
    QCOMPARE(f.log.entries, QStringList{QStringLiteral("error:10057")});
}

void TestTcpClientSocket::sendStrDelivers()
{
    Loopback f(AddrSend);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    QVERIFY(f.ConnectPair());
    PeerReader reader(f.peer);

    // An empty send is no error: it returns 0, and the later checks find no error entry.
    QCOMPARE(f.client.SendStr(QByteArray()), 0);
    QCOMPARE(f.client.SendStr("hello\r\n"), 7);
    // The length is given because the data starts with a zero byte; taken as a C string it would
    // be empty.
    QCOMPARE(f.client.SendStr(QByteArray("\0\x01\xff", 3)), 3);
    // The system took it all at once, but "sent" comes from the event loop,
    // never from inside SendStr().
    QVERIFY(!f.log.entries.contains(QStringLiteral("sent")));

    QTRY_COMPARE_WITH_TIMEOUT(reader.data, QByteArray("hello\r\n\0\x01\xff", 10), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(f.log.entries.contains(QStringLiteral("sent")), 10000);
    // How many "sent" entries the three calls produce is left open; apart from them nothing may
    // have been logged.
    QCOMPARE(Without(f.log.entries, QStringLiteral("sent")), QStringList());
    QCOMPARE(f.client.LastError(), 0);
}

// OnDataSent comes once everything taken has gone out, not before: with a
// peer that reads nothing, data larger than the kernel buffers stays pending.
void TestTcpClientSocket::dataSentOnlyAfterDataWentOut()
{
    Loopback f(AddrDataSent);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    QVERIFY(f.ConnectPair());
    // With a small read buffer and reading switched off, the peer's socket stops taking data from
    // the kernel. The kernel buffers then fill up and the client cannot get rid of the rest.
    f.peer->setReadBufferSize(1024);
    PeerReader reader(f.peer);
    reader.reading = false;

    const QByteArray payload = Pattern(HugeSize);
    // All 41943040 bytes are taken at once although the peer reads nothing; the part that does not
    // fit into the kernel stays with the client.
    QCOMPARE(f.client.SendStr(payload), HugeSize);
    QTest::qWait(300);
    QVERIFY2(!f.log.entries.contains(QStringLiteral("sent")), "OnDataSent while most data was still pending");

    // The order matters: first allow reading, then lift the buffer limit (0 means no limit), then
    // read by hand. The peer's notice for the data it holds has already passed, so nothing else
    // would get the transfer moving.
    reader.reading = true;
    f.peer->setReadBufferSize(0);
    reader.Read();
    QTRY_COMPARE_WITH_TIMEOUT(reader.data.size(), payload.size(), 60000);
    QVERIFY(reader.data == payload);
    // One entry for the whole payload, however many writes the system needed for it.
    QTRY_COMPARE_WITH_TIMEOUT(f.log.entries, QStringList{QStringLiteral("sent")}, 10000);
}

void TestTcpClientSocket::receiveStrReturnsEverythingAvailable()
{
    // The log does not read on arrival here, so the pieces pile up until the test asks for them.
    Loopback f(AddrReceiveAll, false);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    QVERIFY(f.ConnectPair());
    QCOMPARE(f.client.ReceiveStr(), QByteArray());

    // Three pieces arriving apart; the socket's own buffer holds all of them.
    auto* inner = f.client.findChild<QTcpSocket*>();
    QVERIFY(inner != nullptr);
    QByteArray expected;
    for (const char* piece : {"one", "two", "three"}) {
        f.peer->write(piece);
        expected += piece;
        // Waits until the pieces have added up to 3, 6 and then 11 bytes, so each one arrives by
        // itself before the next is written.
        QTRY_COMPARE_WITH_TIMEOUT(inner->bytesAvailable(), qint64(expected.size()), 10000);
    }
    QVERIFY(f.log.entries.contains(QStringLiteral("data")));

    QCOMPARE(f.client.ReceiveStr(), expected);
    // The call before took all 11 bytes, so nothing is left for this one.
    QCOMPARE(f.client.ReceiveStr(), QByteArray());
}

void TestTcpClientSocket::dataAvailableOnArrival()
{
    Loopback f(AddrDataAvailable);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    QVERIFY(f.ConnectPair());

    f.peer->write("alpha");
    // "alpha" must be read before "beta" is written, otherwise both could arrive together with a
    // single notice.
    QTRY_COMPARE_WITH_TIMEOUT(f.log.received, QByteArray("alpha"), 10000);
    f.peer->write("beta");
    QTRY_COMPARE_WITH_TIMEOUT(f.log.received, QByteArray("alphabeta"), 10000);

    // At least two and not exactly two, because a single write may arrive in several parts.
    QVERIFY(f.log.entries.count(QStringLiteral("data")) >= 2);
    QCOMPARE(Without(f.log.entries, QStringLiteral("data")), QStringList());
    QCOMPARE(f.client.ReceiveStr(), QByteArray());
    QCOMPARE(f.client.GetState(), State::Connected);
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

    Loopback f(AddrDataBeforeClose, readFirst);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    QVERIFY(f.ConnectPair());
    // Slots run in the order they were connected, so this one comes after the log's own handler.
    // The first notice is logged with its data left unread, and only later notices read.
    if (!readFirst)
        QObject::connect(&f.client, &TcpClientSocket::OnDataAvailable, &f.client, [&] { f.log.readOnData = true; });

    const QByteArray payload = Pattern(size);
    f.peer->write(payload);
    // Pushes the data out now, before the client's side has had a turn, so that it can find the
    // data and the close together.
    if (atOnce)
        QVERIFY(f.peer->waitForBytesWritten(10000));
    // Still sends what is waiting before it closes, which the 2 MB row depends on.
    f.peer->disconnectFromHost();

    QTRY_COMPARE_WITH_TIMEOUT(f.client.GetState(), State::Closed, 30000);
    QTest::qWait(100);
    QCOMPARE(f.log.received.size(), payload.size());
    QVERIFY(f.log.received == payload);
    QVERIFY(!f.log.entries.isEmpty());
    // The close must come last: after it the application would not expect more data.
    QCOMPARE(f.log.entries.last(), QStringLiteral("closed:0"));
    QCOMPARE(Without(f.log.entries, QStringLiteral("data")), QStringList{QStringLiteral("closed:0")});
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

    Loopback f(AddrPeerClose);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    QVERIFY(f.ConnectPair());

    if (how == QLatin1String("disconnect")) {
        f.peer->disconnectFromHost();
    } else if (how == QLatin1String("close")) {
        f.peer->close();
    } else if (how == QLatin1String("abort")) {
        f.peer->abort();
    } else {
        // Lingering switched on with 0 seconds makes the close send a reset and not an orderly
        // end. The client has to report even that as "closed:0".
        const linger hard{1, 0};
        QCOMPARE(::setsockopt(int(f.peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        f.peer->abort();
    }

    QTRY_COMPARE_WITH_TIMEOUT(f.log.entries.size(), 1, 10000);
    QCOMPARE(f.log.entries.first(), QStringLiteral("closed:0"));
    QCOMPARE(f.client.GetState(), State::Closed);
    // A reset can show up both as an error and as a disconnect; this wait would let a second event
    // for the same close appear.
    QTest::qWait(200);
    QCOMPARE(f.log.entries, QStringList{QStringLiteral("closed:0")});

    f.client.Close();
    QCOMPARE(f.log.entries, QStringList{QStringLiteral("closed:0")});
}

void TestTcpClientSocket::close_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QStringList>("expected");

    const QStringList once{QStringLiteral("closed:0")};
    QTest::newRow("connected") << "connected" << once;
    QTest::newRow("connecting") << "connecting" << once;
    // Close() comes before the refusal is reported, so the result is "closed:0" with neither 10061
    // nor a connect event.
    QTest::newRow("connecting to a refused port") << "refused" << once;
    QTest::newRow("never opened") << "never" << QStringList();
}

void TestTcpClientSocket::close()
{
    QFETCH(QString, situation);
    QFETCH(QStringList, expected);

    Loopback f(AddrClose);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    f.client.SetAddr(f.server.Addr());
    if (situation == QLatin1String("connected")) {
        QVERIFY(f.ConnectPair());
    } else if (situation == QLatin1String("connecting")) {
        f.client.SetPort(f.server.Port());
        f.client.Connect();
        QCOMPARE(f.client.GetState(), State::Connecting);
    } else if (situation == QLatin1String("refused")) {
        const QString refused = UnusedPort(AddrClose);
        QVERIFY(!refused.isEmpty());
        f.client.SetPort(refused);
        f.client.Connect();
        QCOMPARE(f.client.GetState(), State::Connecting);
    }

    f.client.Close();
    // Checked right after the call: the state changes inside Close(), even for a connect that is
    // still under way.
    QCOMPARE(f.client.GetState(), State::Closed);
    QTest::qWait(200);
    QCOMPARE(f.log.entries, expected);

    // Closing a closed socket does nothing.
    f.client.Close();
    QTest::qWait(100);
    QCOMPARE(f.log.entries, expected);
    QCOMPARE(f.client.GetState(), State::Closed);

    // The f.server's end of a connection closed early (if the connect got that
    // far) is closed as well.
    if (situation == QLatin1String("connecting"))
        f.peer = f.server.Accept();
    // Still null for the rows that made no connection, and also if the early close kept the
    // connect from reaching the server.
    if (f.peer != nullptr)
        QTRY_COMPARE_WITH_TIMEOUT(f.peer->state(), QAbstractSocket::UnconnectedState, 10000);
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

    // The log leaves the data alone, so the handler below can show that it is still readable after
    // CloseDelayed().
    Loopback f(AddrCloseDelayed, false);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    QVERIFY(f.ConnectPair());

    if (fromHandler) {
        QByteArray readAfterwards;
        bool openAfterwards = false;
        QObject::connect(&f.client, &TcpClientSocket::OnDataAvailable, &f.client, [&] {
            f.client.CloseDelayed();
            // Inside the handler the socket must stay open after CloseDelayed(), so that the
            // handler can still read what it was called for.
            openAfterwards = f.client.GetState() == State::Connected;
            readAfterwards += f.client.ReceiveStr();
        });
        f.peer->write("last words");
        QTRY_COMPARE_WITH_TIMEOUT(f.client.GetState(), State::Closed, 10000);
        QVERIFY(openAfterwards);
        QCOMPARE(readAfterwards, QByteArray("last words"));
        // The log was connected before the handler above, so its "data" entry comes before
        // anything CloseDelayed() leads to.
        QCOMPARE(f.log.entries.first(), QStringLiteral("data"));
    } else {
        f.client.CloseDelayed();
        // No event loop has run since the call, so the close must still be outstanding and nothing
        // may be logged.
        QCOMPARE(f.client.GetState(), State::Connected);
        QVERIFY(f.log.entries.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(f.client.GetState(), State::Closed, 10000);
    }

    QTest::qWait(100);
    // The close is raised once, and no data notice follows it.
    QCOMPARE(f.log.entries.count(QStringLiteral("closed:0")), 1);
    QCOMPARE(f.log.entries.last(), QStringLiteral("closed:0"));
    QTRY_COMPARE_WITH_TIMEOUT(f.peer->state(), QAbstractSocket::UnconnectedState, 10000);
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

    Loopback f(AddrNested, false);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    QVERIFY(f.ConnectPair());

    int depth = 0;
    int maxDepth = 0;
    bool asked = false;
    QByteArray got;
    // "first" enters at depth 1, is read and makes the peer write "second". While the loop below
    // runs events, the nested call enters at depth 2, adds "second" and returns, because asked is
    // already set. The outer loop then sees the end of the data and leaves.
    QObject::connect(&f.client, &TcpClientSocket::OnDataAvailable, &f.client, [&] {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        got += f.client.ReceiveStr();
        if (!asked) {
            // Set before waiting, otherwise the nested call would write and wait as well.
            asked = true;
            f.peer->write("second");
            // Ends the wait if no nested notice comes, so the test fails at its checks and does
            // not hang.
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

    f.peer->write("first");
    // Waits for the outermost handler to return, not just for the data, since the handler uses
    // locals of this function. The limit is longer than the 10 seconds the handler itself may
    // wait.
    QTRY_VERIFY_WITH_TIMEOUT(asked && depth == 0, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(got, QByteArray("firstsecond"), 10000);
    // Exactly 2: a depth of 1 would mean that the data came without a nested notice.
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

    Loopback f(AddrFlush);
    QVERIFY2(f.server.Listen(), qPrintable(f.server.ListenError()));
    if (situation == QLatin1String("closed")) {
        // On a socket that was never connected, Flush() returns without raising an event or an
        // error.
        f.client.Flush();
        QCOMPARE(f.client.GetState(), State::Closed);
        QVERIFY(f.log.entries.isEmpty());
        return;
    }

    QVERIFY(f.ConnectPair());
    PeerReader reader(f.peer);

    if (situation == QLatin1String("idle")) {
        f.client.Flush();
        QCOMPARE(f.client.GetState(), State::Connected);
        QVERIFY(f.log.entries.isEmpty());
    } else if (situation == QLatin1String("reading")) {
        // 8 MB is more than the send buffer takes, so data is still pending when Flush() begins.
        // The peer lives in this thread and can read only because Flush() lets events run.
        const QByteArray payload = Pattern(8 * 1024 * 1024);
        QCOMPARE(f.client.SendStr(payload), payload.size());
        f.client.Flush();
        // Nothing is left to send: OnDataSent has come.
        QCOMPARE(f.log.entries, QStringList{QStringLiteral("sent")});
        QCOMPARE(f.client.GetState(), State::Connected);
        // Sent means handed to the system, not yet read by the peer, so the test still has to wait
        // for the rest to arrive.
        QTRY_COMPARE_WITH_TIMEOUT(reader.data.size(), payload.size(), 30000);
        QVERIFY(reader.data == payload);
    } else if (situation == QLatin1String("stalled")) {
        f.peer->setReadBufferSize(1024);
        reader.reading = false;
        QCOMPARE(f.client.SendStr(Pattern(HugeSize)), HugeSize);
        f.client.Flush();  // gives up after TcpClientSocket::FlushTimeoutMs
        // Giving up leaves the connection open and the data unsent, so no "sent" may be reported.
        QCOMPARE(f.client.GetState(), State::Connected);
        QVERIFY(!f.log.entries.contains(QStringLiteral("sent")));
    } else {
        // Stalls the peer as in the case above, so that Flush() is still waiting when the
        // connection drops.
        f.peer->setReadBufferSize(1024);
        reader.reading = false;
        QCOMPARE(f.client.SendStr(Pattern(HugeSize)), HugeSize);
        // Closing with unread data resets the connection.
        QTimer::singleShot(200, f.peer, [peer = f.peer] { peer->abort(); });
        f.client.Flush();
        // Compared without a wait: Flush() must have noticed the drop and returned with the socket
        // already closed. This works because the timer above fires during its wait.
        QCOMPARE(f.client.GetState(), State::Closed);
        QVERIFY(!f.log.entries.contains(QStringLiteral("sent")));
        QCOMPARE(f.log.entries.count(QStringLiteral("closed:0")), 1);
    }
}

// A handler may destroy the socket when a connect fails; nothing more is
// raised from the destroyed socket.
void TestTcpClientSocket::deleteInFailedConnectHandler()
{
    const QString port = UnusedPort(AddrDeleteInHandler);
    QVERIFY(!port.isEmpty());
    // Becomes null when the socket is destroyed, which is what the wait below looks for.
    QPointer<TcpClientSocket> client = new TcpClientSocket;
    QStringList entries;
    // connectRefused() shows that a close event normally follows the failed connect. This handler
    // would record it if it were still raised after the delete.
    QObject::connect(client, &TcpClientSocket::OnSessionClosed, client, [&] { entries << QStringLiteral("closed"); });
    QObject::connect(client, &TcpClientSocket::OnSessionConnected, client, [&](QObject*, int error) {
        entries << QStringLiteral("connected:%1").arg(error);
        // Destroys the socket while it is raising this very event, so the code behind the emit
        // must not touch the object again.
        delete client.data();
    });
    client->SetAddr(QString::fromLatin1(AddrDeleteInHandler));
    client->SetPort(port);
    client->Connect();

    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), 10000);
    // Gives calls still queued for the destroyed socket a chance to run before the log is
    // compared.
    QTest::qWait(100);
    QCOMPARE(entries, QStringList{QStringLiteral("connected:10061")});
}

QTEST_GUILESS_MAIN(TestTcpClientSocket)
#include "tst_tcp_client_socket.moc"
