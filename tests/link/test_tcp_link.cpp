// Opening, closing and losing the two TCP connections to the dock.

#include "testing/LinkRig.h"
#include "testing/Settle.h"

#include "platform/Pacing.h"
#include "platform/TcpClientSocket.h"
#include "platform/Wait.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using sim::Channel;
using sim::PortMode;

namespace {

// Counts the component's link events.
struct LinkEvents {
    // Ties counters to the dock's three link signals. The lambdas hold this, so the object must
    // stay where it was built. Declare it after the rig it watches: it is then destroyed first,
    // and a close raised by the dying dock no longer reaches it.
    explicit LinkEvents(TVeltronaKV5Dock& dock)
    {
        QObject::connect(&dock, &TVeltronaKV5Dock::OnTCPConnected, &Context, [this, &dock](QObject* s) {
            ++Connected;
            SenderOk = SenderOk && s == &dock;
        });
        QObject::connect(&dock, &TVeltronaKV5Dock::OnTCPClosed, &Context, [this, &dock](QObject* s) {
            ++Closed;
            SenderOk = SenderOk && s == &dock;
        });
        QObject::connect(&dock, &TVeltronaKV5Dock::OnTCPError, &Context,
                         [this](QObject*, int channel, int error, const QString& text) {
                             // Joins channel, code and text, so that a test can compare the whole
                             // report or just its start: a send on the closed control connection
                             // gives "0 10057 Socket is not connected".
                             Errors << QStringLiteral("%1 %2 %3").arg(channel).arg(error).arg(text);
                         });
    }
    // Receiver of the three connections; Qt drops them when it is destroyed.
    QObject Context;
    int Connected = 0;
    int Closed = 0;
    bool SenderOk = true;
    QStringList Errors;
};

}  // namespace

// Each test builds its own rig, so no connection or count carries over. Plain checks cover what
// must hold as soon as a call returns; the QTRY_ ones run the event loop for what arrives later.
class TcpLinkTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { platform::SetPacingScale(0.05); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    void enableOpensBothConnectionsOnce()
    {
        LinkRig rig;
        LinkEvents events(rig.Dock);

        QVERIFY(rig.Enable());
        QCOMPARE(events.Connected, 1);
        QVERIFY(rig.Tcp().isConnected(Channel::Control));
        QVERIFY(rig.Tcp().isConnected(Channel::Data));

        // Enabling an enabled link does nothing.
        rig.Dock.EnableDock(true);
        rig.Dock.setProperty("Enabled", true);
        // Gives an unwanted second connection time to show up before the counts are read.
        SettleFor(50);
        QCOMPARE(rig.Tcp().connectionCount(Channel::Control), 1);
        QCOMPARE(rig.Tcp().connectionCount(Channel::Data), 1);
        QCOMPARE(events.Connected, 1);
        QVERIFY(events.SenderOk);
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    void disableClosesBothOnceAndClearsTheCommand()
    {
        LinkRig rig;
        LinkEvents events(rig.Dock);
        QVERIFY(rig.Enable());
        // Set by hand, with no command under way, so the csNone expected below has to come from
        // the disable.
        rig.Dock.CommandStatus = csPending;

        rig.Dock.EnableDock(false);
        QVERIFY(!rig.Dock.IsEnabled());
        // Checked without waiting: the closed event is raised before EnableDock returns.
        QCOMPARE(events.Closed, 1);
        QCOMPARE(rig.Dock.CommandStatus, csNone);
        QTRY_VERIFY(!rig.Tcp().isConnected(Channel::Control) && !rig.Tcp().isConnected(Channel::Data));

        // Disabling a disabled link does nothing, not even the status.
        rig.Dock.CommandStatus = csFailed;
        // csFailed differs from the csNone that a real disable leaves, so a second reset would be
        // visible.
        rig.Dock.EnableDock(false);
        QCOMPARE(rig.Dock.CommandStatus, csFailed);
        QCOMPARE(events.Closed, 1);
        QVERIFY(events.SenderOk);

        // The address and ports survive: the pair opens again.
        QVERIFY(rig.Enable());
        QCOMPARE(events.Connected, 2);
    }

    void dockDropsOneConnection_data()
    {
        QTest::addColumn<Channel>("channel");
        QTest::addColumn<bool>("reset");
        QTest::newRow("control closed") << Channel::Control << false;
        QTest::newRow("control reset") << Channel::Control << true;
        QTest::newRow("data closed") << Channel::Data << false;
        QTest::newRow("data reset") << Channel::Data << true;
    }

    // Losing either half must take down the pair and be reported once, whether the dock closed the
    // connection in order or reset it.
    void dockDropsOneConnection()
    {
        QFETCH(Channel, channel);
        QFETCH(bool, reset);
        LinkRig rig;
        LinkEvents events(rig.Dock);
        QVERIFY(rig.Enable());

        if (reset)
            rig.Tcp().resetConnection(channel);
        else
            rig.Tcp().closeConnection(channel);

        // By the time the event is counted both sockets must already be closed, as the checks that
        // follow do not wait.
        QTRY_COMPARE(events.Closed, 1);
        QVERIFY(!rig.Dock.IsEnabled());
        QCOMPARE(rig.Dock.ControlSocket->GetState(), platform::TcpClientSocket::State::Closed);
        QCOMPARE(rig.Dock.DataSocket->GetState(), platform::TcpClientSocket::State::Closed);
        // The component closed the other connection itself.
        QTRY_VERIFY(!rig.Tcp().isConnected(Channel::Control) && !rig.Tcp().isConnected(Channel::Data));
        // Closing the other socket could raise a second event later; the pause would let it in.
        SettleFor(50);
        QCOMPARE(events.Closed, 1);
    }

    void refusedPort_data()
    {
        QTest::addColumn<PortMode>("control");
        QTest::addColumn<PortMode>("data");
        QTest::newRow("data refused") << PortMode::Accept << PortMode::Refuse;
        QTest::newRow("control refused") << PortMode::Refuse << PortMode::Accept;
        QTest::newRow("nothing listens") << PortMode::Refuse << PortMode::Refuse;
    }

    // A pair with a refused half does not count as opened: OnTCPConnected stays silent even where
    // the other port accepts. OnTCPClosed still comes once, also when both ports refuse.
    void refusedPort()
    {
        QFETCH(PortMode, control);
        QFETCH(PortMode, data);
        LinkRig rig;
        LinkEvents events(rig.Dock);
        QVERIFY(rig.Tcp().setPortMode(Channel::Control, control));
        QVERIFY(rig.Tcp().setPortMode(Channel::Data, data));

        QVERIFY(!rig.Enable());
        // Waits, since one of the two attempts may end after Enable has returned.
        QTRY_COMPARE(events.Closed, 1);
        QCOMPARE(events.Connected, 0);
        QVERIFY(!rig.Dock.IsEnabled());
        QTRY_VERIFY(!rig.Tcp().isConnected(Channel::Control) && !rig.Tcp().isConnected(Channel::Data));
        SettleFor(50);
        QCOMPARE(events.Closed, 1);
        // One attempt per connection, however it ended.
        QVERIFY(rig.Tcp().connectionCount(Channel::Data) <= 1);
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    // An unanswered port leaves its socket in Connecting instead of ending the attempt. Enable
    // gives up and the control half that had succeeded is closed, so the pair is neither connected
    // nor fully closed.
    void unansweredDataPortClosesTheControlHalf()
    {
        LinkRig rig;
        LinkEvents events(rig.Dock);
        QVERIFY(rig.Tcp().setPortMode(Channel::Data, PortMode::Unanswered));

        QVERIFY(!rig.Enable());
        QCOMPARE(rig.Tcp().connectionCount(Channel::Control), 1);
        QTRY_VERIFY(!rig.Tcp().isConnected(Channel::Control));
        QCOMPARE(rig.Dock.ControlSocket->GetState(), platform::TcpClientSocket::State::Closed);
        QCOMPARE(rig.Dock.DataSocket->GetState(), platform::TcpClientSocket::State::Connecting);
        SettleFor(100);
        // The data connection is still trying, so the pair is not closed yet.
        QCOMPARE(events.Closed, 0);
        QCOMPARE(events.Connected, 0);

        // Opening again finds the data connection busy: its port and address are refused.
        rig.Dock.EnableDock(true);
        QVERIFY(!rig.Dock.IsEnabled());
        // Uses contains because the port and the address are refused separately, so other entries
        // may stand beside this one.
        QVERIFY(events.Errors.contains(QStringLiteral("1 10056 Socket is already connected")));
    }

    // (Host names are not tried here: looking one up would leave the machine.)
    void unusableAddressIsReportedOnBothChannels_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("error");
        QTest::newRow("empty") << QString() << 10039;
    }

    // An address the sockets cannot use fails before a connection is made, so there are errors on
    // both channels but no closed event.
    void unusableAddressIsReportedOnBothChannels()
    {
        QFETCH(QString, address);
        QFETCH(int, error);
        LinkRig rig;
        LinkEvents events(rig.Dock);
        rig.Dock.EthernetAddress = address;

        QVERIFY(!rig.Enable());
        QVERIFY(events.Errors.size() >= 2);
        // Compares channel and code but not the wording. The trailing space ends the number: for
        // 10039 the prefix is "0 10039 ", which a longer code would not match.
        QVERIFY(events.Errors[0].startsWith(QStringLiteral("0 %1 ").arg(error)));
        QVERIFY(events.Errors[1].startsWith(QStringLiteral("1 %1 ").arg(error)));
        QCOMPARE(events.Closed, 0);
        QCOMPARE(rig.Tcp().connectionCount(Channel::Control), 0);
    }

    void sendOnAClosedConnectionReportsItsChannel()
    {
        LinkRig rig;
        LinkEvents events(rig.Dock);
        // The rig has not been enabled. SendStr reports the error before it returns -1, so the
        // list can be compared at once, with one entry per call in call order.
        QCOMPARE(rig.Dock.ControlSocket->SendStr("TEM"), -1);
        QCOMPARE(rig.Dock.DataSocket->SendStr("xyz"), -1);
        QCOMPARE(events.Errors,
                 QStringList({QStringLiteral("0 10057 Socket is not connected"),
                              QStringLiteral("1 10057 Socket is not connected")}));
    }

    void destroyingAnEnabledComponentClosesItsLink()
    {
        LinkRig rig;
        // A second component on the rig's address, held on the heap so that the test chooses when
        // it dies. The rig's own Dock stays disabled, so the connections at the simulator belong
        // to this one.
        auto dock = std::make_unique<TVeltronaKV5Dock>();
        dock->EthernetAddress = rig.Address.toString();
        dock->EnableDock(true);
        QVERIFY(dock->IsEnabled());
        int closed = 0;
        QObject::connect(dock.get(), &TVeltronaKV5Dock::OnTCPClosed, [&closed] { ++closed; });

        // Has to happen while closed is in scope: that variable is declared after dock and would
        // be gone first at the end of the function, with the handler still connected.
        dock.reset();
        QCOMPARE(closed, 1);
        QTRY_VERIFY(!rig.Tcp().isConnected(Channel::Control) && !rig.Tcp().isConnected(Channel::Data));
    }

    // Parsing works on one received block at a time and carries nothing over to the next. The
    // debug signal shows the blocks, the two event signals what was made of them.
    void blocksAreParsedAsTheyArrive()
    {
        LinkRig rig;
        QVERIFY(rig.Enable());
        QList<QByteArray> blocks;
        QStringList events;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugRcvControlData,
                         [&blocks](QObject*, const QByteArray& b) { blocks << b; });
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDeviceInRange, [&events] { events << "InRange"; });
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDeviceRemoved, [&events] { events << "Removed"; });

        // Eight bytes in one send make a single block that yields two events, EVT4 as in range and
        // then EVT5 as removed.
        rig.Tcp().sendControl("EVT4EVT5");
        QTRY_COMPARE(blocks.size(), 1);
        QCOMPARE(blocks[0], QByteArray("EVT4EVT5"));
        QCOMPARE(events, QStringList({"InRange", "Removed"}));

        // A message cut over two receives is two blocks, and neither is an event.
        rig.Tcp().sendControlSplit("EV", "T4");
        QTRY_COMPARE(blocks.size(), 3);
        QCOMPARE(blocks[1], QByteArray("EV"));
        QCOMPARE(blocks[2], QByteArray("T4"));
        QCOMPARE(events.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TcpLinkTest)
#include "test_tcp_link.moc"
