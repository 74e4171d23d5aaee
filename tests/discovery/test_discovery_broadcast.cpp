// Discovery as it runs on a network: the enquiry broadcast to 255.255.255.255,
// simulated docks answering it. The program first moves into a network
// namespace of its own that holds nothing but its loopback interface
// (PrivateNetwork.h), so no broadcast ever reaches the machine's own network;
// where that namespace can't be made, the program skips (exit code 77) and
// sends nothing. Every test checks again that it is inside that namespace
// before it starts a discovery pass.

#include "discovery/TDockEnumerator.h"
#include "platform/Events.h"
#include "platform/MessageSink.h"
#include "sim/DiscoveryResponder.h"
#include "testing/RecordingMessageSink.h"
#include "testing/Settle.h"
#include "tests/discovery/PrivateNetwork.h"

#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <cstdio>

using sim::DiscoveryDockType;
using sim::DiscoveryResponder;

namespace {

// Long enough for several answers over loopback, short because some tests wait until it has run
// out.
constexpr int kWindowMs = 500;

// Addresses of the simulated docks, on the namespace's loopback interface.
const QHostAddress kDockA(QStringLiteral("127.0.0.2"));
const QHostAddress kDockB(QStringLiteral("192.0.2.57"));
const QHostAddress kDockC(QStringLiteral("127.0.0.4"));

// A macro because QFAIL returns from the function it stands in: in a helper function it would
// leave only the helper, and the test would go on to broadcast.
#define REQUIRE_PRIVATE_NETWORK()                                                                                      \
    do {                                                                                                               \
        QString why;                                                                                                   \
        if (!privatenet::InPrivateNetwork(&why))                                                                       \
            QFAIL(qPrintable(QStringLiteral("refusing to broadcast: ") + why));                                        \
    } while (false)

// A KV5 enumerator as the window sets it up, with a short window.
struct Discovery {
    Discovery()
    {
        Enumerator.SetDockType(tpKV5);
        Enumerator.SetAnswerWindow(kWindowMs);
        platform::AssignHandler(&Enumerator, &TDockEnumerator::OnListChanged, &Enumerator,
                                [this](QObject* sender) { ListChanged << sender; });
    }

    // Pairs "address text" in order of address, for answers whose order of arrival is open.
    QList<QPair<QString, QString>> Entries() const
    {
        // value(i) gives an empty string when the address list is shorter, so lists that don't
        // match show up as a failed comparison and not as a crash.
        QList<QPair<QString, QString>> entries;
        for (int i = 0; i < Enumerator.DockList().size(); ++i)
            entries << qMakePair(Enumerator.AddressList().value(i), Enumerator.DockList().at(i));
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // Declared before the enumerator, so it is built first, destroyed last and present for all of
    // the enumerator's life.
    platform::RecordingMessageSink Messages;
    TDockEnumerator Enumerator;
    QList<QObject*> ListChanged;
};

bool WaitForWindowEnd(TDockEnumerator& enumerator)
{
    // qWaitFor runs the event loop, which sockets and timers need to make progress. The extra 5 s
    // are for a slow machine and cost nothing when the window ends on time.
    return QTest::qWaitFor([&] { return !enumerator.Listening(); }, kWindowMs + 5000);
}

// Takes the broadcast route away for the life of the object, so that the
// enquiry can't be sent.
struct NoBroadcastRoute {
    NoBroadcastRoute()
    {
        // The route was added without naming a table; ip puts broadcast routes into the table
        // "local" by itself, so that is where this one is removed from.
        Removed = privatenet::RunIp({QStringLiteral("route"), QStringLiteral("del"), QStringLiteral("broadcast"),
                                     QStringLiteral("255.255.255.255"), QStringLiteral("dev"), QStringLiteral("lo"),
                                     QStringLiteral("table"), QStringLiteral("local")},
                                    &Why);
    }
    ~NoBroadcastRoute()
    {
        // Puts back the route that EnterPrivateNetwork() made, with the same arguments, and only
        // if it was really taken away. A failure can't be reported from here; the next broadcast
        // would show it.
        if (Removed) {
            QString why;
            privatenet::RunIp({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("broadcast"),
                               QStringLiteral("255.255.255.255"), QStringLiteral("dev"), QStringLiteral("lo"),
                               QStringLiteral("src"), QStringLiteral("127.0.0.1")},
                              &why);
        }
    }
    bool Removed = false;
    QString Why;
};

}  // namespace

class TestDiscoveryBroadcast : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void broadcastFindsEveryDockOfTheType();
    void enquiryIsOneBroadcastToTheTypePort();
    void answerWithoutTheNameIsDropped();
    void noNetworkShowsMessage();
    void noNetworkRaisesEvent();
};

void TestDiscoveryBroadcast::initTestCase()
{
    // When initTestCase() fails, QTest runs none of the other tests, so this also keeps them from
    // starting without the namespace or without the second dock address.
    REQUIRE_PRIVATE_NETWORK();
    QString why;
    // A dock address outside 127/8, on the namespace's own loopback interface.
    QVERIFY2(privatenet::RunIp({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("192.0.2.57/32"),
                                QStringLiteral("dev"), QStringLiteral("lo")},
                               &why),
             qPrintable(why));
}

void TestDiscoveryBroadcast::broadcastFindsEveryDockOfTheType()
{
    REQUIRE_PRIVATE_NETWORK();
    DiscoveryResponder dockA;
    DiscoveryResponder dockB;
    // dockA keeps the default answer "KV5 Dock"; the different text tells the two entries apart.
    dockB.setAnswer("KV5 Dock B");
    DiscoveryResponder ardentrix;
    ardentrix.setDockType(DiscoveryDockType::Ardentrix);
    QVERIFY2(dockA.start(kDockA, DiscoveryResponder::WithBroadcasts), qPrintable(dockA.errorString()));
    QVERIFY2(dockB.start(kDockB, DiscoveryResponder::WithBroadcasts), qPrintable(dockB.errorString()));
    QVERIFY2(ardentrix.start(kDockC, DiscoveryResponder::WithBroadcasts), qPrintable(ardentrix.errorString()));

    Discovery discovery;
    discovery.Enumerator.StartEnumeration();
    QVERIFY(discovery.Enumerator.Listening());
    QVERIFY(QTest::qWaitFor([&] { return discovery.Enumerator.DockList().size() == 2; }, 3000));
    const QList<QPair<QString, QString>> expected{
        {QStringLiteral("127.0.0.2"), QStringLiteral("KV5 Dock")},
        {QStringLiteral("192.0.2.57"), QStringLiteral("KV5 Dock B")},
    };
    QCOMPARE(discovery.Entries(), expected);
    // One event for each answer, with the enumerator as sender.
    QCOMPARE(discovery.ListChanged, (QList<QObject*>{&discovery.Enumerator, &discovery.Enumerator}));
    // A dock of another type hears nothing on its own port.
    QVERIFY(ardentrix.enquiries().isEmpty());
    QVERIFY(WaitForWindowEnd(discovery.Enumerator));
    // Checked again at the end of the window, since the wait above stopped as soon as two entries
    // were there and would miss a third.
    QCOMPARE(discovery.Enumerator.DockList().size(), 2);
    QVERIFY(discovery.Messages.Messages().isEmpty());
}

void TestDiscoveryBroadcast::enquiryIsOneBroadcastToTheTypePort()
{
    REQUIRE_PRIVATE_NETWORK();
    DiscoveryResponder dock;
    // The dock records the enquiry but stays silent, so the lists must end up empty.
    dock.setAnswerCount(0);
    QVERIFY2(dock.start(kDockA, DiscoveryResponder::WithBroadcasts), qPrintable(dock.errorString()));
    // Anything sent to the other types' broadcast ports.
    QList<QUdpSocket*> others;
    // These are the enquiry ports of the three other types; 6462, the one for KV5, is held by the
    // simulated dock. The test object is the parent of the sockets, so they are still deleted if a
    // check returns early.
    for (const quint16 port : {6458, 6460, 6464}) {
        auto* other = new QUdpSocket(this);
        QVERIFY(other->bind(QHostAddress::AnyIPv4, port));
        others << other;
    }

    Discovery discovery;
    discovery.Enumerator.StartEnumeration();
    // The whole window has to pass before counting, or an enquiry repeated later would go
    // unnoticed.
    QVERIFY(WaitForWindowEnd(discovery.Enumerator));
    QCOMPARE(dock.enquiries().size(), 1);
    const sim::DiscoveryEnquiry enquiry = dock.enquiries().first();
    QCOMPARE(enquiry.datagram, QByteArrayLiteral("ENQ"));
    QCOMPARE(enquiry.to, QHostAddress(QStringLiteral("255.255.255.255")));
    // The source address comes from the src of the broadcast route.
    QCOMPARE(enquiry.from, QHostAddress(QStringLiteral("127.0.0.1")));
    for (QUdpSocket* other : std::as_const(others))
        QVERIFY(!other->hasPendingDatagrams());
    qDeleteAll(others);
    QVERIFY(discovery.Enumerator.DockList().isEmpty());
}

void TestDiscoveryBroadcast::answerWithoutTheNameIsDropped()
{
    REQUIRE_PRIVATE_NETWORK();
    DiscoveryResponder wrong;
    wrong.setAnswer("Ardentrix Dock");
    DiscoveryResponder right;
    // The delay lets the wrong answer arrive first, so by the time the right one is listed the
    // other has been received and passed over.
    right.setAnswerDelay(50);
    QVERIFY2(wrong.start(kDockA, DiscoveryResponder::WithBroadcasts), qPrintable(wrong.errorString()));
    QVERIFY2(right.start(kDockB, DiscoveryResponder::WithBroadcasts), qPrintable(right.errorString()));

    Discovery discovery;
    discovery.Enumerator.StartEnumeration();
    QVERIFY(QTest::qWaitFor([&] { return discovery.Enumerator.DockList().size() == 1; }, 3000));
    SettleFor(50);
    // Shows that the wrong dock did answer; otherwise its absence from the list would prove
    // nothing.
    QCOMPARE(wrong.answersSent(), 1);
    QCOMPARE(discovery.Enumerator.DockList(), QStringList{QStringLiteral("KV5 Dock")});
    QCOMPARE(discovery.Enumerator.AddressList(), QStringList{QStringLiteral("192.0.2.57")});
    // The dropped answer raises no event either.
    QCOMPARE(discovery.ListChanged.size(), 1);
}

void TestDiscoveryBroadcast::noNetworkShowsMessage()
{
    REQUIRE_PRIVATE_NETWORK();
    // This dock is up and able to answer, so the empty lists below come from the enquiry never
    // being sent.
    DiscoveryResponder dock;
    QVERIFY2(dock.start(kDockA, DiscoveryResponder::WithBroadcasts), qPrintable(dock.errorString()));
    Discovery discovery;
    {
        // The route needs to be gone only during StartEnumeration(), which tries to send before it
        // returns; at the end of the block it is put back.
        NoBroadcastRoute noRoute;
        QVERIFY2(noRoute.Removed, qPrintable(noRoute.Why));
        discovery.Enumerator.StartEnumeration();
    }
    // The message is there as soon as the call returns, with no run of the event loop between.
    QCOMPARE(discovery.Messages.Messages(),
             QStringList{QStringLiteral("Could not start dock auto detection, check your network!")});
    QCOMPARE(discovery.Messages.Captions(), QStringList{platform::ApplicationTitle()});
    // The window runs as usual and ends.
    QVERIFY(discovery.Enumerator.Listening());
    QVERIFY(WaitForWindowEnd(discovery.Enumerator));
    QVERIFY(discovery.Enumerator.DockList().isEmpty());
    QVERIFY(discovery.ListChanged.isEmpty());
    // The route has been back for the whole window, so this also shows that a failed enquiry is
    // not tried again later.
    QVERIFY(dock.enquiries().isEmpty());
}

void TestDiscoveryBroadcast::noNetworkRaisesEvent()
{
    REQUIRE_PRIVATE_NETWORK();
    Discovery discovery;
    QList<QObject*> failures;
    bool listeningInHandler = false;
    platform::AssignHandler(&discovery.Enumerator, &TDockEnumerator::OnEnumerationStartFailed, &discovery.Enumerator,
                            [&](QObject* sender) {
                                failures << sender;
                                // Read inside the handler to show that the listener is already
                                // open when the failure is reported.
                                listeningInHandler = discovery.Enumerator.Listening();
                            });
    {
        NoBroadcastRoute noRoute;
        QVERIFY2(noRoute.Removed, qPrintable(noRoute.Why));
        discovery.Enumerator.StartEnumeration();
    }
    QCOMPARE(failures, QList<QObject*>{&discovery.Enumerator});
    QVERIFY(listeningInHandler);
    // With a handler assigned the event takes the place of the message.
    QVERIFY(discovery.Messages.Messages().isEmpty());
    QVERIFY(discovery.Enumerator.Listening());

    // With the route back, the next start reaches the docks.
    DiscoveryResponder dock;
    // Started only now, so an entry can come from the second enquiry alone. That start happens
    // while the first window may still be running.
    QVERIFY2(dock.start(kDockA, DiscoveryResponder::WithBroadcasts), qPrintable(dock.errorString()));
    discovery.Enumerator.StartEnumeration();
    QVERIFY(QTest::qWaitFor([&] { return discovery.Enumerator.DockList().size() == 1; }, 3000));
    // Still the one failure from the first start.
    QCOMPARE(failures.size(), 1);
}

// Written by hand because QTEST_MAIN would create the application object first, and the move into
// the namespace has to come before that.
int main(int argc, char** argv)
{
    // Before anything starts a thread.
    QString why;
    if (!privatenet::EnterPrivateNetwork(&why)) {
        std::fprintf(stderr,
                     "SKIP: the broadcast tests run only in a network namespace of their own, and none "
                     "could be made: %s\n",
                     qPrintable(why));
        // CTest counts this code as skipped when the test names it as its SKIP_RETURN_CODE; the
        // return comes before a single datagram is sent.
        return privatenet::kSkipExitCode;
    }
    QCoreApplication app(argc, argv);
    TestDiscoveryBroadcast tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "test_discovery_broadcast.moc"
