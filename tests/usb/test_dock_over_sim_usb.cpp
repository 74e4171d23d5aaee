// The dock component over the "sim" USB backend, against the kv5-dock-sim
// program publishing a USB dock in a root folder of the test's own: commands
// go there and back, and the dock's end (the program stopped) reaches the
// device as its removal.
#include "dock/TVeltronaKV5Dock.h"
#include "platform/Pacing.h"
#include "testing/RecordingMessageSink.h"
#include "usb/SimulatedUsbDriver.h"
#include "usb/SimulatedUsbProtocol.h"
#include "usb/TUSBDevice.h"
#include "usb/USB.h"
#include "usb/UsbBackendChoice.h"
#include "usb/UsbDriver.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/prctl.h>

#include <csignal>

namespace {

// Bound of the waits for the other process; only keeps a broken build from hanging.
constexpr int Patience = 60000;

const QString DockName = QStringLiteral("kv5-test");
const QByteArray FirmwareDate = "Dec 14 2026 04:25:10";

}  // namespace

class DockOverSimulatedUsbTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { platform::SetPacingScale(0.02); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    void commandsThenTheProgramStops()
    {
        QTemporaryDir Root;
        QVERIFY(Root.isValid());
        qputenv(kv5usb::simusb::RootVariable, Root.path().toLocal8Bit());
        auto Unset = qScopeGuard([] { qunsetenv(kv5usb::simusb::RootVariable); });

        QProcess Sim;
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        Env.insert(QLatin1String(kv5usb::simusb::RootVariable), Root.path());
        Sim.setProcessEnvironment(Env);
        // The program ends with the test, also when the test is killed.
        Sim.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        Sim.start(QStringLiteral(KV5_DOCK_SIM_PATH),
                  {QStringLiteral("--no-discovery"), QStringLiteral("--usb"), DockName,
                   QStringLiteral("--firmware-date"), QString::fromLatin1(FirmwareDate)});
        QVERIFY2(Sim.waitForStarted(Patience), qPrintable(Sim.errorString()));
        auto Stop = qScopeGuard([&Sim] {
            if (Sim.state() != QProcess::NotRunning) {
                Sim.kill();
                Sim.waitForFinished(Patience);
            }
        });
        QByteArray Said;
        while (!Said.contains("ready") && Sim.state() == QProcess::Running && Sim.waitForReadyRead(Patience))
            Said += Sim.readAllStandardOutput();
        QVERIFY2(Said.contains("ready"), Said.constData());

        const kv5usb::Choice Chosen = kv5usb::ChooseUsbBackend(QStringLiteral("sim"));
        auto Release = qScopeGuard([] { kv5usb::UseUsbDriver(nullptr); });
        QVERIFY2(Chosen.Ok, qPrintable(Chosen.Message));
        QCOMPARE(Chosen.Backends, QStringList{QStringLiteral("sim")});

        platform::RecordingMessageSink Messages;
        TUSBDevice Device;
        Device.SetUseWindowsMsgs(true);
        int Removed = 0;
        QObject::connect(&Device, &TUSBDevice::OnDeviceRemoved, &Device, [&Removed] { ++Removed; });
        {
            TVeltronaKV5Dock Dock;
            Dock.SetTimerInterval(3000);
            Dock.SetUSBDevice(&Device);
            Dock.EnableDock(true);
            QVERIFY2(Dock.IsEnabled(), qPrintable(Messages.Messages().join(QLatin1Char('\n'))));
            Device.SetHalted(false);
            const QByteArray Path =
                kv5usb::simusb::InterfacePath(DockName, VeltronaKV5InterfaceGuid.toString(QUuid::WithBraces));
            QCOMPARE(Device.DeviceName(), Path);
            QVERIFY(kv5usb::CurrentUsbDriver().IsSimulated(Path));
            // Another host is turned away from a pipe this one holds, and told why.
            kv5usb::SimulatedUsbDriver Other;
            QCOMPARE(Other.OpenPipe(kv5usb::MakePipePath(Path, 2)), kv5usb::UsbDriver::InvalidHandle);
            QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_ACCESS_DENIED));
            QCOMPARE(kv5usb::SimulatedUsbDriver::LastOpenError(),
                     QStringLiteral("pipe 2 of \"%1\" refused: pipe 2 of %1 is held by another host").arg(DockName));

            QByteArray Date;
            QVERIFY(Dock.GetFlashDateTime(Date));
            QCOMPARE(Date, FirmwareDate);
            QVERIFY(Dock.SendTestEmail());
            QVERIFY(Dock.GetConfiguration());
            QVERIFY(Messages.Messages().isEmpty());

            // The program stops (as on SIGTERM): its dock leaves, and the device says so.
            Sim.terminate();
            QVERIFY(Sim.waitForFinished(Patience));
            QCOMPARE(Sim.exitStatus(), QProcess::NormalExit);
            QCOMPARE(Sim.exitCode(), 0);
            QTRY_VERIFY_WITH_TIMEOUT(Removed > 0, Patience);
            QTRY_VERIFY_WITH_TIMEOUT(!Device.IsConnected(), Patience);
            QVERIFY(Device.DeviceList().isEmpty());
            QVERIFY(!QDir(Root.path() + QLatin1Char('/') + DockName).exists());
        }
    }
};

QTEST_GUILESS_MAIN(DockOverSimulatedUsbTest)
#include "test_dock_over_sim_usb.moc"
