// The dock enumerator on loopback addresses of this process's own block, with
// a short answer window. Nothing here broadcasts: the enquiry goes to the
// simulated dock's own address (see test_discovery_broadcast for the
// broadcast itself).

#include "discovery/TDockEnumerator.h"
#include "platform/Events.h"
#include "platform/WinsockError.h"
#include "sim/DiscoveryResponder.h"
#include "testing/LoopbackAddresses.h"
#include "testing/RecordingMessageSink.h"
#include "testing/Settle.h"

#include <QPointer>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using sim::DiscoveryDockType;
using sim::DiscoveryResponder;

namespace {

// Several checks below are timed against this value: delays of 3/4 of it fall inside the window,
// delays of 300 ms more fall outside.
constexpr int kWindowMs = 400;

// The switch has no default, so a compiler can warn when a type is added without a case. The
// return after it serves only a value outside the enumeration.
sim::DiscoveryDockType SimType(TPDockType type)
{
    switch (type) {
    case tpArdentrix:
        return DiscoveryDockType::Ardentrix;
    case tpQZ_Ardentrix:
        return DiscoveryDockType::QZArdentrix;
    case tpKV5:
        return DiscoveryDockType::KV5;
    case tpZRT:
        return DiscoveryDockType::ZRT;
    }
    return DiscoveryDockType::KV5;
}

// An enumerator on a host address of its own and a simulated dock on another,
// the enquiry sent to the dock's address instead of broadcast.
struct Rig {
    // Both addresses are new for each rig. The ports are fixed by the dock type, so it is the
    // addresses that keep one test's sockets out of the way of another's.
    explicit Rig(TPDockType type = tpKV5)
        : Host(testing::NextLoopbackAddress())
        , DockAddress(testing::NextLoopbackAddress())
    {
        Dock.setDockType(SimType(type));
        // A constructor can't fail a test, so the result is kept and each test that uses a rig
        // checks Started before anything else.
        Started = Dock.start(DockAddress);
        Enumerator.SetDockType(type);
        Enumerator.SetLocalAddress(Host.toString());
        Enumerator.SetEnquiryAddress(DockAddress.toString());
        Enumerator.SetAnswerWindow(kWindowMs);
        platform::AssignHandler(&Enumerator, &TDockEnumerator::OnListChanged, &Enumerator, [this](QObject* sender) {
            ListChanged << sender;
            // What the window reads in its handler.
            DockListSeen << Enumerator.DockList();
        });
    }

    // A datagram to the enumerator's listen port (or another), from an address of the block.
    void SendAnswer(const QByteArray& datagram, quint16 port = 0)
    {
        // Sent from the dock's address and a free port, so the entry gets the same address as a
        // real answer of the dock. The checks in here leave only this function: a failure is
        // recorded, but the calling test goes on.
        QUdpSocket out;
        QVERIFY(out.bind(DockAddress, 0));
        // Port 0 stands for the listen port of the type set now, which need not be that of the
        // running pass. After SetDockType() during a window the port has to be given.
        const quint16 to = port != 0 ? port : TDockEnumerator::ListenPort(Enumerator.DockType());
        QCOMPARE(out.writeDatagram(datagram, Host, to), qint64(datagram.size()));
    }

    bool WaitForEntries(int count, int timeoutMs = 2000)
    {
        // True for more entries than asked for as well, so a test that wants an exact number lets
        // things settle and then compares the size.
        return QTest::qWaitFor([&] { return Enumerator.DockList().size() >= count; }, timeoutMs);
    }

    platform::RecordingMessageSink Messages;
    QHostAddress Host;
    QHostAddress DockAddress;
    DiscoveryResponder Dock;
    bool Started = false;
    TDockEnumerator Enumerator;
    QList<QObject*> ListChanged;
    QList<QStringList> DockListSeen;
};

// A plain socket holding address:port; closed with the object.
struct PortHolder {
    // A plain socket with no address reuse option set, so bind fails whenever another socket holds
    // the same address and port. PortIsFree() depends on that.
    PortHolder(const QHostAddress& address, quint16 port)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(address.toIPv4Address());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            // Marks the descriptor as gone, so that the destructor doesn't close the number a
            // second time.
            fd = -1;
        }
    }
    ~PortHolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool Held() const { return fd >= 0; }
    int fd = -1;
};

bool PortIsFree(const QHostAddress& address, quint16 port)
{
    // The temporary is destroyed before the caller goes on, so the probe itself doesn't keep the
    // port. Any failed bind counts as taken, also one to an address that isn't local.
    return PortHolder(address, port).Held();
}

}  // namespace

class TestDockEnumerator : public QObject {
    Q_OBJECT

private slots:
    void defaults();
    void dockTypes_data();
    void dockTypes();
    void answerIsListed();
    void answers_data();
    void answers();
    void twoAnswersGiveTwoEntries();
    void answerOnAnotherPortIsIgnored();
    void datagramSizes_data();
    void datagramSizes();
    void windowEndsAndKeepsLists();
    void answerAfterWindowIsNotListed();
    void restartEmptiesListsAndOpensNewWindow();
    void dockTypeTakesEffectAtNextStart();
    void takenListenPortRaisesToCaller();
    void enquirySocketFailureRaisesToCaller();
    void restartFromInsideListChanged();
    void deletedInsideListChanged();
    void destructionClosesListener();
};

void TestDockEnumerator::defaults()
{
    // Never started: with its default addresses it would broadcast on the real network.
    TDockEnumerator enumerator;
    QCOMPARE(enumerator.DockType(), tpArdentrix);
    QCOMPARE(enumerator.property("DockType").value<TPDockType>(), tpArdentrix);
    QVERIFY(enumerator.DockList().isEmpty());
    QVERIFY(enumerator.AddressList().isEmpty());
    QVERIFY(!enumerator.Listening());
    QCOMPARE(enumerator.AnswerWindow(), 10000);
    QCOMPARE(enumerator.LocalAddress(), QStringLiteral("0.0.0.0"));
    QCOMPARE(enumerator.EnquiryAddress(), QStringLiteral("255.255.255.255"));
    QVERIFY(enumerator.setProperty("DockType", QVariant::fromValue(tpKV5)));
    QCOMPARE(enumerator.DockType(), tpKV5);
}

void TestDockEnumerator::dockTypes_data()
{
    QTest::addColumn<TPDockType>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("listenPort");
    QTest::addColumn<int>("broadcastPort");
    // Each type has a pair of ports, the listen port and the next one for enquiries, and the pairs
    // follow each other from 6457/6458 to 6463/6464.
    QTest::newRow("tpArdentrix") << tpArdentrix << "Ardentrix" << 6457 << 6458;
    QTest::newRow("tpQZ_Ardentrix") << tpQZ_Ardentrix << "QZ Ardentrix" << 6459 << 6460;
    QTest::newRow("tpKV5") << tpKV5 << "KV5" << 6461 << 6462;
    QTest::newRow("tpZRT") << tpZRT << "ZRT" << 6463 << 6464;
}

void TestDockEnumerator::dockTypes()
{
    // Each type sends its enquiry to its own port and takes answers on its own.
    QFETCH(TPDockType, type);
    QFETCH(QString, name);
    QFETCH(int, listenPort);
    QFETCH(int, broadcastPort);
    QCOMPARE(TDockEnumerator::DockTypeName(type), name);
    QCOMPARE(int(TDockEnumerator::ListenPort(type)), listenPort);
    QCOMPARE(int(TDockEnumerator::BroadcastPort(type)), broadcastPort);

    Rig rig(type);
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    // The simulated dock has its own table of ports; if the two disagreed, the enquiry would go to
    // a port where nothing listens and the test would only time out.
    QCOMPARE(int(sim::discoveryTypeInfo(SimType(type)).enquiryPort), broadcastPort);
    rig.Enumerator.StartEnumeration();
    // Checked before the event loop runs, so the listener must be open when StartEnumeration()
    // returns.
    QVERIFY(!PortIsFree(rig.Host, quint16(listenPort)));
    QVERIFY(rig.WaitForEntries(1));
    QCOMPARE(rig.Enumerator.DockList(), QStringList{name + QStringLiteral(" Dock")});
    QCOMPARE(rig.Dock.enquiries().size(), 1);
    QCOMPARE(rig.Dock.enquiries().first().datagram, QByteArrayLiteral("ENQ"));
    QCOMPARE(rig.Dock.enquiries().first().to, rig.DockAddress);
}

void TestDockEnumerator::answerIsListed()
{
    Rig rig;
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    rig.Enumerator.StartEnumeration();
    QVERIFY(rig.Enumerator.Listening());
    QVERIFY(rig.WaitForEntries(1));
    // Leaves time for a second enquiry or a second entry to turn up before the counts are
    // compared.
    SettleFor(50);

    // The enquiry: exactly "ENQ", from the enumerator's host, once.
    QCOMPARE(rig.Dock.enquiries().size(), 1);
    const sim::DiscoveryEnquiry enquiry = rig.Dock.enquiries().first();
    QCOMPARE(enquiry.datagram, QByteArrayLiteral("ENQ"));
    QCOMPARE(enquiry.from, rig.Host);
    // The enquiry leaves through another socket than the listener, so a dock has to answer to the
    // listen port and not to the port the enquiry came from.
    QVERIFY(enquiry.fromPort != 6461);
    // The answer, up to its NUL, and the dock's address.
    QCOMPARE(rig.Enumerator.DockList(), QStringList{QStringLiteral("KV5 Dock")});
    QCOMPARE(rig.Enumerator.AddressList(), QStringList{rig.DockAddress.toString()});
    QCOMPARE(rig.ListChanged, QList<QObject*>{&rig.Enumerator});
    // The entry is already in the list when the handler runs.
    QCOMPARE(rig.DockListSeen, QList<QStringList>{QStringList{QStringLiteral("KV5 Dock")}});
    QVERIFY(rig.Messages.Messages().isEmpty());
}

void TestDockEnumerator::answers_data()
{
    QTest::addColumn<TPDockType>("type");
    QTest::addColumn<QByteArray>("answer");
    // Null and empty differ here: an empty string that isn't null would mean an entry with empty
    // text.
    QTest::addColumn<QString>("listed");  // null: not listed

    QTest::newRow("the name alone") << tpKV5 << QByteArray("KV5") << QStringLiteral("KV5");
    QTest::newRow("the name inside") << tpKV5 << QByteArray("Dock-KV5-0042 rev B") << "Dock-KV5-0042 rev B";
    // The name is looked for with its exact case.
    QTest::newRow("other case") << tpKV5 << QByteArray("kv5 dock") << QString();
    QTest::newRow("another type's name") << tpKV5 << QByteArray("ZRT Dock") << QString();
    // The length is given because the constructor would otherwise stop at the NUL and the rest
    // would never be sent: 8 + 1 + 9 = 18 bytes.
    QTest::newRow("text up to the NUL") << tpKV5 << QByteArray("KV5 Dock\0serial 17", 18) << "KV5 Dock";
    // Only the text before the NUL is searched for the name.
    QTest::newRow("name after the NUL") << tpKV5 << QByteArray("Dock\0KV5", 8) << QString();
    QTest::newRow("NUL first") << tpKV5 << QByteArray("\0KV5", 4) << QString();
    QTest::newRow("empty") << tpKV5 << QByteArray() << QString();
    // The literal is in two parts because "\05" in one piece would be read as a single octal
    // escape and not as NUL followed by the digit 5.
    QTest::newRow("name split by NUL") << tpKV5
                                       << QByteArray("KV\0"
                                                     "5",
                                                     4)
                                       << QString();
    // Each byte becomes the character with the same code, as in Latin-1; read as UTF-8 these two
    // bytes would be invalid.
    QTest::newRow("8-bit bytes kept") << tpKV5 << QByteArray("KV5 \xB0\xE9") << QString::fromLatin1("KV5 \xB0\xE9");
    QTest::newRow("control bytes kept") << tpKV5 << QByteArray("KV5\r\n") << "KV5\r\n";
    // The name may stand anywhere in the text, and "QZ Ardentrix" contains "Ardentrix", so a
    // search for the plain type lists both. The other way round, in the next row, the text lacks
    // the "QZ".
    QTest::newRow("QZ Ardentrix for Ardentrix") << tpArdentrix << QByteArray("QZ Ardentrix") << "QZ Ardentrix";
    QTest::newRow("Ardentrix for QZ Ardentrix") << tpQZ_Ardentrix << QByteArray("Ardentrix") << QString();
    QTest::newRow("ZRT") << tpZRT << QByteArray("ZRT") << "ZRT";
}

void TestDockEnumerator::answers()
{
    QFETCH(TPDockType, type);
    QFETCH(QByteArray, answer);
    QFETCH(QString, listed);
    Rig rig(type);
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    rig.Dock.setAnswer(answer);
    // A matching answer behind it shows that the first one was handled.
    rig.Enumerator.StartEnumeration();
    // The dock's answer must be on its way before the marker is sent, so that it is first in the
    // listener's queue.
    QVERIFY(QTest::qWaitFor([&] { return rig.Dock.answersSent() == 1; }, 2000));
    rig.SendAnswer(QByteArray("end ") + TDockEnumerator::DockTypeName(type).toLatin1());
    // One entry for the marker, and one more if the answer itself is to be listed.
    const int expected = listed.isNull() ? 1 : 2;
    QVERIFY(rig.WaitForEntries(expected));
    SettleFor(30);
    QCOMPARE(rig.Enumerator.DockList().size(), expected);
    QCOMPARE(rig.Enumerator.AddressList().size(), expected);
    // An answer that isn't listed raises no event.
    QCOMPARE(rig.ListChanged.size(), expected);
    if (!listed.isNull()) {
        QCOMPARE(rig.Enumerator.DockList().first(), listed);
        QCOMPARE(rig.Enumerator.AddressList().first(), rig.DockAddress.toString());
    }
}

void TestDockEnumerator::twoAnswersGiveTwoEntries()
{
    Rig rig;
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    rig.Dock.setAnswerCount(2);
    rig.Enumerator.StartEnumeration();
    QVERIFY(rig.WaitForEntries(2));
    SettleFor(50);
    // The same text from the same address is listed twice; entries are not merged.
    QCOMPARE(rig.Enumerator.DockList(), (QStringList{QStringLiteral("KV5 Dock"), QStringLiteral("KV5 Dock")}));
    const QString address = rig.DockAddress.toString();
    QCOMPARE(rig.Enumerator.AddressList(), (QStringList{address, address}));
    QCOMPARE(rig.ListChanged.size(), 2);
    // Each event sees the lists as they are after its own answer.
    QCOMPARE(rig.DockListSeen.first().size(), 1);
    QCOMPARE(rig.DockListSeen.last().size(), 2);
}

void TestDockEnumerator::answerOnAnotherPortIsIgnored()
{
    Rig rig;
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    rig.Dock.setAnswerCount(0);
    rig.Enumerator.StartEnumeration();
    // 6457, 6459 and 6463 are the listen ports of the other types, 6462 is the enquiry port of KV5
    // itself.
    for (const quint16 port : {6457, 6459, 6462, 6463})
        rig.SendAnswer("KV5 Dock", port);
    // Goes to the right port after the others, so once it is listed they have had their chance
    // too.
    rig.SendAnswer("KV5 last");
    QVERIFY(rig.WaitForEntries(1));
    SettleFor(30);
    QCOMPARE(rig.Enumerator.DockList(), QStringList{QStringLiteral("KV5 last")});
}

void TestDockEnumerator::datagramSizes_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("listed");
    QTest::newRow("1023") << 1023 << true;
    QTest::newRow("1024, read whole") << 1024 << true;
    // One byte over the limit drops the datagram whole; it isn't cut to 1024 bytes and listed.
    QTest::newRow("1025, too long") << 1025 << false;
    QTest::newRow("2000, too long") << 2000 << false;
}

void TestDockEnumerator::datagramSizes()
{
    QFETCH(int, size);
    QFETCH(bool, listed);
    Rig rig;
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    rig.Dock.setAnswerCount(0);
    rig.Enumerator.StartEnumeration();
    QByteArray answer = "KV5 ";
    // For 1024 this gives 4 bytes of "KV5 ", 1019 of x and the final Z. The Z shows whether the
    // last byte arrived, since a text cut short would end in x.
    answer += QByteArray(size - answer.size() - 1, 'x');
    answer += 'Z';
    rig.SendAnswer(answer);
    rig.SendAnswer("KV5 last");
    // The marker is sent second, so with one entry expected it must be the marker and the long
    // datagram is already dealt with.
    QVERIFY(rig.WaitForEntries(listed ? 2 : 1));
    SettleFor(30);
    if (listed) {
        QCOMPARE(rig.Enumerator.DockList().size(), 2);
        QCOMPARE(rig.Enumerator.DockList().first(), QString::fromLatin1(answer));
    } else {
        QCOMPARE(rig.Enumerator.DockList(), QStringList{QStringLiteral("KV5 last")});
    }
}

void TestDockEnumerator::windowEndsAndKeepsLists()
{
    Rig rig;
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    rig.Enumerator.StartEnumeration();
    QVERIFY(rig.WaitForEntries(1));
    QVERIFY(rig.Enumerator.Listening());
    QVERIFY(!PortIsFree(rig.Host, 6461));
    QVERIFY(QTest::qWaitFor([&] { return !rig.Enumerator.Listening(); }, kWindowMs + 5000));
    // The listener is closed: its port is free again. The lists stay.
    QVERIFY(PortIsFree(rig.Host, 6461));
    QCOMPARE(rig.Enumerator.DockList(), QStringList{QStringLiteral("KV5 Dock")});
    QCOMPARE(rig.Enumerator.AddressList(), QStringList{rig.DockAddress.toString()});
    QCOMPARE(rig.ListChanged.size(), 1);
    // The window does not open again by itself.
    SettleFor(kWindowMs + 100);
    QVERIFY(!rig.Enumerator.Listening());
    // Still the one enquiry, so the extra wait brought no second pass.
    QCOMPARE(rig.Dock.enquiries().size(), 1);
}

void TestDockEnumerator::answerAfterWindowIsNotListed()
{
    Rig rig;
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    // The dock answers only after the window has ended.
    rig.Dock.setAnswerDelay(kWindowMs + 300);
    rig.Enumerator.StartEnumeration();
    // The answer is sent 700 ms after the enquiry while the window ends at 400 ms, so the limit
    // has to reach well past both.
    QVERIFY(QTest::qWaitFor([&] { return rig.Dock.answersSent() == 1; }, kWindowMs + 5000));
    // Time for the late datagram to reach the closed port and do nothing.
    SettleFor(100);
    QVERIFY(!rig.Enumerator.Listening());
    QVERIFY(rig.Enumerator.DockList().isEmpty());
    QVERIFY(rig.Enumerator.AddressList().isEmpty());
    QVERIFY(rig.ListChanged.isEmpty());
}

void TestDockEnumerator::restartEmptiesListsAndOpensNewWindow()
{
    Rig rig;
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    rig.Enumerator.StartEnumeration();
    QVERIFY(rig.WaitForEntries(1));
    // Started after the first answer, so a little later than the window itself. Once it shows more
    // than 500 ms, the first window of 400 ms is certainly over.
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    // The dock is silent in the second pass, so the lists stay empty until the test sends an
    // answer itself.
    rig.Dock.setAnswerCount(0);
    // Late in the first window.
    SettleFor(kWindowMs * 3 / 4);
    QVERIFY(rig.Enumerator.Listening());
    // Cleared so that the check below sees only events of the restart.
    rig.ListChanged.clear();
    rig.Enumerator.StartEnumeration();
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    // Emptied at once, without an event.
    QVERIFY(rig.Enumerator.DockList().isEmpty());
    QVERIFY(rig.Enumerator.AddressList().isEmpty());
    QVERIFY(rig.ListChanged.isEmpty());
    QVERIFY(rig.Enumerator.Listening());
    QVERIFY(QTest::qWaitFor([&] { return rig.Dock.enquiries().size() == 2; }, 2000));

    // Past the end of the first window the second one still runs.
    QVERIFY(QTest::qWaitFor([&] { return sinceFirst.elapsed() > kWindowMs + 100; }, 5000));
    // The second window starts near 300 ms and ends near 700, so at 500 it should be open. On a
    // slow machine it may have run out by now, and then the check is left out.
    if (sinceSecond.elapsed() < kWindowMs - 20)
        QVERIFY(rig.Enumerator.Listening());
    rig.SendAnswer("KV5 second pass");
    QVERIFY(rig.WaitForEntries(1));
    QCOMPARE(rig.Enumerator.DockList(), QStringList{QStringLiteral("KV5 second pass")});
    QVERIFY(QTest::qWaitFor([&] { return !rig.Enumerator.Listening(); }, kWindowMs + 5000));
    // The restart gave a full window and not the rest of the first one. The clock started just
    // after the window did, hence the 20 ms of tolerance.
    QVERIFY(sinceSecond.elapsed() >= kWindowMs - 20);
}

void TestDockEnumerator::dockTypeTakesEffectAtNextStart()
{
    Rig rig;
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    rig.Enumerator.StartEnumeration();
    QVERIFY(rig.WaitForEntries(1));
    // A change during the window does not touch the running pass.
    rig.Enumerator.SetDockType(tpZRT);
    // The port is given because SendAnswer() would by now choose 6463, the one for ZRT.
    rig.SendAnswer("KV5 still", 6461);
    QVERIFY(rig.WaitForEntries(2));
    QVERIFY(!PortIsFree(rig.Host, 6461));
    // The new type opens no listener before the next start.
    QVERIFY(PortIsFree(rig.Host, 6463));

    DiscoveryResponder zrt;
    zrt.setDockType(DiscoveryDockType::ZRT);
    // Both docks can share one address because their enquiry ports differ, 6462 and 6464.
    QVERIFY2(zrt.start(rig.DockAddress), qPrintable(zrt.errorString()));
    rig.Enumerator.StartEnumeration();
    QVERIFY(rig.WaitForEntries(1));
    QCOMPARE(rig.Enumerator.DockList(), QStringList{QStringLiteral("ZRT Dock")});
    QVERIFY(PortIsFree(rig.Host, 6461));
    // The second enquiry went to the new type's port only.
    QCOMPARE(rig.Dock.enquiries().size(), 1);
    QCOMPARE(zrt.enquiries().size(), 1);
}

void TestDockEnumerator::takenListenPortRaisesToCaller()
{
    Rig rig;
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    rig.Enumerator.StartEnumeration();
    QVERIFY(rig.WaitForEntries(1));
    // The enumerator has to give the port up first, or the holder below couldn't take it.
    QVERIFY(QTest::qWaitFor([&] { return !rig.Enumerator.Listening(); }, kWindowMs + 5000));

    // Another program holds the listen port.
    PortHolder other(rig.Host, 6461);
    QVERIFY(other.Held());
    int error = 0;
    QString text;
    try {
        // If nothing is thrown, error stays 0 and the comparison below fails.
        rig.Enumerator.StartEnumeration();
    } catch (const platform::ESocketException& e) {
        error = e.ErrorCode();
        text = e.Text();
    }
    // The system's error is reported under its Winsock number, 10048.
    QCOMPARE(error, int(platform::WSAEADDRINUSE));
    QCOMPARE(text, QStringLiteral("Address already in use (#10048 in bind)"));
    // Idle, lists untouched, nothing sent, no window.
    QVERIFY(!rig.Enumerator.Listening());
    // The listen port is bound before the lists are emptied, so a start that fails there leaves
    // the results of the last pass in place.
    QCOMPARE(rig.Enumerator.DockList(), QStringList{QStringLiteral("KV5 Dock")});
    QCOMPARE(rig.Enumerator.AddressList(), QStringList{rig.DockAddress.toString()});
    // A full window has to go by before the absence of an enquiry and of messages means anything.
    SettleFor(kWindowMs + 100);
    QCOMPARE(rig.Dock.enquiries().size(), 1);
    QVERIFY(rig.Messages.Messages().isEmpty());
}

void TestDockEnumerator::enquirySocketFailureRaisesToCaller()
{
    Rig rig;
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    rig.Enumerator.StartEnumeration();
    QVERIFY(rig.WaitForEntries(1));
    // An enquiry socket that can't be opened (no destination).
    rig.Enumerator.SetEnquiryAddress(QString());
    int error = 0;
    try {
        rig.Enumerator.StartEnumeration();
    } catch (const platform::ESocketException& e) {
        error = e.ErrorCode();
    }
    // This failure comes later in the start than a taken listen port: the listener is already open
    // and the lists are empty, but the window has not begun.
    QCOMPARE(error, int(platform::WSAEDESTADDRREQ));
    // Lists emptied, the listener open with no window running.
    QVERIFY(rig.Enumerator.DockList().isEmpty());
    QVERIFY(rig.Enumerator.AddressList().isEmpty());
    QVERIFY(rig.Enumerator.Listening());
    // Longer than a window: with no timer running nothing closes the listener, and answers are
    // still listed.
    SettleFor(kWindowMs + 200);
    QVERIFY(rig.Enumerator.Listening());
    rig.SendAnswer("KV5 meanwhile");
    QVERIFY(rig.WaitForEntries(1));
    // The next start works again.
    rig.Enumerator.SetEnquiryAddress(rig.DockAddress.toString());
    // The listener is still open from the failed start, so this one has to close it before it can
    // bind the same port again.
    rig.Enumerator.StartEnumeration();
    QVERIFY(rig.WaitForEntries(1));
    QCOMPARE(rig.Enumerator.DockList(), QStringList{QStringLiteral("KV5 Dock")});
    // One from the first start and one from the last; the failed start sent none.
    QCOMPARE(rig.Dock.enquiries().size(), 2);
    QVERIFY(rig.Messages.Messages().isEmpty());
}

void TestDockEnumerator::restartFromInsideListChanged()
{
    Rig rig;
    QVERIFY2(rig.Started, qPrintable(rig.Dock.errorString()));
    int passes = 0;
    platform::AssignHandler(&rig.Enumerator, &TDockEnumerator::OnListChanged, &rig.Enumerator, [&](QObject*) {
        // Each of the first two events starts a new pass while the enumerator is still handling
        // the answer that raised it, so the listener is replaced under its own read. The third
        // lets the pass run on.
        if (++passes < 3)
            rig.Enumerator.StartEnumeration();
    });
    rig.Enumerator.StartEnumeration();
    QVERIFY(QTest::qWaitFor([&] { return passes == 3; }, 3000));
    SettleFor(50);
    QCOMPARE(rig.Dock.enquiries().size(), 3);
    // One entry and not three, since each restart empties the lists.
    QCOMPARE(rig.Enumerator.DockList(), QStringList{QStringLiteral("KV5 Dock")});
    QVERIFY(rig.Enumerator.Listening());
}

void TestDockEnumerator::deletedInsideListChanged()
{
    const QHostAddress host = testing::NextLoopbackAddress();
    const QHostAddress dockAddress = testing::NextLoopbackAddress();
    DiscoveryResponder dock;
    // Three answers, so that more datagrams may be waiting when the handler deletes the enumerator
    // on the first. Reading on after that would use a destroyed object.
    dock.setAnswerCount(3);
    QVERIFY2(dock.start(dockAddress), qPrintable(dock.errorString()));
    // QPointer becomes null when the object is destroyed, which is what the wait below looks for.
    QPointer<TDockEnumerator> enumerator = new TDockEnumerator;
    enumerator->SetDockType(tpKV5);
    enumerator->SetLocalAddress(host.toString());
    enumerator->SetEnquiryAddress(dockAddress.toString());
    enumerator->SetAnswerWindow(kWindowMs);
    int events = 0;
    platform::AssignHandler(enumerator.data(), &TDockEnumerator::OnListChanged, enumerator.data(), [&](QObject*) {
        ++events;
        delete enumerator.data();
    });
    enumerator->StartEnumeration();
    QVERIFY(QTest::qWaitFor([&] { return enumerator.isNull(); }, 2000));
    SettleFor(100);
    // The answers left over raise no further event.
    QCOMPARE(events, 1);
    QVERIFY(PortIsFree(host, 6461));
}

void TestDockEnumerator::destructionClosesListener()
{
    const QHostAddress host = testing::NextLoopbackAddress();
    {
        TDockEnumerator enumerator;
        enumerator.SetDockType(tpKV5);
        enumerator.SetLocalAddress(host.toString());
        // No dock is started at this address; the test needs only the open listener and the
        // running window.
        enumerator.SetEnquiryAddress(testing::NextLoopbackAddress().toString());
        enumerator.SetAnswerWindow(kWindowMs);
        enumerator.StartEnumeration();
        // Shows that the port was really held, or the check after the block would pass without a
        // listener.
        QVERIFY(!PortIsFree(host, 6461));
    }
    QVERIFY(PortIsFree(host, 6461));
    // No timer of the destroyed enumerator fires later.
    SettleFor(kWindowMs + 100);
}

QTEST_MAIN(TestDockEnumerator)
#include "test_dock_enumerator.moc"
