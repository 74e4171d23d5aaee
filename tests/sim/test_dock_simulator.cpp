// Self-test of the simulated dock, driven by plain sockets on loopback addresses of its own.

#include "testing/BlockClient.h"
#include "testing/LoopbackAddresses.h"

#include "sim/DockHost.h"
#include "sim/DockProtocol.h"
#include "sim/DockSimulator.h"
#include "sim/Reply.h"
#include "sim/SimulatedKv5Dock.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <memory>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using sim::Channel;
using sim::DockSimulator;
using sim::PortMode;
using sim::Reply;

// QtTest carries a data column's value through Qt's meta-type system, so a type used with
// addColumn() and QFETCH has to be registered there. The macro specialises a Qt template and
// therefore stands at global scope, ahead of the first use of the type in a test.
Q_DECLARE_METATYPE(sim::Reply)

namespace {

// A bare POSIX client, read by hand, so the way the peer ended the connection (FIN or
// RST) can be told apart; QTcpSocket reports both as "remote host closed".
class RawClient {
public:
    // Open means no end has been seen yet, Closed an orderly end (recv() returned 0, the peer's
    // FIN), Reset an ECONNRESET, and Failed some other socket error.
    enum class End { Open, Closed, Reset, Failed };

    // Connects with a blocking call and records the outcome instead of failing, so a test can also
    // assert that a port turns connections away. An invalid descriptor makes connect() fail too
    // and leaves isConnected() false.
    RawClient(const QHostAddress& address, quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // toIPv4Address() returns the address in host byte order, and the socket structure wants
        // network order.
        a.sin_addr.s_addr = htonl(address.toIPv4Address());
        // The kernel completes the handshake on its own, no event loop needed.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // The object owns its descriptor, so a RawClient made as a temporary inside QVERIFY ends its
    // connection as soon as that statement is done.
    ~RawClient() { ::close(m_fd); }

    bool isConnected() const { return m_connected; }

    // Consumes any pending data, then reports how the stream stands. Once the stream has
    // ended the answer sticks (the kernel reports a reset only once).
    End end()
    {
        char buffer[4096];
        // Keeps reading until the socket is drained or has ended. Data that precedes a FIN is
        // therefore stored in m_data before the state turns to Closed, and a later call skips the
        // loop once m_end has left Open.
        while (m_end == End::Open) {
            // MSG_DONTWAIT keeps the call from blocking. The simulator runs in the event loop of
            // this same thread, so a blocking read would wait for bytes that the simulator never
            // gets a turn to send.
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                m_data.append(buffer, n);
            else if (n == 0)
                m_end = End::Closed;
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            else
                m_end = errno == ECONNRESET ? End::Reset : End::Failed;
        }
        return m_end;
    }

    // Does not touch the socket: it returns what earlier end() calls have taken in, so end() has
    // to be called before new bytes show up here.
    QByteArray data() const { return m_data; }

    // True only if the kernel took the whole block in one go. MSG_NOSIGNAL turns a write to a
    // connection the peer has ended into an error return, where a SIGPIPE would otherwise kill the
    // test process.
    bool send(const QByteArray& bytes)
    {
        return ::send(m_fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    // Moves away from Open once and never back, which is what makes the answer of end() stick.
    End m_end = End::Open;
    QByteArray m_data;
};

}  // namespace

// These come after the first unnamed namespace because the macro needs the complete type and has
// to be used at global scope.
Q_DECLARE_METATYPE(RawClient::End)
Q_DECLARE_METATYPE(sim::DockProtocol::LinkEnd)

namespace {

// Builds test data whose bytes depend on their position. The term i * 7 alone repeats after 256
// bytes; i / 251 adds one more for each 251 bytes passed and breaks that up. Byte 0 is 0, while
// byte 256 is (1792 + 1) & 0xff = 1, so data displaced by 256 bytes does not compare equal.
QByteArray pattern(int size)
{
    // Leaving the bytes uninitialised is fine because the loop writes each of them.
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

// Builds a 20-byte display command: the code, one line character and 16 characters of text. The
// array reference of length 17 (16 characters and the terminator) makes the compiler reject a
// literal of another length, so a test cannot send a short command by mistake.
QByteArray lcd(char line, const char (&text)[17])
{
    // The explicit 16 leaves the literal's terminating zero out of the command.
    return QByteArrayLiteral("LCD") + line + QByteArray(text, 16);
}

}  // namespace

// Runs the simulator and its clients in one thread. A typical test scripts the simulator, starts
// it on the row's address, connects a client and then waits with the QTRY macros, which keep the
// event loop turning so both sides make progress. A plain QCOMPARE is used where the state must
// already hold at that point. BlockClient shows what a Qt host gets and in which reads; RawClient
// shows how the connection ended.
class TestDockSimulator : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and again for each data row, so scripted
    // replies, records and port modes do not carry over from one row to the next.
    void init();
    void cleanup();

    // A slot ending in _data fills the table for the slot of the same name, which then runs once
    // per row. Both names have to change together, or QtTest no longer pairs them.
    void parsesCommandsAcrossReads_data();
    void parsesCommandsAcrossReads();
    void partialCommandIsDroppedWithItsConnection();

    void scriptedReplies_data();
    void scriptedReplies();
    void oneShotRepliesComeFirstAndInOrder();

    void replyBlockBoundaries_data();
    void replyBlockBoundaries();
    void sentBlockBoundaries_data();
    void sentBlockBoundaries();

    void refusedPort_data();
    void refusedPort();
    void unansweredPortKeepsHostConnecting_data();
    void unansweredPortKeepsHostConnecting();

    void connectionEndsOnAccept_data();
    void connectionEndsOnAccept();
    void connectionEndsOnRequest_data();
    void connectionEndsOnRequest();
    void gracefulCloseDeliversPendingBytes();
    void dropAfterBytes_data();
    void dropAfterBytes();

    void linkEndsRightAfterTheAck_data();
    void linkEndsRightAfterTheAck();
    void programDockRestartsAtOnce();

    void recordsDataAcrossConnections();
    void newerConnectionReplacesCurrent();
    void pausedReadingStallsHost();
    void readingStopsAfterBytes_data();
    void readingStopsAfterBytes();

    void startFailsWhenPortTaken();

private:
    QHostAddress m_address;
    // Owned here but left unstarted by init(), so a test can still set modes, limits and replies
    // before the ports open.
    std::unique_ptr<DockSimulator> m_sim;
};

void TestDockSimulator::init()
{
    // The ports are fixed numbers, so it is the address that keeps one run of a test apart from
    // another.
    m_address = testing::NextLoopbackAddress();
    m_sim = std::make_unique<DockSimulator>();
}

void TestDockSimulator::cleanup()
{
    // Destroys the simulator after each row, not when init() replaces it, so its sockets are gone
    // before the next row begins. The clients are locals of the test function and have ended by
    // then.
    m_sim.reset();
}

// --- Command parsing -------------------------------------------------------------------

void TestDockSimulator::parsesCommandsAcrossReads_data()
{
    // Each entry of "writes" goes out as one block, and "expected" lists the complete commands,
    // payload included, that must come out whatever the block borders were.
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QList<QByteArray>>("expected");

    // 3 + 504 = 507 bytes, the longest command in this table.
    const QByteArray wee = QByteArrayLiteral("WEE") + pattern(504);
    // The length is given because the zero byte would otherwise end the string after "STC". The
    // payload is 7 bytes, and the letters "NAK" in it must not be mistaken for a code.
    const QByteArray stc = QByteArray("STC\x00NAK\xff\x01\x02", 10);  // binary payload
    // 10 bytes of clock command and 3 of "PGR" give 13 writes of one byte, so the parser has to
    // keep its state across each possible border.
    QList<QByteArray> bytewise;
    for (char c : stc + "PGR")
        bytewise.append(QByteArray(1, c));

    QTest::newRow("one per write") << QList<QByteArray>{"ADC", "TEM"} << QList<QByteArray>{"ADC", "TEM"};
    // 12 bytes in one write hold four commands of three bytes, so the parser has to go on after
    // the first.
    QTest::newRow("coalesced") << QList<QByteArray>{"ADCTEMGFDREE"} << QList<QByteArray>{"ADC", "TEM", "GFD", "REE"};
    QTest::newRow("payload-free codes") << QList<QByteArray>{"LDKPGRLKRERSRST"}
                                        << QList<QByteArray>{"LDK", "PGR", "LKR", "ERS", "RST"};
    // 20 + 4 bytes in one write: the second command is found only if the parser takes exactly 17
    // payload bytes for "LCD" and one for "RLC".
    QTest::newRow("lcd and rlc coalesced") << QList<QByteArray>{lcd('1', "Hello, dock 0123") + "RLC1"}
                                           << QList<QByteArray>{lcd('1', "Hello, dock 0123"), "RLC1"};
    // The code itself is cut after two letters, so the payload length cannot be known until the
    // second write arrives.
    QTest::newRow("code split") << QList<QByteArray>{"LC", "D2abcdefghijklmnop", "ADC"}
                                << QList<QByteArray>{lcd('2', "abcdefghijklmnop"), "ADC"};
    // The first write holds 200 of the 507 bytes. The second brings the missing 307 and a further
    // command behind them.
    QTest::newRow("payload split") << QList<QByteArray>{wee.left(200), wee.mid(200) + "ERS"}
                                   << QList<QByteArray>{wee, "ERS"};
    QTest::newRow("byte by byte") << bytewise << QList<QByteArray>{stc, "PGR"};
    // An unknown code counts as a command of three bytes without payload. The parser stays in step
    // that way and still recognises the "ADC" after it.
    QTest::newRow("unknown code") << QList<QByteArray>{"XYZADC"} << QList<QByteArray>{"XYZ", "ADC"};
}

void TestDockSimulator::parsesCommandsAcrossReads()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QList<QByteArray>, expected);
    // A plain "ACK" for each, so the replies show one per command; what the dock model
    // answers is tested on its own.
    for (const QByteArray& command : expected)
        m_sim->setReply(command.left(3), Reply::ack());
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));
    QSignalSpy commandSpy(m_sim.get(), &DockSimulator::commandReceived);

    BlockClient host;
    host.connectTo(m_address, sim::kControlPort);
    // Waits for the simulator's side of the connection. The host can see itself connected earlier,
    // as the kernel finishes the handshake before the simulator accepts.
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(Channel::Control), kWaitMs);

    QByteArray sent;
    // The received record grows over the whole test, so the running total in "sent" is what its
    // size is held against after each write.
    for (const QByteArray& chunk : writes) {
        host.send(chunk);
        sent += chunk;
        // Each write is taken in before the next one goes out: one read per write.
        QTRY_COMPARE_WITH_TIMEOUT(m_sim->received(Channel::Control).size(), sent.size(), kWaitMs);
    }

    QCOMPARE(m_sim->received(Channel::Control), sent);
    QCOMPARE(m_sim->commands(), expected);
    // The signal has to fire once per command, also when one read brings several or when several
    // reads make up one.
    QCOMPARE(commandSpy.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(commandSpy.at(i).at(0).toByteArray(), expected.at(i));
    // The number of replies is checked by length: for the "coalesced" row four commands must give
    // "ACK" four times, 12 bytes.
    QTRY_COMPARE_WITH_TIMEOUT(host.all(), QByteArrayLiteral("ACK").repeated(expected.size()), kWaitMs);
}

void TestDockSimulator::partialCommandIsDroppedWithItsConnection()
{
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));
    {
        BlockClient first;
        first.connectTo(m_address, sim::kControlPort);
        QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(Channel::Control), kWaitMs);
        // "ADC" is complete, while "WE" is the start of a longer command and stays pending in the
        // parser.
        first.send("ADCWE");
        // All five bytes have to be taken in before the disconnect, or the test could pass without
        // the parser ever holding the stale "WE".
        QTRY_COMPARE_WITH_TIMEOUT(m_sim->received(Channel::Control).size(), 5, kWaitMs);
        first.socket.disconnectFromHost();
        // Waiting until the simulator has noticed the end makes the next client a connection after
        // a disconnect, not one that replaces a live one.
        QTRY_VERIFY_WITH_TIMEOUT(!m_sim->isConnected(Channel::Control), kWaitMs);
    }

    // Glued to the stale "WE" this would read as "WET" + a pending "EM".
    BlockClient second;
    second.connectTo(m_address, sim::kControlPort);
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(Channel::Control), kWaitMs);
    second.send("TEM");
    // Nothing is scripted here, so the dock model answers: the "ACK" and then, as a message of its
    // own, the event "EVTD1".
    QTRY_COMPARE_WITH_TIMEOUT(second.all(), QByteArray("ACKEVTD1"), kWaitMs);
    // The command record spans both connections, and the dropped "WE" leaves no trace in it.
    QCOMPARE(m_sim->commands(), (QList<QByteArray>{"ADC", "TEM"}));
    QCOMPARE(m_sim->connectionCount(Channel::Control), 2);
}

// --- Replies ---------------------------------------------------------------------------

void TestDockSimulator::scriptedReplies_data()
{
    // "code" is the three-letter key the reply is filed under; "command" is what the host sends,
    // payload included. "expected" leaves out the "ACK" of the clock command that the test sends
    // behind it.
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray event = sim::DockProtocol::eventMessage('7', QByteArray(1, '\x01'));

    // The reply is filed under "GFD" but "LCD" is sent, so the script does not apply and the
    // model's own "ACK" is expected.
    QTest::newRow("unscripted") << QByteArray("GFD") << Reply::ack() << lcd('0', "not scripted    ")
                                << QByteArray("ACK");
    QTest::newRow("ack payload") << QByteArray("TEM") << Reply::ack(QByteArray("\x01\x2c", 2)) << QByteArray("TEM")
                                 << QByteArray("ACK\x01\x2c", 5);
    QTest::newRow("nak") << QByteArray("ERS") << Reply::nak() << QByteArray("ERS") << QByteArray("NAK");
    // The key is the bare code, yet it has to match a command that carries 17 more bytes.
    QTest::newRow("nak keyed by code") << QByteArray("LCD") << Reply::nak() << lcd('3', "0123456789abcdef")
                                       << QByteArray("NAK");
    // Nothing at all is expected for the command itself, so the first bytes the host sees must be
    // the "ACK" of the clock command after it.
    QTest::newRow("silent") << QByteArray("PGR") << Reply::silent() << QByteArray("PGR") << QByteArray();
    QTest::newRow("event prefix") << QByteArray("GFD") << Reply::ack("\x14\x03\x07").withPrefix(event)
                                  << QByteArray("GFD") << event + "ACK\x14\x03\x07";
    // Silent suppresses the acknowledgement but not the prefix, which makes this a way to send
    // arbitrary bytes in place of a reply.
    QTest::newRow("raw bytes") << QByteArray("RLC") << Reply::silent().withPrefix("XYZ") << QByteArray("RLC0")
                               << QByteArray("XYZ");
    // The clock command's "ACK" is due at once but has to wait behind the reply held back for 150
    // ms: the host must read "ACK\x19ACK", not "ACKACK\x19".
    QTest::newRow("delayed keeps order") << QByteArray("TEM") << Reply::ack("\x19").delayedBy(150) << QByteArray("TEM")
                                         << QByteArray("ACK\x19");
    // Replacing the reply also keeps the model from handling the command. "TEM" therefore gets a
    // bare "ACK", without the "EVTD1" seen when it is unscripted.
    QTest::newRow("scripted command not acted on")
        << QByteArray("TEM") << Reply::ack() << QByteArray("TEM") << QByteArray("ACK");
}

void TestDockSimulator::scriptedReplies()
{
    QFETCH(QByteArray, code);
    QFETCH(Reply, reply);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, expected);
    m_sim->setReply(code, reply);
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));

    BlockClient host;
    host.connectTo(m_address, sim::kControlPort);
    QTRY_VERIFY_WITH_TIMEOUT(host.isConnected(), kWaitMs);
    // A clock setting (unscripted, plain "ACK") behind it: its "ACK" must come right
    // after the scripted reply.
    const QByteArray stc("STC\x26\x04\x05\x0d\x0c\x00\x1a", 10);
    // Both commands go out in one block, so the second is already waiting while the reply to the
    // first may still be delayed.
    host.send(command + stc);

    QTRY_COMPARE_WITH_TIMEOUT(host.all(), expected + "ACK", kWaitMs);
    QCOMPARE(m_sim->commands(), (QList<QByteArray>{command, stc}));
    // Nothing follows later (a "TEM" the model answered would report its e-mail).
    QTest::qWait(3 * sim::SimulatedKv5Dock::kEmailReportDelayMs);
    // QTRY stops at the first match and would miss bytes that arrive afterwards; comparing once
    // more after the wait catches them.
    QCOMPARE(host.all(), expected + "ACK");
}

void TestDockSimulator::oneShotRepliesComeFirstAndInOrder()
{
    m_sim->setReply("TEM", Reply::ack("\x01"));
    // The two one-shot replies are queued after the standing one and still go first, in the order
    // they were added. The four commands therefore get NAK, ACK 02, ACK 01 and ACK 01.
    m_sim->setReplyOnce("TEM", Reply::nak());
    m_sim->setReplyOnce("TEM", Reply::ack("\x02"));
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));

    BlockClient host;
    host.connectTo(m_address, sim::kControlPort);
    QTRY_VERIFY_WITH_TIMEOUT(host.isConnected(), kWaitMs);
    host.send("TEMTEMTEMTEM");

    // The literal is cut after each \x escape on purpose. A hex escape takes in as many hex digits
    // as follow, so "\x02ACK" would swallow the A and the C.
    QTRY_COMPARE_WITH_TIMEOUT(host.all(),
                              QByteArray("NAKACK\x02"
                                         "ACK\x01"
                                         "ACK\x01"),
                              kWaitMs);
}

// --- Block boundaries on the host side ---------------------------------------------------

void TestDockSimulator::replyBlockBoundaries_data()
{
    QTest::addColumn<Reply>("reply");
    // One entry per read on the host's side. TCP keeps no message borders, so the rows that expect
    // two reads put 100 ms between the parts to have them arrive separately.
    QTest::addColumn<QList<QByteArray>>("expectedReads");

    const QByteArray event = sim::DockProtocol::eventMessage('7', QByteArray(1, '\x01'));
    QTest::newRow("prefix and reply in one read") << Reply::ack().withPrefix(event) << QList<QByteArray>{event + "ACK"};
    // The offset counts from the start of the prefix, not of the reply, so event.size() cuts
    // exactly between the two.
    QTest::newRow("split after prefix") << Reply::ack("\x05\x06").withPrefix(event).splitAtOffset(event.size(), 100)
                                        << QList<QByteArray>{event, "ACK\x05\x06"};
    // Offset 2 cuts the five bytes "ACK\x05\x06" inside the code, into "AC" and the three bytes
    // "K\x05\x06".
    QTest::newRow("split inside reply") << Reply::ack("\x05\x06").splitAtOffset(2, 100)
                                        << QList<QByteArray>{"AC", "K\x05\x06"};
    // "NAK" has three bytes, so a cut at offset 3 leaves nothing for a second part. The reply must
    // then go out whole, in one read.
    QTest::newRow("split offset past the end") << Reply::nak().splitAtOffset(3, 100) << QList<QByteArray>{"NAK"};
    QTest::newRow("follow-up on its own")
        << Reply::ack("\x05").followedBy("EVT4", 100) << QList<QByteArray>{"ACK\x05", "EVT4"};
    // A follow-up does not depend on an acknowledgement having been sent, and a delay of 0 ms is
    // allowed.
    QTest::newRow("follow-up of a silent reply") << Reply::silent().followedBy("EVT5", 0) << QList<QByteArray>{"EVT5"};
}

void TestDockSimulator::replyBlockBoundaries()
{
    QFETCH(Reply, reply);
    QFETCH(QList<QByteArray>, expectedReads);
    m_sim->setReply("STC", reply);
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));

    BlockClient host;
    host.connectTo(m_address, sim::kControlPort);
    QTRY_VERIFY_WITH_TIMEOUT(host.isConnected(), kWaitMs);
    // 3 + 7 bytes make the clock command complete; with fewer the simulator would keep waiting and
    // not reply.
    host.send("STC" + QByteArray(7, '\x11'));

    // First waits until the joined bytes are complete, then the next line checks how they were
    // divided. Comparing the reads right away would look at an unfinished list.
    QTRY_COMPARE_WITH_TIMEOUT(host.all(), expectedReads.join(), kWaitMs);
    QCOMPARE(host.reads, expectedReads);
}

void TestDockSimulator::sentBlockBoundaries_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");  // empty: one sendControl() of `first`
    QTest::addColumn<QList<QByteArray>>("expectedReads");

    // One event with a payload byte and one without, joined into a single block to show that one
    // write reaches the host as one read.
    const QByteArray events = sim::DockProtocol::eventMessage('1', "\x01") + sim::DockProtocol::eventMessage('2');
    QTest::newRow("several messages in one write") << events << QByteArray() << QList<QByteArray>{events};
    QTest::newRow("one message over two writes")
        << QByteArray("EVT") << QByteArray("4\x09") << QList<QByteArray>{"EVT", "4\x09"};
}

void TestDockSimulator::sentBlockBoundaries()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QList<QByteArray>, expectedReads);
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));

    BlockClient host;
    host.connectTo(m_address, sim::kControlPort);
    // The simulator speaks first in this test, so its own side of the connection has to be up
    // before it is told to send.
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(Channel::Control), kWaitMs);
    if (second.isEmpty())
        m_sim->sendControl(first);
    else
        m_sim->sendControlSplit(first, second, 100);

    QTRY_COMPARE_WITH_TIMEOUT(host.all(), expectedReads.join(), kWaitMs);
    QCOMPARE(host.reads, expectedReads);
}

// --- Port modes ----------------------------------------------------------------------

void TestDockSimulator::refusedPort_data()
{
    QTest::addColumn<Channel>("refused");
    QTest::addColumn<Channel>("other");
    QTest::newRow("control") << Channel::Control << Channel::Data;
    QTest::newRow("data") << Channel::Data << Channel::Control;
}

void TestDockSimulator::refusedPort()
{
    QFETCH(Channel, refused);
    QFETCH(Channel, other);
    // Set before start(), so the port refuses from the beginning. The other port has to work
    // regardless.
    m_sim->setPortMode(refused, PortMode::Refuse);
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));

    BlockClient refusedHost;
    BlockClient otherHost;
    // port() gives the channel's number even while nothing listens on it.
    refusedHost.connectTo(m_address, m_sim->port(refused));
    otherHost.connectTo(m_address, m_sim->port(other));

    QTRY_COMPARE_WITH_TIMEOUT(refusedHost.socket.error(), QAbstractSocket::ConnectionRefusedError, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(otherHost.isConnected(), kWaitMs);
    QCOMPARE(m_sim->connectionCount(refused), 0);

    // Switching while running applies to the next attempt.
    QVERIFY(m_sim->setPortMode(refused, PortMode::Accept));
    BlockClient retry;
    retry.connectTo(m_address, m_sim->port(refused));
    // A new client is used for the retry because the first attempt has already ended in an error.
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(refused), kWaitMs);
    QVERIFY(retry.isConnected());
}

void TestDockSimulator::unansweredPortKeepsHostConnecting_data()
{
    QTest::addColumn<Channel>("unanswered");
    QTest::addColumn<Channel>("other");
    // Tells whether the mode is set before start() or on a port that is already listening; both
    // have to silence the port.
    QTest::addColumn<bool>("whileRunning");
    QTest::newRow("control") << Channel::Control << Channel::Data << false;
    QTest::newRow("data") << Channel::Data << Channel::Control << false;
    QTest::newRow("data, set while running") << Channel::Data << Channel::Control << true;
}

void TestDockSimulator::unansweredPortKeepsHostConnecting()
{
    QFETCH(Channel, unanswered);
    QFETCH(Channel, other);
    QFETCH(bool, whileRunning);
    if (!whileRunning)
        QVERIFY(m_sim->setPortMode(unanswered, PortMode::Unanswered));
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));
    if (whileRunning)
        QVERIFY2(m_sim->setPortMode(unanswered, PortMode::Unanswered), qPrintable(m_sim->errorString()));

    BlockClient waitingHost;
    BlockClient otherHost;
    // The attempt must neither succeed nor fail: a refusing port would have ended it with
    // ConnectionRefusedError. The second client shows that the simulator itself is up and
    // answering meanwhile.
    waitingHost.connectTo(m_address, m_sim->port(unanswered));
    otherHost.connectTo(m_address, m_sim->port(other));
    QTRY_VERIFY_WITH_TIMEOUT(otherHost.isConnected(), kWaitMs);

    // A fixed wait, since there is no event to wait for when the point is that nothing happens.
    QTest::qWait(2500);
    QCOMPARE(waitingHost.socket.state(), QAbstractSocket::ConnectingState);
    // UnknownSocketError is the value a QAbstractSocket holds before an error has occurred, so
    // this means no failure so far.
    QCOMPARE(waitingHost.socket.error(), QAbstractSocket::UnknownSocketError);
    QCOMPARE(m_sim->connectionCount(unanswered), 0);

    // Once the port answers, the host's next SYN retry gets through.
    QVERIFY(m_sim->setPortMode(unanswered, PortMode::Accept));
    // The kernel decides when the next SYN goes out and spaces repeated attempts, so the switch to
    // Accept takes effect with a lag. That is why this wait has a long limit of its own.
    QTRY_VERIFY_WITH_TIMEOUT(waitingHost.isConnected(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(unanswered), kWaitMs);
}

// --- Connection faults -----------------------------------------------------------------

void TestDockSimulator::connectionEndsOnAccept_data()
{
    QTest::addColumn<PortMode>("mode");
    QTest::addColumn<Channel>("channel");
    // Milliseconds between accepting the connection and ending it.
    QTest::addColumn<int>("faultDelay");
    QTest::addColumn<RawClient::End>("expectedEnd");
    QTest::newRow("reset control") << PortMode::AcceptThenReset << Channel::Control << 50 << RawClient::End::Reset;
    QTest::newRow("reset data") << PortMode::AcceptThenReset << Channel::Data << 50 << RawClient::End::Reset;
    // With no delay the connection ends while it is still being accepted. The test stops after the
    // raw client for this row.
    QTest::newRow("reset inside accept") << PortMode::AcceptThenReset << Channel::Data << 0 << RawClient::End::Reset;
    QTest::newRow("close control") << PortMode::AcceptThenClose << Channel::Control << 50 << RawClient::End::Closed;
    QTest::newRow("close data") << PortMode::AcceptThenClose << Channel::Data << 50 << RawClient::End::Closed;
}

void TestDockSimulator::connectionEndsOnAccept()
{
    QFETCH(PortMode, mode);
    QFETCH(Channel, channel);
    QFETCH(int, faultDelay);
    QFETCH(RawClient::End, expectedEnd);
    // Mode and delay are both in place before start(), so the first connection already meets the
    // fault.
    m_sim->setPortMode(channel, mode);
    m_sim->setAcceptFaultDelay(faultDelay);
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));
    QSignalSpy connectedSpy(m_sim.get(), &DockSimulator::clientConnected);
    QSignalSpy disconnectedSpy(m_sim.get(), &DockSimulator::clientDisconnected);

    RawClient raw(m_address, m_sim->port(channel));
    QVERIFY(raw.isConnected());
    QTRY_COMPARE_WITH_TIMEOUT(raw.end(), expectedEnd, kWaitMs);
    // A connection that is ended straight away still counts as one, and still gives one connected
    // and one disconnected signal. The test further down builds on this when it expects 2 after
    // the Qt host.
    QCOMPARE(m_sim->connectionCount(channel), 1);
    QCOMPARE(connectedSpy.size(), 1);
    QCOMPARE(disconnectedSpy.size(), 1);
    QCOMPARE(disconnectedSpy.at(0).at(0).value<Channel>(), channel);
    QVERIFY(!m_sim->isConnected(channel));

    // Without the pause, a Qt host in this event loop never gets to see its connect
    // complete (see DockSimulator::setAcceptFaultDelay()).
    if (faultDelay == 0)
        return;

    // A Qt host sees a connection that opens and ends at once; what it sends meanwhile
    // is not taken in.
    BlockClient host;
    QSignalSpy hostConnected(&host.socket, &QTcpSocket::connected);
    // Sends from within the connected signal, which falls into the pause before the fault. The
    // simulator therefore has bytes to ignore, and received() must stay empty.
    QObject::connect(&host.socket, &QTcpSocket::connected, &host, [&host] { host.send("ADC"); });
    host.connectTo(m_address, m_sim->port(channel));
    QTRY_COMPARE_WITH_TIMEOUT(hostConnected.size(), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(host.isUnconnected(), kWaitMs);
    // Both fault modes lead to this same error in a Qt socket; only the raw client above tells
    // them apart.
    QCOMPARE(host.socket.error(), QAbstractSocket::RemoteHostClosedError);
    QCOMPARE(m_sim->connectionCount(channel), 2);
    QVERIFY(m_sim->received(channel).isEmpty());
    QVERIFY(host.all().isEmpty());
}

void TestDockSimulator::connectionEndsOnRequest_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<Channel>("channel");
    QTest::addColumn<RawClient::End>("expectedEnd");
    QTest::newRow("reset control") << true << Channel::Control << RawClient::End::Reset;
    QTest::newRow("reset data") << true << Channel::Data << RawClient::End::Reset;
    QTest::newRow("close control") << false << Channel::Control << RawClient::End::Closed;
    QTest::newRow("close data") << false << Channel::Data << RawClient::End::Closed;
}

void TestDockSimulator::connectionEndsOnRequest()
{
    QFETCH(bool, reset);
    QFETCH(Channel, channel);
    QFETCH(RawClient::End, expectedEnd);
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));

    RawClient raw(m_address, m_sim->port(channel));
    QVERIFY(raw.isConnected());
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(channel), kWaitMs);
    // Shows that the connection was healthy before the request. Open is not a final answer, so the
    // same client can be asked again below.
    QCOMPARE(raw.end(), RawClient::End::Open);

    QSignalSpy disconnectedSpy(m_sim.get(), &DockSimulator::clientDisconnected);
    if (reset)
        m_sim->resetConnection(channel);
    else
        m_sim->closeConnection(channel);

    // Checked without waiting: the simulator's state and its signal must have changed by the time
    // the call returns. The peer learns of it through the network, hence the QTRY further down.
    QVERIFY(!m_sim->isConnected(channel));
    QCOMPARE(disconnectedSpy.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(raw.end(), expectedEnd, kWaitMs);
}

void TestDockSimulator::gracefulCloseDeliversPendingBytes()
{
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));
    BlockClient host;
    host.connectTo(m_address, sim::kControlPort);
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(Channel::Control), kWaitMs);

    m_sim->sendEvent('3', "\x01");
    // Closing directly after sending, without a turn of the event loop between them, is the point
    // here: the event must still reach the host before the end of the stream does.
    m_sim->closeConnection(Channel::Control);
    // Bytes the host sends after the close are not taken as commands.
    host.send("ADC");

    QTRY_VERIFY_WITH_TIMEOUT(host.isUnconnected(), kWaitMs);
    QCOMPARE(host.all(), QByteArray("EVT3\x01"));
    QCOMPARE(host.socket.error(), QAbstractSocket::RemoteHostClosedError);
    // Being empty means that neither the late "ADC" nor a part of it was parsed.
    QVERIFY(m_sim->commands().isEmpty());
}

void TestDockSimulator::dropAfterBytes_data()
{
    QTest::addColumn<Channel>("channel");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QList<QByteArray>>("expectedCommands");

    QTest::newRow("data stream") << Channel::Data << qint64(4000) << pattern(10000) << QList<QByteArray>{};
    // The limit equals the payload, so the drop must come after the last byte even though no
    // further byte arrives to trigger it.
    QTest::newRow("exactly all") << Channel::Data << qint64(3000) << pattern(3000) << QList<QByteArray>{};
    // A limit of 0 ends the connection without a single byte being recorded.
    QTest::newRow("at once") << Channel::Data << qint64(0) << pattern(100) << QList<QByteArray>{};
    // Five bytes are "ADC" and "TE". The first is a complete command; the second is received but
    // never becomes one.
    QTest::newRow("inside a command") << Channel::Control << qint64(5) << QByteArray("ADCTEMGFD")
                                      << QList<QByteArray>{"ADC"};
}

void TestDockSimulator::dropAfterBytes()
{
    QFETCH(Channel, channel);
    QFETCH(qint64, limit);
    QFETCH(QByteArray, payload);
    QFETCH(QList<QByteArray>, expectedCommands);
    m_sim->dropAfterBytes(channel, limit);
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));

    BlockClient host;
    host.connectTo(m_address, m_sim->port(channel));
    QTRY_VERIFY_WITH_TIMEOUT(host.isConnected(), kWaitMs);
    host.send(payload);

    QTRY_VERIFY_WITH_TIMEOUT(host.isUnconnected(), kWaitMs);
    // The two sides learn of the end separately, so both are awaited before the records are
    // compared.
    QTRY_VERIFY_WITH_TIMEOUT(!m_sim->isConnected(channel), kWaitMs);
    QCOMPARE(m_sim->received(channel), payload.left(limit));
    QCOMPARE(m_sim->commands(), expectedCommands);

    // One-shot: the next connection carries everything.
    BlockClient again;
    again.connectTo(m_address, m_sim->port(channel));
    QTRY_VERIFY_WITH_TIMEOUT(again.isConnected(), kWaitMs);
    again.send(payload);
    // The record is kept across connections. In the "inside a command" row it holds the 5 bytes
    // "ADCTE" followed by the full 9, 14 in total.
    QTRY_COMPARE_WITH_TIMEOUT(m_sim->received(channel), payload.left(limit) + payload, kWaitMs);
    QVERIFY(again.isConnected());
    QCOMPARE(m_sim->connectionCount(channel), 2);
}

void TestDockSimulator::linkEndsRightAfterTheAck_data()
{
    using LinkEnd = sim::DockProtocol::LinkEnd;
    QTest::addColumn<LinkEnd>("how");
    QTest::addColumn<Reply>("reply");
    // The order in which the simulator must report the two connections as ended; empty if the link
    // is to stay up.
    QTest::addColumn<QList<Channel>>("closedInOrder");
    QTest::addColumn<int>("closedByNextTurn");  // connections ended before the event loop turned again
    QTest::addColumn<RawClient::End>("hostSees");
    QTest::addColumn<QByteArray>("controlBytes");

    // The same two channels in both orders, so a row fails if the right connections end the wrong
    // way round.
    const QList<Channel> dataFirst{Channel::Data, Channel::Control};
    const QList<Channel> controlFirst{Channel::Control, Channel::Data};
    QTest::newRow("ACK, then both closed, data first")
        << LinkEnd::CloseDataFirst << Reply::ack() << dataFirst << 2 << RawClient::End::Closed << QByteArray("ACK");
    QTest::newRow("ACK, then both closed, control first") << LinkEnd::CloseControlFirst << Reply::ack() << controlFirst
                                                          << 2 << RawClient::End::Closed << QByteArray("ACK");
    // The link must not end before its acknowledgement. With the "ACK" 50 ms away, no connection
    // has ended by the next turn of the event loop, hence 0.
    QTest::newRow("delayed ACK, then both closed") << LinkEnd::CloseControlFirst << Reply::ack().delayedBy(50)
                                                   << controlFirst << 0 << RawClient::End::Closed << QByteArray("ACK");
    // Here the reset takes the place of the reply, so the host must see no bytes at all even
    // though an "ACK" is scripted.
    QTest::newRow("both reset in place of the ACK")
        << LinkEnd::ResetBoth << Reply::ack() << controlFirst << 2 << RawClient::End::Reset << QByteArray();
    // The link end is armed, but it belongs to the acknowledgement. A "NAK" leaves both
    // connections open.
    QTest::newRow("NAK keeps the link") << LinkEnd::CloseDataFirst << Reply::nak() << QList<Channel>{} << 0
                                        << RawClient::End::Open << QByteArray("NAK");
}

// A dock that restarts at once: the acknowledgement and the end of both
// connections reach the host together, in the order asked for.
void TestDockSimulator::linkEndsRightAfterTheAck()
{
    QFETCH(sim::DockProtocol::LinkEnd, how);
    QFETCH(Reply, reply);
    QFETCH(QList<Channel>, closedInOrder);
    QFETCH(int, closedByNextTurn);
    QFETCH(RawClient::End, hostSees);
    QFETCH(QByteArray, controlBytes);
    m_sim->setReply("RST", reply);
    m_sim->protocol().setLinkEndAfterAck("RST", how);
    QCOMPARE(m_sim->protocol().linkEndAfterAck("RST"), how);
    // The setting is kept per code: arming it for "RST" leaves "ERS" at the default.
    QCOMPARE(m_sim->protocol().linkEndAfterAck("ERS"), sim::DockProtocol::LinkEnd::KeepLink);
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));

    RawClient control(m_address, sim::kControlPort);
    RawClient data(m_address, sim::kDataPort);
    QVERIFY(control.isConnected() && data.isConnected());
    // Both connections have to be accepted first, or fewer than two could be ended when the reset
    // command arrives.
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(Channel::Control) && m_sim->isConnected(Channel::Data), kWaitMs);

    QList<Channel> closed;
    connect(m_sim.get(), &DockSimulator::clientDisconnected, this, [&closed](Channel c) { closed << c; });
    // -1 means not measured yet, which keeps it apart from a valid count of 0.
    int closedThen = -1;
    // A zero timer fires only after control is back in the event loop. The count therefore
    // includes whatever was closed while the command was being handled, whether before or after
    // this signal was emitted.
    connect(m_sim.get(), &DockSimulator::commandReceived, this,
            [&] { QTimer::singleShot(0, this, [&] { closedThen = int(closed.size()); }); });
    QVERIFY(control.send("RST"));

    QTRY_VERIFY_WITH_TIMEOUT(closedThen >= 0, kWaitMs);
    QCOMPARE(closedThen, closedByNextTurn);
    // Polling end() also collects the bytes that the check of control.data() below relies on.
    QTRY_COMPARE_WITH_TIMEOUT(control.end(), hostSees, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(data.end(), hostSees, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(control.data(), controlBytes, kWaitMs);
    // Compared last, after both ends have been seen, so the list is complete also in the row with
    // the delayed reply.
    QCOMPARE(closed, closedInOrder);
    QCOMPARE(m_sim->commands(), QList<QByteArray>{"RST"});
}

// The program's dock (DockHost) with --restart-at-once and --reboot-delay: the
// reply and the end of both connections reach the host together, then the
// dock turns connections away for the delay, then takes them again.
void TestDockSimulator::programDockRestartsAtOnce()
{
    sim::DockFaults faults;
    faults.restartAtOnce = sim::DockProtocol::LinkEnd::CloseControlFirst;
    faults.rebootDelayMs = 300;
    // DockHost brings a simulator of its own. The fixture's m_sim is not started in this test, so
    // the two do not compete for the ports of this address.
    sim::DockHost host(m_address, faults);
    QVERIFY2(host.start(), qPrintable(testing::ListenError(m_address, host.errorString())));
    QSignalSpy rebooted(&host, &sim::DockHost::rebooted);
    // A scripted reply keeps the dock model from acting on "RST", so the test itself emits the
    // signal that would announce an accepted reset.
    host.dock().setReply("RST", Reply::ack());
    RawClient control(m_address, sim::kControlPort);
    RawClient data(m_address, sim::kDataPort);
    QVERIFY(control.isConnected() && data.isConnected());
    QTRY_VERIFY_WITH_TIMEOUT(host.simulator().isConnected(Channel::Control), kWaitMs);

    emit host.dock().resetAccepted();  // as the dock does once it takes "RST" after an upload
    QVERIFY(control.send("RST"));
    QTRY_COMPARE_WITH_TIMEOUT(control.end(), RawClient::End::Closed, kWaitMs);
    QCOMPARE(control.data(), QByteArray("ACK"));
    QTRY_COMPARE_WITH_TIMEOUT(data.end(), RawClient::End::Closed, kWaitMs);
    // While the dock is down the kernel turns the connection away at once. The check has to run
    // within the 300 ms of the reboot delay, so nothing slow should be put before it.
    QVERIFY(!RawClient(m_address, sim::kControlPort).isConnected());

    // QSignalSpy::wait() reports an emission that happens during the wait, so the signal must not
    // have fired yet when this line is reached.
    QVERIFY(rebooted.wait(kWaitMs));
    QVERIFY(RawClient(m_address, sim::kControlPort).isConnected());
    QVERIFY(RawClient(m_address, sim::kDataPort).isConnected());
}

// --- Connections and records -----------------------------------------------------------

void TestDockSimulator::recordsDataAcrossConnections()
{
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));
    QSignalSpy dataSpy(m_sim.get(), &DockSimulator::dataReceived);
    const QByteArray firstChunk = pattern(70000);
    // Hex text of 2 * 1234 = 2468 bytes, unlike the binary first chunk, so the two cannot be
    // confused in the joined record.
    const QByteArray secondChunk = pattern(1234).toHex();

    {
        BlockClient host;
        host.connectTo(m_address, sim::kDataPort);
        QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(Channel::Data), kWaitMs);
        // The length is passed because the second byte is zero and would end a plain C string.
        m_sim->sendData(QByteArray("\x06\x00", 2));  // short dock packets
        m_sim->sendData(QByteArray("\x06\x01", 2));
        host.send(firstChunk);
        QTRY_COMPARE_WITH_TIMEOUT(m_sim->received(Channel::Data).size(), firstChunk.size(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(host.all(), QByteArray("\x06\x00\x06\x01", 4), kWaitMs);
        host.socket.disconnectFromHost();
        // The simulator must have noticed the disconnect before the next sendData(), which is
        // meant to find no connection.
        QTRY_VERIFY_WITH_TIMEOUT(!m_sim->isConnected(Channel::Data), kWaitMs);
    }
    m_sim->sendData("lost");  // nobody connected: dropped

    BlockClient host;
    host.connectTo(m_address, sim::kDataPort);
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(Channel::Data), kWaitMs);
    host.send(secondChunk);
    // Both chunks have to stand in one record, in order, although they came over different
    // connections.
    QTRY_COMPARE_WITH_TIMEOUT(m_sim->received(Channel::Data), firstChunk + secondChunk, kWaitMs);

    QCOMPARE(m_sim->connectionCount(Channel::Data), 2);
    QCOMPARE(m_sim->connectionCount(Channel::Control), 0);
    QVERIFY(m_sim->received(Channel::Control).isEmpty());
    QVERIFY(m_sim->commands().isEmpty());
    QVERIFY(!dataSpy.isEmpty());
    QCOMPARE(dataSpy.last().at(0).value<Channel>(), Channel::Data);
    // How many signals there are depends on how the data falls into reads, so only the last one is
    // checked. It carries the running total over both connections, 70000 + 2468 = 72468.
    QCOMPARE(dataSpy.last().at(1).toLongLong(), qint64(firstChunk.size() + secondChunk.size()));
    // The "lost" bytes must not have been kept and handed to the next client.
    QVERIFY(host.all().isEmpty());

    m_sim->clearRecords();
    QVERIFY(m_sim->received(Channel::Data).isEmpty());
    QCOMPARE(m_sim->connectionCount(Channel::Data), 0);
    // Clearing resets the recorded bytes and the connection counts but leaves the live connection
    // alone. A count of 0 therefore does not mean that nobody is connected.
    QVERIFY(m_sim->isConnected(Channel::Data));
}

void TestDockSimulator::newerConnectionReplacesCurrent()
{
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));
    BlockClient first;
    first.connectTo(m_address, sim::kControlPort);
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(Channel::Control), kWaitMs);

    BlockClient second;
    second.connectTo(m_address, sim::kControlPort);
    // Waits for the count because isConnected() is already true through the first client and would
    // say nothing about the second.
    QTRY_COMPARE_WITH_TIMEOUT(m_sim->connectionCount(Channel::Control), 2, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(first.isUnconnected(), kWaitMs);

    second.send("TEM");
    QTRY_COMPARE_WITH_TIMEOUT(second.all(), QByteArray("ACKEVTD1"), kWaitMs);
    // An event sent by the simulator must go to the newer connection; the empty first client below
    // confirms that it went nowhere else.
    m_sim->sendEvent('5');
    QTRY_COMPARE_WITH_TIMEOUT(second.all(), QByteArray("ACKEVTD1EVT5"), kWaitMs);
    QVERIFY(first.all().isEmpty());
    // The end of the replaced connection must not be taken for the end of the current one.
    QVERIFY(m_sim->isConnected(Channel::Control));
}

void TestDockSimulator::pausedReadingStallsHost()
{
    // 8 MiB, meant to be far more than the socket buffers on both sides hold. If it fitted into
    // them, the host could hand over everything and no stall would show.
    const QByteArray firmware = pattern(8 * 1024 * 1024);
    m_sim->setReceiveBufferSize(Channel::Data, 4096);
    // Paused before the start, so that not one byte is read when the connection opens.
    m_sim->setReading(Channel::Data, false);
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));

    BlockClient host;
    host.connectTo(m_address, sim::kDataPort);
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(Channel::Data), kWaitMs);
    host.socket.write(firmware);

    // Give the transfer time to run into the full buffers.
    QTest::qWait(500);
    // Bytes left in the Qt socket's own buffer show that the kernel no longer takes data, so the
    // back-pressure has reached the host.
    QVERIFY(host.socket.bytesToWrite() > 0);
    QVERIFY(m_sim->received(Channel::Data).isEmpty());

    m_sim->setReading(Channel::Data, true);
    // The limit is a generous 60 s, as the whole transfer has to pass through a small receive
    // buffer. The size is polled first and the contents are compared once afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(m_sim->received(Channel::Data).size(), firmware.size(), 60000);
    QCOMPARE(m_sim->received(Channel::Data), firmware);
    QCOMPARE(host.socket.bytesToWrite(), qint64(0));
}

void TestDockSimulator::readingStopsAfterBytes_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::newRow("after 4000 of 10000") << qint64(4000);
    QTest::newRow("at once") << qint64(0);
    // The stop comes exactly at the end of the payload. Nothing is left over, but reading must
    // still count as stopped.
    QTest::newRow("after all of it") << qint64(10000);
}

// Exactly the bytes before the stop are taken; the rest waits unread, on a
// connection that stays up, and comes in order once reading goes on.
void TestDockSimulator::readingStopsAfterBytes()
{
    QFETCH(qint64, limit);
    const QByteArray payload = pattern(10000);
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));
    BlockClient host;
    host.connectTo(m_address, sim::kDataPort);
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(Channel::Data), kWaitMs);

    // Set on a connection that is already up, before the host sends, so the limit counts from the
    // first payload byte.
    m_sim->stopReadingAfter(Channel::Data, limit);
    host.send(payload);
    QTRY_COMPARE_WITH_TIMEOUT(m_sim->received(Channel::Data).size(), limit, kWaitMs);
    QTest::qWait(100);  // the rest has come by now, and stays unread
    QCOMPARE(m_sim->received(Channel::Data), payload.left(limit));
    QVERIFY(!m_sim->isReading(Channel::Data));
    // The stop concerns reading alone; this is what sets it apart from dropAfterBytes(), which
    // ends the connection.
    QVERIFY(m_sim->isConnected(Channel::Data));

    // A negative limit lifts the stop and resumes reading, and the bytes that waited in the socket
    // must follow without the host sending again.
    m_sim->stopReadingAfter(Channel::Data, -1);
    QVERIFY(m_sim->isReading(Channel::Data));
    QTRY_COMPARE_WITH_TIMEOUT(m_sim->received(Channel::Data), payload, kWaitMs);
    // Once only: what comes later is read as it comes.
    host.send("more");
    QTRY_COMPARE_WITH_TIMEOUT(m_sim->received(Channel::Data), payload + "more", kWaitMs);
    QVERIFY(host.isConnected());
}

void TestDockSimulator::startFailsWhenPortTaken()
{
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));
    // A second start() on a running simulator has to fail and leave an error text.
    QVERIFY(!m_sim->start(m_address));
    QVERIFY(!m_sim->errorString().isEmpty());

    DockSimulator other;
    QVERIFY(!other.start(m_address));
    // The control port, 5004, is opened first, so it is the one named when both are taken.
    QVERIFY2(other.errorString().contains(QLatin1String("5004")), qPrintable(other.errorString()));
    QVERIFY(!other.isRunning());

    // Only the data port taken: the control port opened first must be released again.
    m_sim->stop();
    DockSimulator dataOnly;
    // A refusing control port is not listened on, so this simulator occupies 5005 and leaves 5004
    // free.
    dataOnly.setPortMode(Channel::Control, PortMode::Refuse);
    QVERIFY(dataOnly.start(m_address));
    QVERIFY(!other.start(m_address));
    QVERIFY2(other.errorString().contains(QLatin1String("5005")), qPrintable(other.errorString()));
    // Proves the release: "other" is still alive, so had it kept 5004 after failing on 5005, this
    // start would fail.
    DockSimulator controlOnly;
    controlOnly.setPortMode(Channel::Data, PortMode::Refuse);
    QVERIFY2(controlOnly.start(m_address), qPrintable(controlOnly.errorString()));
}

// Supplies a main() with a QCoreApplication, whose event loop the sockets and timers need, without
// requiring a display.
QTEST_GUILESS_MAIN(TestDockSimulator)
#include "test_dock_simulator.moc"
