// The dock component over USB, end to end against the simulated dock on the
// virtual bus: opening the link, commands, a whole upload, and a dock that is
// unplugged.

#include "dock/TVeltronaKV5Dock.h"
#include "platform/Pacing.h"
#include "platform/Wait.h"
#include "sim/UsbDockSimulator.h"
#include "testing/LinkRig.h"
#include "testing/RecordingMessageSink.h"
#include "testing/Settle.h"
#include "testing/VirtualUsbBus.h"
#include "tools/FirmwareImage.h"
#include "usb/TUSBDevice.h"
#include "usb/TUSBPipe.h"
#include "usb/USB.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using sim::Channel;
using sim::Reply;

namespace {

const QByteArray& DockPath = LinkRig::UsbPath;
// A second path that is plugged under the same interface class as the rig's own dock, for the case
// where two docks are listed at once.
const QByteArray SecondDockPath = "\\\\?\\usb#vid_1fc9&pid_0103#kv5-0002#{d9a037fa-4214-4a73-8055-cd99edded50d}";

QByteArray Sha256(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The dock component linked over USB to the simulated dock, which is plugged
// into the bus from the start.
struct UsbRig : LinkRig {
    UsbRig()
        : LinkRig(Transport::Usb)
    { }
};

}  // namespace

class DockOverUsbTest : public QObject {
    Q_OBJECT

private slots:
    // The scale is process-wide, so it is set once for the suite and put back to 1.0 in
    // cleanupTestCase. A test that needs another scale has to return it to 0.02 itself.
    void initTestCase() { platform::SetPacingScale(0.02); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    void enableOpensTheFirstListedDevice()
    {
        UsbRig rig;
        // The rig's own dock is already on the bus, so this one is plugged second, and Enable has
        // two candidates to choose from.
        QVERIFY(rig.Bus().Plug(VeltronaKV5InterfaceGuid, SecondDockPath));

        QVERIFY(rig.Enable());
        QCOMPARE(rig.Device().DeviceType(), tpVeltronaKV5);
        QCOMPARE(rig.Device().DeviceName(), DockPath);
        // The pipe counts show which device was really opened, which the name alone would not:
        // four pipes on the first dock and none on the second.
        QCOMPARE(rig.Bus().OpenPipeCount(DockPath), 4);
        QCOMPARE(rig.Bus().OpenPipeCount(SecondDockPath), 0);
        QVERIFY(rig.Messages.Messages().isEmpty());

        rig.Dock.EnableDock(false);
        QVERIFY(!rig.Dock.IsEnabled());
        QCOMPARE(rig.Dock.CommandStatus, csNone);
    }

    void enableWithoutADevice_data()
    {
        QTest::addColumn<bool>("enumerationFails");
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing plugged in") << false << "No devices found!";
        QTest::newRow("device list cannot be built") << true << "Failed to Update Device List!";
    }

    void enableWithoutADevice()
    {
        QFETCH(bool, enumerationFails);
        QFETCH(QString, message);
        UsbRig rig;
        // The rig plugs its dock in on construction, so it has to be taken away before Enable. In
        // the failing row the bus then holds just the device of the other class.
        rig.Usb().unplug();
        if (enumerationFails) {
            // A device of another class that makes every class query fail.
            QVERIFY(rig.Bus().Plug(ZRTInterfaceGuid, "\\\\?\\usb#other"));
            kv5usb::VirtualUsbBus::Faults faults;
            faults.EnumerationFails = true;
            rig.Bus().SetFaults("\\\\?\\usb#other", faults);
        }

        QVERIFY(!rig.Enable());
        QCOMPARE(rig.Messages.Messages(), QStringList{message});
        QVERIFY(rig.Device().DeviceName().isEmpty());
    }

    void commandsOverUsb()
    {
        UsbRig rig;
        QVERIFY(rig.Enable());
        // Gives GetFlashDateTime a known text to bring back, so the comparison below covers the
        // content of the answer and not just its arrival.
        rig.Sim().setFirmwareDate("Dec 14 2026 04:25:10");

        QVERIFY(rig.Dock.SendTestEmail());
        QByteArray date;
        QVERIFY(rig.Dock.GetFlashDateTime(date));
        QCOMPARE(date, QByteArray("Dec 14 2026 04:25:10"));
        QVERIFY(rig.Dock.GetConfiguration());
        QVERIFY(rig.Dock.SetConfiguration());
        // Reading the configuration does not add to the write count, so one write after both calls
        // belongs to SetConfiguration, whose last command is WEE.
        QCOMPARE(rig.Sim().writeCount(), 1);
        QCOMPARE(rig.Dock.GetLastCommand(), QByteArray("WEE"));
        QCOMPARE(rig.Sim().commands().first(), QByteArray("TEM"));
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    void commandWhileHaltedIsStillSent()
    {
        UsbRig rig;
        QVERIFY(rig.Enable());
        rig.Device().SetHalted(true);
        // The test waits this time-out out in full, so it is kept short.
        rig.Dock.SetTimerInterval(200);

        QVERIFY(!rig.Dock.ExecuteCommand("TEM"));  // nobody polls, so no answer comes
        // The three bytes of TEM are still in the output buffer of pipe 3 after the command has
        // failed. The warning does not discard them.
        QCOMPARE(rig.Messages.Messages(), QStringList{"Cant Send, Usb Device is Halted!"});
        // The command waits in the control pipe's slot for the polling to resume.
        QCOMPARE(rig.Device().Pipes(3)->OutputBufferCount(), 3);
    }

    // The halted warning held open past the command's time-out (a user away
    // from the desk) must not leave the command waiting for ever.
    void haltedWarningHeldOpenPastTheTimeOut()
    {
        // Stands in for a message box: Show does not return for 300 ms, but events go on being
        // handled meanwhile. With the time-out at 100 ms, the command's timer expires while
        // ExecuteCommand is still inside the warning.
        struct ModalSink : platform::MessageSink {
            void Show(const QString&, const QString& text) override
            {
                Shown << text;
                QElapsedTimer open;
                open.start();
                // Waiting has to run the event loop. A plain sleep would hold the timer back until
                // Show had returned, and the case under test would not arise.
                while (open.elapsed() < 300)
                    platform::WaitForEvents(5);
            }
            QStringList Shown;
        } modal;
        UsbRig rig;
        QVERIFY(rig.Enable());
        rig.Device().SetHalted(true);
        rig.Dock.SetTimerInterval(100);
        int timeOuts = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnCmdTimeOut, [&timeOuts] { ++timeOuts; });
        platform::InstallMessageSink(&modal);

        QVERIFY(!rig.Dock.ExecuteCommand("TEM"));
        // The sink is installed by address and modal is a local, so the rig's own sink goes back
        // in before modal ends.
        platform::InstallMessageSink(&rig.Messages);
        QCOMPARE(modal.Shown, QStringList{"Cant Send, Usb Device is Halted!"});
        // The time-out that fired during the warning is reported once, and the status is back at
        // csNone, so no wait is left open for it.
        QCOMPARE(timeOuts, 1);
        QCOMPARE(rig.Dock.CommandStatus, csNone);
    }

    // A second command while the device is halted finds the first still in
    // the control pipe's slot: it ends at its time-out like any other, and is
    // not queued behind the first.
    void secondCommandWhileHaltedEndsAtTheTimeOut()
    {
        UsbRig rig;
        QVERIFY(rig.Enable());
        rig.Device().SetHalted(true);
        rig.Dock.SetTimerInterval(200);
        int timeOuts = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnCmdTimeOut, [&timeOuts] { ++timeOuts; });
        // Keeps a command that waits for ever from hanging the suite.
        bool stuck = false;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        // Resuming the polling lets a stuck command be sent and answered, so ExecuteCommand
        // returns and the check of stuck fails the test. The 10 s limit is far beyond the two
        // time-outs of 200 ms.
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            stuck = true;
            rig.Device().SetHalted(false);
        });
        watchdog.start(10000);

        QVERIFY(!rig.Dock.ExecuteCommand("TEM"));
        QVERIFY(!rig.Dock.ExecuteCommand("GFD"));
        QVERIFY(!stuck);
        QCOMPARE(timeOuts, 2);
        QVERIFY(rig.Dock.CommandStatus != csPending);
        // Still the three bytes of TEM. Had GFD been queued behind it, the count would be 6.
        QCOMPARE(rig.Device().Pipes(3)->OutputBufferCount(), 3);
        // The next command, once polling resumes, goes through.
        rig.Device().SetHalted(false);
        QVERIFY(rig.Dock.ExecuteCommand("TEM"));
    }

    // A device that stops taking data while the kernel is queued ends the load.
    void kernelPieceThatNeverDrains()
    {
        UsbRig rig;
        QVERIFY(rig.Enable());
        // Control data arriving while LDK is the last command is its answer, so the halt falls
        // between the accepted command and the draining of the kernel data. Halting earlier would
        // fail LDK itself.
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugRcvControlData, [&rig] {
            if (rig.Dock.GetLastCommand() == "LDK")
                rig.Device().SetHalted(true);
        });

        QVERIFY(!rig.Dock.LoadKernel());
        // The undrained bytes stay in the buffer, no message is shown and no command follows LDK:
        // the caller learns of the failure from the return value.
        QVERIFY(rig.Dock.UserDataBufferCount() > 0);
        QVERIFY(rig.Messages.Messages().isEmpty());
        QCOMPARE(rig.Sim().commands(), QList<QByteArray>{"LDK"});
    }

    // The device pauses 2.5 s while the kernel's first piece drains (its
    // polling halted): the load waits for it, a stall being counted in time
    // (about 20 s) and not in polls, and goes on.
    void kernelLoadRidesOutAPause()
    {
        platform::SetPacingScale(0.2);
        // A failing QVERIFY returns from the function at once, so the scale is restored by a guard
        // and not by a last statement.
        auto restore = qScopeGuard([] { platform::SetPacingScale(0.02); });
        UsbRig rig;
        QVERIFY(rig.Enable());
        bool paused = false;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugRcvControlData, &rig.Dock, [&rig, &paused] {
            // The flag limits the halt to one. Without it, further control data under LDK could
            // halt the device again after it had resumed.
            if (paused || rig.Dock.GetLastCommand() != "LDK")
                return;
            paused = true;
            rig.Device().SetHalted(true);
            // The dock is the context object, so the timer is dropped if the rig goes away first
            // and the captured reference is not used after that.
            QTimer::singleShot(platform::Paced(2500), &rig.Dock, [&rig] { rig.Device().SetHalted(false); });
        });

        QVERIFY(rig.Dock.LoadKernel());
        QVERIFY(paused);
        QVERIFY(rig.Messages.Messages().isEmpty());
        QCOMPARE(rig.Sim().commands(), (QList<QByteArray>{"LDK", "PGR", "LKR"}));
        QCOMPARE(rig.Dock.UserDataBufferCount(), 0);
    }

    // A dock that acknowledges at line rate on a link faster than full-speed
    // USB: every packet it sent is counted, however the host's waits fall,
    // and a block it really sent as 100 bytes or more is still dropped.
    void acknowledgementsAtLineRate_data()
    {
        QTest::addColumn<int>("packetSize");
        QTest::addColumn<int>("counted");
        // The image of 131072 bytes brings 1024 acknowledgements, one for each 128 bytes. In
        // packets of 8 that is 128 packets, all below the limit of 100 bytes. In packets of 128 it
        // is 8 packets, all above it, so the count stays 0.
        QTest::newRow("8-byte packets, all counted") << 8 << 1024;
        QTest::newRow("128-byte packets, all dropped") << 128 << 0;
    }

    void acknowledgementsAtLineRate()
    {
        QFETCH(int, packetSize);
        QFETCH(int, counted);
        UsbRig rig;
        QVERIFY(rig.Enable());
        rig.Usb().setAckPacing(sim::UsbDockSimulator::AckPacing::LineRate);
        rig.Sim().setAckPacketSize(packetSize);
        QTemporaryDir dir;
        const QByteArray image = FirmwareImage().Build();
        rig.Dock.FlashFileName = dir.filePath("firmware.bin");
        {
            // The inner scope closes the file, which flushes it to disk before the dock reads it
            // by name.
            QFile file(rig.Dock.FlashFileName);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(image), image.size());
        }

        QVERIFY(rig.Dock.LoadKernel());
        QVERIFY(rig.Dock.ProgramFlash());
        QCOMPARE(rig.Dock.FlashAckCount, counted);
        // The image arrives whole in both rows. ProgramFlash succeeds even with a count of 0, so
        // the count is not what decides the result.
        QCOMPARE(rig.Sim().imageSha256(), Sha256(image));
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    void notEnabled()
    {
        UsbRig rig;
        // Links the device without enabling the dock, so the refusals below come from the dock's
        // own state and not from a missing device.
        rig.Dock.SetUSBDevice(&rig.Device());

        QVERIFY(!rig.Dock.ExecuteCommand("TEM"));
        // A command refused before sending ends as csFailed, whereas one that timed out after the
        // halted warning ends as csNone.
        QCOMPARE(rig.Dock.CommandStatus, csFailed);
        QVERIFY(!rig.Dock.SendUserData("abc"));
        QCOMPARE(rig.Messages.Messages(),
                 QStringList({"Send Error, Dock not Enabled!", "Send Error, Dock not Enabled!"}));
        QCOMPARE(rig.Bus().Written(DockPath, 3), QByteArray());
    }

    void wholeUpload()
    {
        UsbRig rig;
        QVERIFY(rig.Enable());
        QTemporaryDir dir;
        FirmwareImage firmware;
        firmware.Seed = 11;
        const QByteArray image = firmware.Build();
        rig.Dock.FlashFileName = dir.filePath("firmware.bin");
        {
            QFile file(rig.Dock.FlashFileName);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(image), image.size());
        }
        QList<QPair<int, int>> progress;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnFlashProgress,
                         [&progress](QObject*, int total, int remain) { progress << qMakePair(total, remain); });

        QVERIFY(rig.Dock.LoadKernel());
        // Over USB the progress comes from the draining queue, Total being the kernel's size.
        QVERIFY(!progress.isEmpty());
        for (const auto& p : progress)
            QCOMPARE(p.first, 4096);
        QCOMPARE(progress.last(), qMakePair(4096, 0));

        // Drops the kernel's entries, whose total is 4096, so the loop below sees the flash
        // image's progress alone.
        progress.clear();
        QVERIFY(rig.Dock.ProgramFlash());
        for (const auto& p : progress)
            QCOMPARE(p.first, 131072);
        QCOMPARE(progress.last(), qMakePair(131072, 0));

        QFile kernelFile(":/kernels/KERNEL");
        QVERIFY(kernelFile.open(QIODevice::ReadOnly));
        const QByteArray kernel = kernelFile.readAll();
        auto& dock = rig.Sim();
        // The kernel goes over in two pieces that are checked apart: the first 2304 bytes, then
        // the remaining 1792 of the 4096.
        QCOMPARE(dock.kernelPiece1Sha256(), Sha256(kernel.left(2304)));
        QCOMPARE(dock.kernelPiece2Sha256(), Sha256(kernel.mid(2304)));
        QVERIFY(dock.imageComplete());
        QCOMPARE(dock.imageSha256(), Sha256(image));
        QCOMPARE(rig.Dock.FlashAckCount, 1024);
        // A finished upload leaves flash mode and also disables the dock, so further commands need
        // a new Enable.
        QVERIFY(!rig.Dock.FlashMode);
        QVERIFY(!rig.Dock.IsEnabled());
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    void unpluggedMidUpload()
    {
        UsbRig rig;
        QVERIFY(rig.Enable());
        QTemporaryDir dir;
        rig.Dock.FlashFileName = dir.filePath("firmware.bin");
        {
            QFile file(rig.Dock.FlashFileName);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(FirmwareImage().Build());
        }
        QVERIFY(rig.Dock.LoadKernel());
        // Set after LoadKernel, so the kernel load is undisturbed and the dock vanishes with 50000
        // of the 131072 image bytes taken.
        rig.Sim().dropAfterImageBytes(Channel::Data, 50000);

        QVERIFY(!rig.Dock.ProgramFlash());
        QVERIFY(!rig.Dock.FlashMode);
        QVERIFY(!rig.Dock.IsEnabled());
        // The loss may be signalled after ProgramFlash has returned, so this check waits for it.
        QTRY_VERIFY(rig.LinkLost() >= 1);
        QVERIFY(!rig.Device().IsConnected());
        QVERIFY(!rig.Device().DeviceList().contains(QString::fromLatin1(DockPath)));
        QVERIFY(!rig.Sim().imageComplete());
    }

    void flashAcknowledgementsOverUsb_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<int>("countAdded");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("one byte counts") << QByteArray("K") << 1 << QStringList();
        QTest::newRow("three bytes") << QByteArray("KKK") << 3 << QStringList();
        // An error byte is counted like the others: three bytes add 3, and the message comes on
        // top.
        QTest::newRow("erase error") << QByteArray("OKB") << 3 << QStringList{"Error erasing Flash!"};
        QTest::newRow("100 bytes are dropped") << QByteArray(100, 'k') << 0 << QStringList();
    }

    void flashAcknowledgementsOverUsb()
    {
        QFETCH(QByteArray, block);
        QFETCH(int, countAdded);
        QFETCH(QStringList, messages);
        UsbRig rig;
        QVERIFY(rig.Enable());
        // Set by hand, with no upload running, so that bytes on pipe 1 are taken as
        // acknowledgements. With the flag off, the same pipe feeds OnRcvUserData, as
        // userDataForTheApplication shows.
        rig.Dock.FlashMode = true;
        int pipe1Events = 0;
        QObject::connect(&rig.Device(), &TUSBDevice::OnPipeData,
                         [&pipe1Events](QObject*, int pipe, int) { pipe1Events += pipe == 1; });

        rig.Bus().DeviceSend(DockPath, 1, block);
        // Two rows expect no message and a small or zero count, which would also hold before
        // anything was handled. So the test waits for the pipe event, then for the bus to be
        // empty, then a little longer for late effects.
        QTRY_VERIFY(pipe1Events > 0);
        QTRY_COMPARE(rig.Bus().Pending(DockPath, 1), 0);
        SettleFor(100);
        QCOMPARE(rig.Dock.FlashAckCount, countAdded);
        QCOMPARE(rig.Messages.Messages(), messages);
        rig.Dock.FlashMode = false;
    }

    void userDataForTheApplication()
    {
        UsbRig rig;
        QVERIFY(rig.Enable());
        QList<QByteArray> delivered;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnRcvUserData,
                         [&delivered](QObject*, const QByteArray& d) { delivered << d; });

        rig.Bus().DeviceSend(DockPath, 1, "AB");
        QTRY_COMPARE(delivered, QList<QByteArray>{"AB"});
    }

    void pipeEventsThatAreNotOurs()
    {
        UsbRig rig;
        QVERIFY(rig.Enable());
        // With polling halted, EVT4 stays unread in pipe 2, so the direct calls of OnDeviceData
        // below are the only thing that could deliver it.
        rig.Device().SetHalted(true);
        QList<QByteArray> blocks;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugRcvControlData,
                         [&blocks](QObject*, const QByteArray& b) { blocks << b; });
        rig.Bus().DeviceSend(DockPath, 2, "EVT4");

        // Output pipes, and a device the component is not linked to, change nothing.
        TUSBDevice other;
        rig.Dock.OnDeviceData(&rig.Device(), 0, 4);
        rig.Dock.OnDeviceData(&rig.Device(), 3, 4);
        // The right pipe and the right length of 4, but the wrong sender: the device is compared
        // too, not just the pipe number.
        rig.Dock.OnDeviceData(&other, 2, 4);
        QVERIFY(blocks.isEmpty());

        rig.Device().SetHalted(false);
        // The block arrives once and whole after polling resumes, so the ignored calls consumed
        // none of it.
        QTRY_COMPARE(blocks, QList<QByteArray>{"EVT4"});
    }
};

// The tests need an event loop for timers and signals but no windows, so the main function creates
// a QCoreApplication.
QTEST_GUILESS_MAIN(DockOverUsbTest)
#include "test_dock_over_usb.moc"
