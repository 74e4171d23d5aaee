// Commands over TCP and over USB: acknowledgement, refusal, time-out and a link
// that drops.

#include "testing/LinkRig.h"
#include "testing/Settle.h"

#include "platform/Pacing.h"
#include "platform/Timer.h"
#include "platform/Wait.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

using sim::Channel;
using sim::Reply;

class CommandExecutionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { platform::SetPacingScale(0.05); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    void acknowledgedCommand_data() { AddTransportRows(); }
    void acknowledgedCommand()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        QList<QByteArray> sent;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugSndControlData,
                         [&sent](QObject*, const QByteArray& d) { sent << d; });

        QVERIFY(rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(rig.Dock.CommandStatus, csAcknowledged);
        QVERIFY(!rig.Dock.CommandTimer->Enabled());
        QCOMPARE(rig.Dock.GetLastCommand(), QByteArray("TEM"));
        QCOMPARE(sent, QList<QByteArray>({"TEM"}));
        QTRY_COMPARE(rig.Sim().commands(), QList<QByteArray>({"TEM"}));
    }

    void replyPayloadReachesTheField_data() { AddTransportRows(); }
    void replyPayloadReachesTheField()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        rig.Sim().setReply("GFD", Reply::ack("Jan 12 2024"));
        rig.Dock.ExpectedAck = ackFlashDateTime;
        QVERIFY(rig.Dock.ExecuteCommand("GFD"));
        QCOMPARE(rig.Dock.FlashDateText, QByteArray("Jan 12 2024"));
    }

    void lastCommand_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("lastCommand");
        for (Transport via : {Transport::Tcp, Transport::Usb}) {
            const char* on = TransportName(via);
            QTest::addRow("%s: lower case", on) << via << QByteArray("rlc0") << QByteArray("RLC");
            QTest::addRow("%s: with payload", on) << via << QByteArray("LCD1Hello           ") << QByteArray("LCD");
            QTest::addRow("%s: two characters", on) << via << QByteArray("ab") << QByteArray("OLD");
        }
    }

    void lastCommand()
    {
        QFETCH(Transport, transport);
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, lastCommand);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        rig.Dock.SetTimerInterval(300);
        rig.Dock.SetLastCommand("OLD");
        rig.Dock.ExecuteCommand(command);
        QCOMPARE(rig.Dock.GetLastCommand(), lastCommand);
    }

    void timeOut_data() { AddTransportRows(); }
    void timeOut()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        rig.Dock.SetTimerInterval(300);
        rig.Sim().setReply("TEM", Reply::silent());
        int timeOuts = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnCmdTimeOut, [&timeOuts, &rig](QObject* s) {
            QCOMPARE(s, &rig.Dock);
            ++timeOuts;
        });

        QVERIFY(!rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(timeOuts, 1);
        QCOMPARE(rig.Dock.CommandStatus, csNone);
        QVERIFY(!rig.Dock.CommandTimer->Enabled());
        QVERIFY(rig.Dock.IsEnabled());
    }

    // A refusal leaves the time-out running; a later command does not restart
    // it and is ended by the first command's time-out.
    void refusalLeavesTheTimerRunning_data() { AddTransportRows(); }
    void refusalLeavesTheTimerRunning()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        const int timeOut = 2000;
        rig.Dock.SetTimerInterval(timeOut);
        rig.Sim().setReplyOnce("TEM", Reply::nak());
        rig.Sim().setReply("ADC", Reply::silent());
        int timeOuts = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnCmdTimeOut, [&timeOuts] { ++timeOuts; });

        QElapsedTimer sinceFirst;
        sinceFirst.start();
        QVERIFY(!rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(rig.Dock.CommandStatus, csFailed);
        QVERIFY(rig.Dock.CommandTimer->Enabled());
        SettleFor(timeOut / 2);

        QElapsedTimer second;
        second.start();
        QVERIFY(!rig.Dock.ExecuteCommand("ADC"));
        QCOMPARE(timeOuts, 1);
        QCOMPARE(rig.Dock.CommandStatus, csNone);
        // Ended by the first command's countdown, not by a full one of its own.
        QVERIFY2(second.elapsed() < timeOut - timeOut / 4,
                 qPrintable(QStringLiteral("second command waited %1 ms").arg(second.elapsed())));
    }

    void commandWhilePendingIsNotSent_data() { AddTransportRows(); }
    void commandWhilePendingIsNotSent()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        // An event arrives while the command waits, its acknowledgement 100 ms later.
        rig.Sim().setReply("TEM", Reply::ack().withPrefix("EVT4").splitAtOffset(4, 100));
        int debugSends = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugSndControlData, [&debugSends] { ++debugSends; });
        int nestedResult = -1;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDeviceInRange,
                         [&] { nestedResult = rig.Dock.ExecuteCommand("ADC") ? 1 : 0; });

        QVERIFY(rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(nestedResult, 0);
        QCOMPARE(debugSends, 1);
        SettleFor(50);
        QCOMPARE(rig.Sim().commands(), QList<QByteArray>({"TEM"}));
    }

    // An acknowledgement that arrives while an event handler runs the event
    // loop is parsed there and completes the command.
    void acknowledgementDuringANestedWait_data() { AddTransportRows(); }
    void acknowledgementDuringANestedWait()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        rig.Sim().setReply("TEM", Reply::ack().withPrefix("EVT4").splitAtOffset(4, 30));
        TCommandStatus statusAfterHandler = csNone;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDeviceInRange, [&] {
            QElapsedTimer t;
            t.start();
            while (rig.Dock.CommandStatus == csPending && t.elapsed() < 2000)
                platform::WaitForEvents(10);
            statusAfterHandler = rig.Dock.CommandStatus;
        });

        QVERIFY(rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(statusAfterHandler, csAcknowledged);
    }

    void eventsInTheBlockComeBeforeItsAcknowledgement_data() { AddTransportRows(); }
    void eventsInTheBlockComeBeforeItsAcknowledgement()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        rig.Sim().setReply("TEM", Reply::ack().withPrefix(QByteArray("EVT7\x15", 5)));
        TCommandStatus statusAtEvent = csNone;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnStateChange,
                         [&](QObject*, TDockState) { statusAtEvent = rig.Dock.CommandStatus; });

        QVERIFY(rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(rig.Dock.DockState, Cmd_Spanning);
        QCOMPARE(statusAtEvent, csPending);
    }

    // A dock that drops the link right after its acknowledgement: the command
    // was acknowledged, and says so. Over TCP the dock closes one connection
    // as soon as the reply has gone out; over USB the dock leaves the bus as
    // soon as the host has taken the reply from its pipe (the bus keeps no
    // bytes of a device that is gone, where TCP delivers them before the close).
    void acknowledgementJustBeforeTheLinkDrops_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<Channel>("channel");
        QTest::newRow("TCP: control closed") << Transport::Tcp << Channel::Control;
        QTest::newRow("TCP: data closed") << Transport::Tcp << Channel::Data;
        QTest::newRow("USB: unplugged") << Transport::Usb << Channel::Control;
    }

    void acknowledgementJustBeforeTheLinkDrops()
    {
        QFETCH(Transport, transport);
        QFETCH(Channel, channel);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        const auto drop = [&rig, channel] {
            QTimer::singleShot(0, &rig.Sim(), [&rig, channel] { rig.DropLink(channel, LinkRig::Drop::Close); });
        };
        if (transport == Transport::Tcp)
            QObject::connect(&rig.Sim(), &sim::DockProtocol::commandReceived, &rig.Sim(), drop);
        else
            QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugRcvControlData, &rig.Sim(), drop);

        QVERIFY(rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(rig.Dock.CommandStatus, csAcknowledged);
        QTRY_VERIFY(!rig.Dock.IsEnabled());
    }

    // A command refused because another one is outstanding leaves the reply kind
    // of the outstanding one alone.
    void refusedNestedCommandKeepsTheReplyKind_data() { AddTransportRows(); }
    void refusedNestedCommandKeepsTheReplyKind()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        rig.Sim().setReply("GFD", Reply::ack("Jan 12 2024").withPrefix("EVT4").splitAtOffset(4, 30));
        bool nested = true;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDeviceInRange, [&] { nested = rig.Dock.GetConfiguration(); });

        QByteArray date;
        QVERIFY(rig.Dock.GetFlashDateTime(date));
        QVERIFY(!nested);
        QCOMPARE(date, QByteArray("Jan 12 2024"));
        QCOMPARE(rig.Dock.ExpectedAck, std::uint8_t(ackFlashDateTime));
    }

    // TCP only: over USB a command on a link that is not open is refused with
    // a message instead (test_dock_over_usb, notEnabled).
    void commandOnADisabledLink()
    {
        LinkRig rig(Transport::Tcp);
        QStringList errors;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnTCPError,
                         [&errors](QObject*, int channel, int error, const QString& text) {
                             errors << QStringLiteral("%1 %2 %3").arg(channel).arg(error).arg(text);
                         });

        QVERIFY(!rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(rig.Dock.CommandStatus, csFailed);
        QVERIFY(!rig.Dock.CommandTimer->Enabled());
        QCOMPARE(errors, QStringList({"0 10057 Socket is not connected"}));
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    // Over USB both channels go with the device: one row for a dock that
    // leaves the bus, one for a dock that leaves it having taken one byte of
    // the command.
    void linkDropsWhileWaiting_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<Channel>("channel");
        QTest::addColumn<int>("how");  // 0 close, 1 reset, 2 reset after the command's first byte
        QTest::newRow("TCP: control closed") << Transport::Tcp << Channel::Control << 0;
        QTest::newRow("TCP: control reset") << Transport::Tcp << Channel::Control << 1;
        QTest::newRow("TCP: data closed") << Transport::Tcp << Channel::Data << 0;
        QTest::newRow("TCP: data reset") << Transport::Tcp << Channel::Data << 1;
        QTest::newRow("TCP: control reset mid-command") << Transport::Tcp << Channel::Control << 2;
        QTest::newRow("USB: unplugged") << Transport::Usb << Channel::Control << 1;
        QTest::newRow("USB: unplugged mid-command") << Transport::Usb << Channel::Control << 2;
    }

    void linkDropsWhileWaiting()
    {
        QFETCH(Transport, transport);
        QFETCH(Channel, channel);
        QFETCH(int, how);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        rig.Dock.SetTimerInterval(10000);
        rig.Sim().setReply("TEM", Reply::silent());
        if (how == 2)
            rig.DropAfterBytes(channel, 1);
        else
            QTimer::singleShot(100, &rig.Sim(), [&rig, channel, how] {
                rig.DropLink(channel, how == 0 ? LinkRig::Drop::Close : LinkRig::Drop::Reset);
            });

        QVERIFY(!rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(rig.Dock.CommandStatus, csFailed);
        QVERIFY(!rig.Dock.CommandTimer->Enabled());
        QVERIFY(!rig.Dock.IsEnabled());
        // Over TCP the end of the link is reported once; over USB the device
        // reports its removal once for every pipe that fails with it.
        QTRY_VERIFY(rig.LinkLost() >= 1);
        SettleFor(50);
        if (transport == Transport::Tcp)
            QCOMPARE(rig.LinkLost(), 1);
    }
};

QTEST_GUILESS_MAIN(CommandExecutionTest)
#include "test_command_execution.moc"
