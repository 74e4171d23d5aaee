// The dock operations both faces run, against the simulated dock over TCP and
// USB: an upload's named stages and progress, the dock's own error reports,
// and the bounds an interruption and the confirmation's time-out keep.

#include "ops/DockSession.h"

#include "dock/FlashImage.h"
#include "platform/Pacing.h"
#include "platform/Wait.h"
#include "sim/DockSimulator.h"
#include "testing/LinkRig.h"
#include "testing/LoopbackAddresses.h"
#include "tools/FirmwareImage.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

using ops::DockSession;
using ops::Outcome;
using ops::Stage;

Q_DECLARE_METATYPE(ops::Stage)

namespace {

FlashImage Image()
{
    FirmwareImage firmware;
    firmware.Version = 261;
    firmware.DateText = "Dec 14 2026 04:25:10";
    firmware.Seed = 11;
    return *FlashImage::FromBytes(firmware.Build(), QStringLiteral("fw.bin"));
}

// The simulated dock reports the image's version and date as its firmware.
void RunsImage(sim::SimulatedKv5Dock& dock, const FlashImage& image)
{
    dock.setFirmwareDate(image.DateText());
    QByteArray configuration = dock.configuration();
    configuration[8] = char(image.Version() >> 8);
    configuration[9] = char(image.Version() & 0xFF);
    dock.setConfiguration(configuration);
}

struct Recorder final : ops::OperationObserver {
    void Connected() override { ++connected; }
    void StageStarted(Stage s) override { stages << s; }
    void Progress(Stage s, qint64 done, qint64 total) override { progress << std::make_tuple(s, done, total); }
    void Note(const QString& text) override { notes << text; }
    int connected = 0;
    QList<Stage> stages;
    QList<std::tuple<Stage, qint64, qint64>> progress;
    QStringList notes;
};

// A dock that never answers a connect, at full pace: the 5 s connect wait is real.
struct SilentDock {
    SilentDock()
    {
        QVERIFY(sim.setPortMode(sim::Channel::Control, sim::PortMode::Unanswered));
        QVERIFY(sim.setPortMode(sim::Channel::Data, sim::PortMode::Unanswered));
        const QHostAddress address = testing::NextLoopbackAddress();
        if (!sim.start(address))
            qFatal("%s", qPrintable(testing::ListenError(address, sim.errorString())));
        dock.EthernetAddress = address.toString();
    }
    sim::DockSimulator sim;
    TVeltronaKV5Dock dock;
};

}  // namespace

class DockSessionTest : public QObject {
    Q_OBJECT

private slots:
    void init() { platform::SetPacingScale(0.02); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    // The upload names its steps from the component itself, and its progress
    // counts the bytes of each step.
    void uploadStagesAndProgress_data() { AddTransportRows(); }
    void uploadStagesAndProgress()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        rig.Dock.SetTimerInterval(1500);
        Recorder seen;
        DockSession session(rig.Dock, &seen);
        QVERIFY(rig.Enable());

        DockSession::UploadOptions options;
        options.Confirm = false;
        const FlashImage image = Image();
        const ops::OperationResult result = session.Upload(image, options);

        QCOMPARE(result.Result, Outcome::Done);
        QCOMPARE(result.Text, QStringLiteral("Flash Upload Completed"));
        QVERIFY(result.ResetAcknowledged);
        QVERIFY(result.DockChanged);
        QVERIFY(result.Before.Known);
        QCOMPARE(result.Before.Version, 312);
        const QList<Stage> stages{Stage::Read, Stage::Kernel, Stage::Erase, Stage::Write, Stage::Reset};
        QCOMPARE(seen.stages, stages);
        QCOMPARE(result.Stages, stages);
        qint64 lastKernel = -1;
        qint64 lastWrite = -1;
        for (const auto& [stage, done, total] : seen.progress) {
            QVERIFY(stage == Stage::Kernel || stage == Stage::Write);
            QCOMPARE(total, stage == Stage::Kernel ? 4096 : 131072);
            qint64& last = stage == Stage::Kernel ? lastKernel : lastWrite;
            QVERIFY2(done >= last, "progress never goes back");
            last = done;
        }
        QCOMPARE(lastKernel, 4096);
        QCOMPARE(lastWrite, 131072);
        QCOMPARE(rig.Sim().imageSha256(), image.Sha256());
    }

    // Acknowledgements that carry the dock's write error report fail the
    // upload, whatever the reply to "RST".
    void dockErrorReportsFailTheUpload_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<char>("letter");
        QTest::addColumn<QString>("text");
        for (Transport via : {Transport::Tcp, Transport::Usb}) {
            QTest::addRow("%s: write error", TransportName(via)) << via << 'F' << "Error writing Flash!";
            QTest::addRow("%s: erase error", TransportName(via)) << via << 'B' << "Error erasing Flash!";
        }
    }
    void dockErrorReportsFailTheUpload()
    {
        QFETCH(Transport, transport);
        QFETCH(char, letter);
        QFETCH(QString, text);
        LinkRig rig(transport);
        rig.Dock.SetTimerInterval(1500);
        rig.Sim().injectAckError(letter, 5);
        DockSession session(rig.Dock);
        QVERIFY(rig.Enable());
        DockSession::UploadOptions options;
        options.Confirm = false;
        const ops::OperationResult result = session.Upload(Image(), options);
        QCOMPARE(result.Result, Outcome::Failed);
        QCOMPARE(result.Text, QStringLiteral("Flash Upload Failed!"));
        QCOMPARE(rig.Messages.Messages().count(text), 1);
        QCOMPARE(letter == 'F' ? result.WriteErrors : result.EraseErrors, 1);
        QCOMPARE(result.EraseErrors + result.WriteErrors, 1);
        QVERIFY(result.Detail.contains(QStringLiteral("upload again")));
    }

    // An interruption ends the connect wait at once, not after the 5 s the
    // wait allows.
    void abortEndsTheConnectWait()
    {
        platform::SetPacingScale(1.0);
        SilentDock silent;
        Recorder seen;
        DockSession session(silent.dock, &seen);
        QTimer::singleShot(200, [&session] { session.Abort(); });
        QElapsedTimer clock;
        clock.start();
        const ops::OperationResult result = session.Connect();
        const qint64 took = clock.elapsed();
        QCOMPARE(result.Result, Outcome::Interrupted);
        QVERIFY(!result.DockChanged);
        QVERIFY(!silent.dock.IsEnabled());
        QCOMPARE(seen.stages, QList<Stage>{Stage::Connect});
        QCOMPARE(seen.connected, 0);
        QVERIFY2(took < 2500, qPrintable(QString::number(took)));
    }

    // Inside the confirmation the attempt to reach the restarted dock is a
    // connect wait too; an interruption ends it.
    void abortEndsTheConfirmation()
    {
        platform::SetPacingScale(1.0);
        SilentDock silent;
        DockSession session(silent.dock);
        QElapsedTimer clock;
        qint64 abortedAt = -1;
        QTimer::singleShot(1500, [&] {
            abortedAt = clock.elapsed();
            session.Abort();
        });
        clock.start();
        const ops::OperationResult result = session.ConfirmFirmware(Image(), 60000);
        const qint64 after = clock.elapsed() - abortedAt;
        QCOMPARE(result.Result, Outcome::Interrupted);
        QVERIFY(abortedAt > 0);
        QVERIFY2(after < 1000, qPrintable(QString::number(after)));
    }

    // The confirmation's time-out bounds the whole wait, the connect attempt in it too.
    void confirmTimeoutIsABound()
    {
        platform::SetPacingScale(1.0);
        SilentDock silent;
        DockSession session(silent.dock);
        QElapsedTimer clock;
        clock.start();
        const ops::OperationResult result = session.ConfirmFirmware(Image(), 2000);
        const qint64 took = clock.elapsed();
        QCOMPARE(result.Result, Outcome::NotConfirmed);
        QVERIFY(result.Detail.contains(QStringLiteral("did not come back within 2 s")));
        QVERIFY2(took < 3500, qPrintable(QString::number(took)));
    }

    // A time-out shorter than the pause before the first attempt still tries.
    void shortConfirmTimeoutStillTries()
    {
        platform::SetPacingScale(1.0);
        LinkRig rig(Transport::Tcp);
        const FlashImage image = Image();
        RunsImage(rig.Sim(), image);
        DockSession session(rig.Dock);
        const ops::OperationResult result = session.ConfirmFirmware(image, 800);
        QCOMPARE(result.Result, Outcome::Done);
        QVERIFY(result.Confirmed);
        QCOMPARE(result.After.Version, 261);
        QVERIFY(!rig.Dock.IsEnabled());
    }

    // A dock that still answers with its old firmware before it restarts is
    // read again, and confirmed once it is back with the new one; one that
    // keeps the old firmware is not confirmed.
    void confirmationWaitsForTheRestart_data()
    {
        QTest::addColumn<bool>("comesBackNew");
        QTest::addRow("old firmware until the restart, then the new") << true;
        QTest::addRow("old firmware for good") << false;
    }
    void confirmationWaitsForTheRestart()
    {
        QFETCH(bool, comesBackNew);
        platform::SetPacingScale(0.1);
        LinkRig rig(Transport::Tcp);
        const FlashImage image = Image();
        DockSession session(rig.Dock);
        // 150 ms up with the old firmware, 300 ms down, then back.
        QTimer::singleShot(150, [&rig] {
            rig.Tcp().setPortMode(sim::Channel::Control, sim::PortMode::Refuse);
            rig.Tcp().setPortMode(sim::Channel::Data, sim::PortMode::Refuse);
        });
        QTimer::singleShot(450, [&rig, &image, comesBackNew] {
            if (comesBackNew) {
                RunsImage(rig.Sim(), image);
            }
            rig.Tcp().setPortMode(sim::Channel::Control, sim::PortMode::Accept);
            rig.Tcp().setPortMode(sim::Channel::Data, sim::PortMode::Accept);
        });
        const ops::OperationResult result = session.ConfirmFirmware(image, 20000);
        if (comesBackNew) {
            QCOMPARE(result.Result, Outcome::Done);
            QVERIFY(result.Confirmed);
            QCOMPARE(result.After.Version, 261);
        } else {
            QCOMPARE(result.Result, Outcome::NotConfirmed);
            QVERIFY(!result.Confirmed);
            QVERIFY2(result.Detail.contains(QStringLiteral("the file holds 2.61")), qPrintable(result.Detail));
        }
        QVERIFY(!rig.Dock.IsEnabled());
    }

    // What a retry may follow: a failure for a passing reason (the link did
    // not open or dropped, a command went unanswered), never a refusal or the
    // dock's own error reports.
    void passingFailures_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("passing");
        for (Transport via : {Transport::Tcp, Transport::Usb}) {
            const char* name = TransportName(via);
            QTest::addRow("%s: ERS refused", name) << via << "nak ERS" << int(Outcome::Failed) << false;
            QTest::addRow("%s: LDK refused", name) << via << "nak LDK" << int(Outcome::Failed) << false;
            QTest::addRow("%s: ERS unanswered", name) << via << "silent ERS" << int(Outcome::Failed) << true;
            QTest::addRow("%s: link dropped in the image", name) << via << "drop" << int(Outcome::Failed) << true;
            QTest::addRow("%s: erase error reported", name) << via << "erase error" << int(Outcome::Failed) << false;
        }
        QTest::addRow("TCP: nobody there") << Transport::Tcp << "unreachable" << int(Outcome::Unreachable) << true;
    }
    void passingFailures()
    {
        QFETCH(Transport, transport);
        QFETCH(QString, fault);
        QFETCH(int, outcome);
        QFETCH(bool, passing);
        LinkRig rig(transport);
        rig.Dock.SetTimerInterval(300);
        DockSession session(rig.Dock);
        ops::OperationResult result;
        if (fault == QLatin1String("unreachable")) {
            rig.Tcp().stop();
            result = session.Connect();
        } else {
            QVERIFY(rig.Enable());
            if (fault.startsWith(QLatin1String("nak ")))
                rig.Sim().setReply(fault.mid(4).toLatin1(), sim::Reply::nak());
            else if (fault.startsWith(QLatin1String("silent ")))
                rig.Sim().setReply(fault.mid(7).toLatin1(), sim::Reply::silent());
            else if (fault == QLatin1String("drop"))
                rig.DropAfterBytes(sim::Channel::Data, 4096 + 20000);
            else if (fault == QLatin1String("erase error"))
                rig.Sim().injectAckError('B', 5);
            DockSession::UploadOptions options;
            options.Confirm = false;
            result = session.Upload(Image(), options);
        }
        QCOMPARE(int(result.Result), outcome);
        QCOMPARE(result.Passing, passing);
    }

    // --skip-current: a dock that already runs the image's version and date
    // gets nothing but the two questions.
    void skipCurrentSendsNothing_data() { AddTransportRows(); }
    void skipCurrentSendsNothing()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        const FlashImage image = Image();
        RunsImage(rig.Sim(), image);
        DockSession session(rig.Dock);
        QVERIFY(rig.Enable());
        DockSession::UploadOptions options;
        options.ReadBefore = false;
        options.SkipCurrent = true;
        const ops::OperationResult result = session.Upload(image, options);
        QCOMPARE(result.Result, Outcome::Done);
        QVERIFY(result.AlreadyCurrent);
        QVERIFY(!result.DockChanged);
        QCOMPARE(result.Stages, QList<Stage>{Stage::Read});
        QCOMPARE(result.Text, QStringLiteral("Already current"));
        QVERIFY(rig.Sim().kernelPiece1().isEmpty());
        QVERIFY(rig.Sim().image().isEmpty());
        QCOMPARE(rig.Sim().resetCount(), 0);
    }
};

QTEST_GUILESS_MAIN(DockSessionTest)
#include "test_dock_session.moc"
