// The UDP socket that discovery stands on, on loopback addresses of this
// process's own block. Nothing here broadcasts: the broadcast permission is
// checked on a socket that sends nothing.

#include "platform/UdpSocket.h"
#include "platform/WinsockError.h"
#include "testing/LoopbackAddresses.h"
#include "testing/Settle.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include <functional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using platform::ESocketException;
using platform::UdpSocket;

namespace {

// Runs platform::UdpSocket against real sockets and checks its states, error numbers, broadcast
// permission, sending, receiving and read notices. The far end is a plain POSIX socket or a
// QUdpSocket, so UdpSocket is not judged by its own behaviour. A test sets address and port as
// text, opens the socket with Listen or Connect, then compares the state, the signals or the bytes
// that arrive. Failures surface as exceptions, which RaisedError turns into numbers that can be
// compared. Read notices come through the event loop, so those tests wait with a time limit
// instead of checking at once.
constexpr quint16 kPort = 6461;

// Runs call, which must raise ESocketException; returns its error number (0 when nothing was raised).
int RaisedError(const std::function<void()>& call, QString* text = nullptr, QString* function = nullptr)
{
    // Another exception type is not caught here and fails the calling test. When nothing is
    // raised, text and function keep whatever the caller put in them.
    try {
        call();
    } catch (const ESocketException& e) {
        if (text != nullptr)
            *text = e.Text();
        if (function != nullptr)
            *function = e.Function();
        return e.ErrorCode();
    }
    return 0;
}

// A plain socket bound to address:port, optionally with SO_REUSEADDR; -1 when the bind fails.
int BindPlain(const QHostAddress& address, quint16 port, bool reuse)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The option has to be set before bind, because bind is where the kernel decides whether the
    // port may be shared.
    if (reuse)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The kernel wants network byte order: port 6461 is 0x193D and must lie in memory as 19 3D.
    // toIPv4Address() returns host order, so the address needs the same conversion.
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address.toIPv4Address());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the returned descriptor and has to close it, or the port stays taken.
    return fd;
}

// Records state changes in the order they are emitted. Both lists grow together, so senders[i]
// belongs to changes[i].
struct StateLog {
    explicit StateLog(UdpSocket& socket)
    {
        // Socket and receiver are the same object in one thread, so the lambda runs directly
        // during the emit. A test can therefore compare the log right after Listen or Close,
        // without running the event loop.
        QObject::connect(&socket, &UdpSocket::OnChangeState, &socket,
                         [this](QObject* sender, UdpSocket::State from, UdpSocket::State to) {
                             senders << sender;
                             changes << qMakePair(from, to);
                         });
    }
    QList<QObject*> senders;
    QList<QPair<UdpSocket::State, UdpSocket::State>> changes;
};

// The settings come first because the setters raise once the socket is open.
void Listen(UdpSocket& socket, const QHostAddress& address, quint16 port = kPort)
{
    socket.SetAddr(address.toString());
    socket.SetPort(QString::number(port));
    socket.Listen();
}

void SendTo(const QHostAddress& address, const QByteArray& datagram, quint16 port = kPort)
{
    QUdpSocket sender;
    // A failed QCOMPARE returns from this helper and marks the test as failed, but the calling
    // test goes on to its next line.
    QCOMPARE(sender.writeDatagram(datagram, address, port), qint64(datagram.size()));
}

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row.
class TestUdpSocket : public QObject {
    Q_OBJECT

private slots:
    void listenReportsOpenAndClosed();
    void listenTakesNoAddressReuse();
    void listenOnTakenPortRaises();
    void badSettingsRaise_data();
    void badSettingsRaise();
    void settingsRefusedWhileOpen();
    void connectPermitsBroadcastOnlyToLimitedBroadcast();
    void sendStrSendsOneDatagram();
    void sendFailureRaises();
    void receiveFrom_data();
    void receiveFrom();
    void receiveFromWithNothingWaiting();
    void dataAvailableWaitsForARead();
    void closeFromInsideDataAvailable();
};

void TestUdpSocket::listenReportsOpenAndClosed()
{
    const QHostAddress address = testing::NextLoopbackAddress();
    UdpSocket socket;
    StateLog log(socket);
    QCOMPARE(socket.Proto(), QStringLiteral("udp"));
    QCOMPARE(socket.GetState(), UdpSocket::State::Closed);
    Listen(socket, address);
    QCOMPARE(socket.GetState(), UdpSocket::State::Listening);
    QCOMPARE(socket.BoundPort(), kPort);
    QVERIFY(!socket.BroadcastAllowed());
    socket.Close();
    // The second Close must do nothing: the log below allows one change to Closed, not two.
    socket.Close();
    QCOMPARE(socket.GetState(), UdpSocket::State::Closed);
    const QList<QPair<UdpSocket::State, UdpSocket::State>> expected{
        {UdpSocket::State::Closed, UdpSocket::State::Listening},
        {UdpSocket::State::Listening, UdpSocket::State::Closed},
    };
    QCOMPARE(log.changes, expected);
    QCOMPARE(log.senders, (QList<QObject*>{&socket, &socket}));
    // The port is free again.
    const int fd = BindPlain(address, kPort, false);
    // The plain socket asks for no reuse, so this bind would fail with -1 if Close had left the
    // port held.
    QVERIFY(fd >= 0);
    ::close(fd);
}

void TestUdpSocket::listenTakesNoAddressReuse()
{
    // A second socket asking for address reuse still cannot share the port.
    const QHostAddress address = testing::NextLoopbackAddress();
    UdpSocket socket;
    Listen(socket, address);
    // Linux lets two UDP sockets share an address and port when both set SO_REUSEADDR. This one
    // sets it, so the refusal proves that UdpSocket did not.
    const int fd = BindPlain(address, kPort, true);
    // Closed before the comparison, since a failing QCOMPARE returns at once and would leak the
    // descriptor.
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(fd, -1);
}

void TestUdpSocket::listenOnTakenPortRaises()
{
    const QHostAddress address = testing::NextLoopbackAddress();
    // Reuse is requested on this side so that a Listen which also requested it would succeed and
    // fail the test.
    const int taken = BindPlain(address, kPort, true);
    QVERIFY(taken >= 0);
    UdpSocket socket;
    StateLog log(socket);
    socket.SetAddr(address.toString());
    socket.SetPort(QString::number(kPort));
    QString text;
    QString function;
    // The error is expected as a Winsock number, 10048, although the sockets underneath are POSIX
    // ones. The text carries the message, that number and the name of the failing call.
    QCOMPARE(RaisedError([&] { socket.Listen(); }, &text, &function), int(platform::WSAEADDRINUSE));
    QCOMPARE(function, QStringLiteral("bind"));
    QCOMPARE(text, QStringLiteral("Address already in use (#10048 in bind)"));
    // A failed Listen must leave the state at Closed and emit no change, not even a brief one.
    QCOMPARE(socket.GetState(), UdpSocket::State::Closed);
    QVERIFY(log.changes.isEmpty());
    ::close(taken);
    // Nothing is left open: the same socket listens once the port is free.
    socket.Listen();
    QCOMPARE(socket.GetState(), UdpSocket::State::Listening);
}

void TestUdpSocket::badSettingsRaise_data()
{
    QTest::addColumn<QString>("proto");
    QTest::addColumn<QString>("addr");
    QTest::addColumn<QString>("port");
    // Chooses the call under test: true runs Listen, false runs Connect.
    QTest::addColumn<bool>("listen");
    QTest::addColumn<int>("error");
    const QString loopback = testing::NextLoopbackAddress().toString();
    QTest::newRow("tcp") << "tcp" << loopback << "6461" << true << 10043;
    QTest::newRow("port text") << "udp" << loopback << "64x" << true << int(platform::WSAEINVAL);
    // 65536 is one above the largest 16-bit port, so a conversion that simply truncated it would
    // yield port 0.
    QTest::newRow("port too big") << "udp" << loopback << "65536" << true << int(platform::WSAEINVAL);
    QTest::newRow("no address") << "udp"
                                << ""
                                << "6461" << true << int(platform::WSAEDESTADDRREQ);
    QTest::newRow("IPv6") << "udp"
                          << "::1"
                          << "6461" << true << int(platform::WSAEADDRNOTAVAIL);
    QTest::newRow("not local") << "udp"
                               << "192.0.2.1"
                               << "6461" << true << int(platform::WSAEADDRNOTAVAIL);
    QTest::newRow("connect to port 0") << "udp" << loopback << "0" << false << int(platform::WSAEADDRNOTAVAIL);
    QTest::newRow("connect nowhere") << "udp"
                                     << ""
                                     << "6462" << false << int(platform::WSAEDESTADDRREQ);
}

void TestUdpSocket::badSettingsRaise()
{
    QFETCH(QString, proto);
    QFETCH(QString, addr);
    QFETCH(QString, port);
    QFETCH(bool, listen);
    QFETCH(int, error);
    UdpSocket socket;
    socket.SetProto(proto);
    socket.SetAddr(addr);
    socket.SetPort(port);
    // The setters above run outside RaisedError, so they must accept bad values quietly; the error
    // is due when the socket is opened.
    QCOMPARE(RaisedError([&] { listen ? socket.Listen() : socket.Connect(); }), error);
    QCOMPARE(socket.GetState(), UdpSocket::State::Closed);
}

void TestUdpSocket::settingsRefusedWhileOpen()
{
    const QHostAddress address = testing::NextLoopbackAddress();
    UdpSocket socket;
    Listen(socket, address);
    QString function;
    QCOMPARE(RaisedError([&] { socket.SetPort(QStringLiteral("6463")); }, nullptr, &function),
             int(platform::WSAEISCONN));
    // For a refused setting the exception names the setter, not a system call as it does for bind.
    QCOMPARE(function, QStringLiteral("SetPort"));
    QCOMPARE(RaisedError([&] { socket.SetAddr(QStringLiteral("0.0.0.0")); }), int(platform::WSAEISCONN));
    // The protocol is "udp" already, so even a setting that would change nothing is refused while
    // open.
    QCOMPARE(RaisedError([&] { socket.SetProto(QStringLiteral("udp")); }), int(platform::WSAEISCONN));
    QCOMPARE(RaisedError([&] { socket.SetLocalPort(QStringLiteral("0")); }), int(platform::WSAEISCONN));
    QCOMPARE(RaisedError([&] { socket.Listen(); }), int(platform::WSAEISCONN));
    // The refused calls must not have stored their values: the port is still 6461, not 6463, and
    // the socket is still listening.
    QCOMPARE(socket.Port(), QStringLiteral("6461"));
    QCOMPARE(socket.Addr(), address.toString());
    QCOMPARE(socket.GetState(), UdpSocket::State::Listening);
}

void TestUdpSocket::connectPermitsBroadcastOnlyToLimitedBroadcast()
{
    // Connect sends nothing, so the broadcast destination is safe here.
    const QHostAddress local = testing::NextLoopbackAddress();
    UdpSocket socket;
    StateLog log(socket);
    socket.SetAddr(QStringLiteral("255.255.255.255"));
    socket.SetPort(QStringLiteral("6462"));
    socket.SetLocalAddr(local.toString());
    // Local port 0 lets the system pick a free one, which is why BoundPort is checked for being
    // nonzero and not for a fixed value.
    socket.SetLocalPort(QStringLiteral("0"));
    socket.Connect();
    QCOMPARE(socket.GetState(), UdpSocket::State::Connected);
    QVERIFY(socket.BroadcastAllowed());
    QVERIFY(socket.BoundPort() != 0);
    socket.Close();
    QVERIFY(!socket.BroadcastAllowed());

    // The same object is reopened towards an ordinary address. The permission must not carry over
    // from the broadcast destination before it.
    socket.SetAddr(testing::NextLoopbackAddress().toString());
    socket.Connect();
    QVERIFY(!socket.BroadcastAllowed());
    socket.Close();
    // Two Connect and two Close calls give four changes.
    QCOMPARE(log.changes.size(), 4);
    QCOMPARE(log.changes.first(), qMakePair(UdpSocket::State::Closed, UdpSocket::State::Connected));
}

void TestUdpSocket::sendStrSendsOneDatagram()
{
    const QHostAddress local = testing::NextLoopbackAddress();
    const QHostAddress remote = testing::NextLoopbackAddress();
    QUdpSocket receiver;
    // Bound before the send, so that the datagram is queued here even though nobody is reading
    // yet.
    QVERIFY(receiver.bind(remote, 6462));
    UdpSocket socket;
    socket.SetAddr(remote.toString());
    socket.SetPort(QStringLiteral("6462"));
    // Fixes the source address, which the receiver compares below.
    socket.SetLocalAddr(local.toString());
    socket.Connect();
    QCOMPARE(socket.SendStr(QByteArrayLiteral("ENQ")), 3);
    QVERIFY(QTest::qWaitFor([&] { return receiver.hasPendingDatagrams(); }, 2000));
    const QNetworkDatagram datagram = receiver.receiveDatagram();
    QCOMPARE(datagram.data(), QByteArrayLiteral("ENQ"));
    QCOMPARE(datagram.senderAddress(), local);
    QCOMPARE(datagram.senderPort(), int(socket.BoundPort()));
    // Leaves time for a stray second datagram to arrive before its absence is checked.
    SettleFor(50);
    QVERIFY(!receiver.hasPendingDatagrams());
}

void TestUdpSocket::sendFailureRaises()
{
    UdpSocket socket;
    QString function;
    // The socket was not opened, so sending raises "not connected" instead of returning a count.
    QCOMPARE(RaisedError([&] { socket.SendStr("ENQ"); }, nullptr, &function), int(platform::WSAENOTCONN));
    QCOMPARE(function, QStringLiteral("send"));
    socket.SetAddr(testing::NextLoopbackAddress().toString());
    socket.SetPort(QStringLiteral("6462"));
    socket.SetLocalAddr(testing::NextLoopbackAddress().toString());
    socket.Connect();
    // Larger than any UDP datagram.
    QCOMPARE(RaisedError([&] { socket.SendStr(QByteArray(70000, 'x')); }), 10040);
    // 70000 bytes exceed the 65507 that fit in a UDP datagram over IPv4. The failed send must not
    // close the socket.
    QCOMPARE(socket.GetState(), UdpSocket::State::Connected);
}

void TestUdpSocket::receiveFrom_data()
{
    QTest::addColumn<int>("datagramSize");
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<int>("result");
    // An empty datagram yields 0, which a caller can tell apart from the -1 for a datagram that
    // does not fit.
    QTest::newRow("empty") << 0 << 1024 << 0;
    QTest::newRow("one byte") << 1 << 1024 << 1;
    QTest::newRow("fills the buffer") << 1024 << 1024 << 1024;
    // 1025 bytes into a 1024-byte buffer give -1, not a shortened 1024.
    QTest::newRow("one byte too long") << 1025 << 1024 << -1;
    QTest::newRow("much too long") << 4000 << 1024 << -1;
}

void TestUdpSocket::receiveFrom()
{
    QFETCH(int, datagramSize);
    QFETCH(int, bufferSize);
    QFETCH(int, result);
    const QHostAddress address = testing::NextLoopbackAddress();
    const QHostAddress sender = testing::NextLoopbackAddress();
    UdpSocket socket;
    Listen(socket, address);
    QByteArray datagram(datagramSize, Qt::Uninitialized);
    // The bytes run 1, 8, 15 and so on. As 7 is odd, the pattern repeats only after 256 bytes, so
    // shifted or missing data shows up.
    for (int i = 0; i < datagramSize; ++i)
        datagram[i] = char(i * 7 + 1);
    QUdpSocket out;
    QVERIFY(out.bind(sender, 0));
    QCOMPARE(out.writeDatagram(datagram, address, kPort), qint64(datagramSize));
    // Sent before the first read, so it waits behind the datagram under test and shows whether
    // that one was consumed.
    QCOMPARE(out.writeDatagram("next", address, kPort), qint64(4));
    SettleFor(30);

    QByteArray buffer(bufferSize, '\0');
    QHostAddress from;
    QCOMPARE(socket.ReceiveFrom(buffer.data(), bufferSize, from), result);
    if (result >= 0) {
        QCOMPARE(buffer.left(result), datagram);
        QCOMPARE(from, sender);
    }
    // The datagram is used up either way; the next one follows.
    from.clear();
    // from was cleared so that the check below cannot pass on the address left by the first read.
    QCOMPARE(socket.ReceiveFrom(buffer.data(), bufferSize, from), 4);
    QCOMPARE(buffer.left(4), QByteArrayLiteral("next"));
    QCOMPARE(from, sender);
}

void TestUdpSocket::receiveFromWithNothingWaiting()
{
    UdpSocket socket;
    char buffer[16];
    QHostAddress from;
    // A closed socket and an open one with an empty queue both give -1, without blocking or
    // raising.
    QCOMPARE(socket.ReceiveFrom(buffer, sizeof buffer, from), -1);
    Listen(socket, testing::NextLoopbackAddress());
    QCOMPARE(socket.ReceiveFrom(buffer, sizeof buffer, from), -1);
}

void TestUdpSocket::dataAvailableWaitsForARead()
{
    const QHostAddress address = testing::NextLoopbackAddress();
    UdpSocket socket;
    Listen(socket, address);
    int notices = 0;
    bool read = false;
    QList<QObject*> senders;
    // Counts notices and, while read is false, leaves the datagram waiting. That stands for a
    // handler that ignores its notice.
    connect(&socket, &UdpSocket::OnDataAvailable, this, [&](QObject* sender, int error) {
        ++notices;
        senders << sender;
        QCOMPARE(error, 0);
        if (read) {
            char buffer[64];
            QHostAddress from;
            socket.ReceiveFrom(buffer, sizeof buffer, from);
        }
    });
    SendTo(address, "one");
    QVERIFY(QTest::qWaitFor([&] { return notices == 1; }, 2000));
    // The handler read nothing: no further notice spins the loop.
    SettleFor(100);
    QCOMPARE(notices, 1);
    // A read brings the notices back; each datagram then gets its own.
    read = true;
    char buffer[64];
    QHostAddress from;
    // This read takes place outside the handler and must be enough to enable notices again. It
    // returns 3, the length of "one".
    QCOMPARE(socket.ReceiveFrom(buffer, sizeof buffer, from), 3);
    SendTo(address, "two");
    SendTo(address, "three");
    // The total is one notice for "one" plus one each for "two" and "three", whose handler calls
    // now read.
    QVERIFY(QTest::qWaitFor([&] { return notices == 3; }, 2000));
    SettleFor(50);
    QCOMPARE(notices, 3);
    QCOMPARE(senders, (QList<QObject*>{&socket, &socket, &socket}));
}

void TestUdpSocket::closeFromInsideDataAvailable()
{
    const QHostAddress address = testing::NextLoopbackAddress();
    UdpSocket socket;
    Listen(socket, address);
    int notices = 0;
    // The handler closes the socket while it is still emitting, without reading "one". That
    // datagram goes away with the old socket, so it cannot raise a second notice after the
    // reopening.
    connect(&socket, &UdpSocket::OnDataAvailable, this, [&] {
        ++notices;
        socket.Close();
        // Reopened at once, as a new discovery pass does.
        socket.Listen();
    });
    SendTo(address, "one");
    QVERIFY(QTest::qWaitFor([&] { return notices == 1; }, 2000));
    SendTo(address, "two");
    // The second notice proves that the reopened socket watches for data again. Listen was called
    // without new settings, so address and port must survive Close.
    QVERIFY(QTest::qWaitFor([&] { return notices == 2; }, 2000));
    QCOMPARE(socket.GetState(), UdpSocket::State::Listening);
}

// Supplies main() with an application object, which the event loop waits rely on. The moc include
// after it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestUdpSocket)
#include "test_udp_socket.moc"
