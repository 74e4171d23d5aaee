// Commands over TCP: acknowledgement, refusal, time-out and a link that drops.

#include "LinkRig.h"

#include "platform/Pacing.h"
#include "platform/Timer.h"
#include "platform/Wait.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

using sim::Channel;
using sim::Reply;

namespace {

constexpr int kAddressBlock = 3;

}  // namespace

class CommandExecutionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { platform::SetPacingScale(0.05); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    void acknowledgedCommand()
    {
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        QList<QByteArray> sent;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugSndControlData,
                         [&sent](QObject*, const QByteArray& d) { sent << d; });

        QVERIFY(rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(rig.Dock.CommandStatus, csAcknowledged);
        QVERIFY(!rig.Dock.CommandTimer->Enabled());
        QCOMPARE(rig.Dock.GetLastCommand(), QByteArray("TEM"));
        QCOMPARE(sent, QList<QByteArray>({"TEM"}));
        QTRY_COMPARE(rig.Sim.commands(), QList<QByteArray>({"TEM"}));
    }

    void replyPayloadReachesTheField()
    {
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        rig.Sim.setReply("GFD", Reply::ack("Jan 12 2024"));
        rig.Dock.ExpectedAck = ackFlashDateTime;
        QVERIFY(rig.Dock.ExecuteCommand("GFD"));
        QCOMPARE(rig.Dock.FlashDateText, QByteArray("Jan 12 2024"));
    }

    void lastCommand_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("lastCommand");
        QTest::newRow("lower case") << QByteArray("rlc0") << QByteArray("RLC");
        QTest::newRow("with payload") << QByteArray("LCD1Hello           ") << QByteArray("LCD");
        QTest::newRow("two characters") << QByteArray("ab") << QByteArray("OLD");
    }

    void lastCommand()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, lastCommand);
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        rig.Dock.SetTimerInterval(300);
        rig.Dock.SetLastCommand("OLD");
        rig.Dock.ExecuteCommand(command);
        QCOMPARE(rig.Dock.GetLastCommand(), lastCommand);
    }

    void timeOut()
    {
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        rig.Dock.SetTimerInterval(300);
        rig.Sim.setReply("TEM", Reply::silent());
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
    void refusalLeavesTheTimerRunning()
    {
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        const int timeOut = 2000;
        rig.Dock.SetTimerInterval(timeOut);
        rig.Sim.setReplyOnce("TEM", Reply::nak());
        rig.Sim.setReply("ADC", Reply::silent());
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

    void commandWhilePendingIsNotSent()
    {
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        // An event arrives while the command waits, its acknowledgement 100 ms later.
        rig.Sim.setReply("TEM", Reply::ack().withPrefix("EVT4").splitAtOffset(4, 100));
        int debugSends = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugSndControlData, [&debugSends] { ++debugSends; });
        int nestedResult = -1;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDeviceInRange,
                         [&] { nestedResult = rig.Dock.ExecuteCommand("ADC") ? 1 : 0; });

        QVERIFY(rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(nestedResult, 0);
        QCOMPARE(debugSends, 1);
        SettleFor(50);
        QCOMPARE(rig.Sim.commands(), QList<QByteArray>({"TEM"}));
    }

    // An acknowledgement that arrives while an event handler runs the event
    // loop is parsed there and completes the command.
    void acknowledgementDuringANestedWait()
    {
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        rig.Sim.setReply("TEM", Reply::ack().withPrefix("EVT4").splitAtOffset(4, 30));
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

    void eventsInTheBlockComeBeforeItsAcknowledgement()
    {
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        rig.Sim.setReply("TEM", Reply::ack().withPrefix(QByteArray("EVT7\x15", 5)));
        TCommandStatus statusAtEvent = csNone;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnStateChange,
                         [&](QObject*, TDockState) { statusAtEvent = rig.Dock.CommandStatus; });

        QVERIFY(rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(rig.Dock.DockState, Cmd_Spanning);
        QCOMPARE(statusAtEvent, csPending);
    }

    // A dock that drops the link right after its acknowledgement: the command
    // was acknowledged, and says so.
    void acknowledgementJustBeforeTheLinkDrops_data()
    {
        QTest::addColumn<Channel>("channel");
        QTest::newRow("control closed") << Channel::Control;
        QTest::newRow("data closed") << Channel::Data;
    }

    void acknowledgementJustBeforeTheLinkDrops()
    {
        QFETCH(Channel, channel);
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        QObject::connect(&rig.Sim, &sim::DockSimulator::commandReceived, &rig.Sim, [&rig, channel] {
            // After the reply has gone out.
            QTimer::singleShot(0, &rig.Sim, [&rig, channel] { rig.Sim.closeConnection(channel); });
        });

        QVERIFY(rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(rig.Dock.CommandStatus, csAcknowledged);
        QTRY_VERIFY(!rig.Dock.IsEnabled());
    }

    // A command refused because another one is outstanding leaves the reply kind
    // of the outstanding one alone.
    void refusedNestedCommandKeepsTheReplyKind()
    {
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        rig.Sim.setReply("GFD", Reply::ack("Jan 12 2024").withPrefix("EVT4").splitAtOffset(4, 30));
        bool nested = true;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDeviceInRange, [&] { nested = rig.Dock.GetConfiguration(); });

        QByteArray date;
        QVERIFY(rig.Dock.GetFlashDateTime(date));
        QVERIFY(!nested);
        QCOMPARE(date, QByteArray("Jan 12 2024"));
        QCOMPARE(rig.Dock.ExpectedAck, std::uint8_t(ackFlashDateTime));
    }

    void commandOnADisabledLink()
    {
        LinkRig rig(kAddressBlock);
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

    void linkDropsWhileWaiting_data()
    {
        QTest::addColumn<Channel>("channel");
        QTest::addColumn<int>("how");  // 0 close, 1 reset, 2 reset after the command's first byte
        QTest::newRow("control closed") << Channel::Control << 0;
        QTest::newRow("control reset") << Channel::Control << 1;
        QTest::newRow("data closed") << Channel::Data << 0;
        QTest::newRow("data reset") << Channel::Data << 1;
        QTest::newRow("control reset mid-command") << Channel::Control << 2;
    }

    void linkDropsWhileWaiting()
    {
        QFETCH(Channel, channel);
        QFETCH(int, how);
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        rig.Dock.SetTimerInterval(10000);
        rig.Sim.setReply("TEM", Reply::silent());
        int closed = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnTCPClosed, [&closed] { ++closed; });
        if (how == 2)
            rig.Sim.dropAfterBytes(channel, 1);
        else
            QTimer::singleShot(100, &rig.Sim, [&rig, channel, how] {
                if (how == 0)
                    rig.Sim.closeConnection(channel);
                else
                    rig.Sim.resetConnection(channel);
            });

        QVERIFY(!rig.Dock.ExecuteCommand("TEM"));
        QCOMPARE(rig.Dock.CommandStatus, csFailed);
        QVERIFY(!rig.Dock.CommandTimer->Enabled());
        QVERIFY(!rig.Dock.IsEnabled());
        QTRY_COMPARE(closed, 1);
        SettleFor(50);
        QCOMPARE(closed, 1);
    }
};

QTEST_GUILESS_MAIN(CommandExecutionTest)
#include "test_command_execution.moc"
