// A firmware upload against the simulated dock, over loopback TCP or over USB
// (a simulated USB dock this program publishes for itself, as kv5-dock-sim
// --usb does, reached through the driver for simulated docks), with the dock's
// real pacing:
//
//   kv5-demo [--usb] [--address 127.0.0.2] [--firmware FILE]
//
// It opens the link, reads the dock's firmware date and version, loads the
// boot kernel, writes the firmware (a generated one unless FILE is given) and
// checks that the dock holds exactly the file's bytes.

#include "dock/TVeltronaKV5Dock.h"
#include "platform/Events.h"
#include "platform/MessageSink.h"
#include "sim/DockSimulator.h"
#include "sim/UsbDockSimulator.h"
#include "tools/FirmwareImage.h"
#include "usb/TUSBDevice.h"
#include "usb/UsbBackendChoice.h"
#include "usb/UsbDriver.h"
#ifdef KV5_HAVE_SIMULATED_USB
#include "sim/SocketUsbDevicePort.h"
#include "usb/SimulatedUsbDriver.h"
#endif

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

// Versions are kept as hundredths: 261 gives "2.61". The remainder is padded to two digits with
// zeros, so 205 gives "2.05" and not "2.5".
QString Version(int value)
{
    return QStringLiteral("%1.%2").arg(value / 100).arg(value % 100, 2, 10, QLatin1Char('0'));
}

}  // namespace

// Exit code 0 needs both a successful upload and a matching image; 2 stands for options this run
// cannot serve, 1 for a step that failed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Firmware upload against the simulated KV5 dock."));
    parser.addHelpOption();
    const QCommandLineOption usbOption(QStringLiteral("usb"), QStringLiteral("Use a simulated USB dock."));
    const QCommandLineOption addressOption(QStringLiteral("address"),
                                           QStringLiteral("Loopback address of the simulated dock."),
                                           QStringLiteral("ip"), QStringLiteral("127.0.0.2"));
    const QCommandLineOption firmwareOption(QStringLiteral("firmware"), QStringLiteral("Firmware file to upload."),
                                            QStringLiteral("file"));
    parser.addOptions({usbOption, addressOption, firmwareOption});
    parser.process(app);

    const bool usb = parser.isSet(usbOption);
    const QHostAddress host(parser.value(addressOption));
    // Text that is no IP address gives a null QHostAddress and is turned down like a non-loopback
    // one. With --usb the address is not used, so it is not checked.
    if (!usb && (host.isNull() || !host.isLoopback())) {
        std::fprintf(stderr, "the simulated dock runs on a loopback address only\n");
        return 2;
    }

    // The firmware file.
    QTemporaryDir dir;
    // The temporary folder holds the generated file and, with --usb, the published dock. It is
    // removed when main returns, so it must stay declared ahead of everything that works in it.
    QString firmwarePath = parser.value(firmwareOption);
    if (firmwarePath.isEmpty()) {
        FirmwareImage firmware;
        firmware.Version = 261;
        firmware.DateText = "Dec 14 2026 04:25:10";
        firmwarePath = dir.filePath(QStringLiteral("kv5-demo.bin"));
        // The file is closed at the end of this block, which hands its bytes to the system before
        // the path is read again.
        QFile file(firmwarePath);
        if (!file.open(QIODevice::WriteOnly) || file.write(firmware.Build()) != firmware.Size)
            return 1;
    }

    // The simulated dock.
    std::unique_ptr<sim::DockSimulator> tcpDock;
    // Borrowed from whichever simulator starts below, not owned. Each branch either sets it or
    // returns, so it is not null at the final check.
    sim::SimulatedKv5Dock* simulated = nullptr;
#ifdef KV5_HAVE_SIMULATED_USB
    std::unique_ptr<sim::SocketUsbDevicePort> usbPort;
    std::unique_ptr<sim::UsbDockSimulator> usbDock;
    std::unique_ptr<kv5usb::SimulatedUsbDriver> usbDriver;
#endif
    if (usb) {
#ifdef KV5_HAVE_SIMULATED_USB
        // Published in a folder of this run's own, so no other dock shows up.
        const QString root = dir.filePath(QStringLiteral("usb"));
        usbPort = std::make_unique<sim::SocketUsbDevicePort>(QStringLiteral("kv5-demo"), root);
        usbDock = std::make_unique<sim::UsbDockSimulator>(*usbPort);
        if (!usbDock->plug()) {
            std::fprintf(stderr, "simulated dock: %s\n", qPrintable(usbDock->errorString()));
            return 1;
        }
        // The driver gets the same root the dock was published under; with a different folder it
        // would not find this dock. UseUsbDriver takes a bare pointer, so usbDriver keeps the
        // ownership.
        usbDriver = std::make_unique<kv5usb::SimulatedUsbDriver>(root);
        kv5usb::UseUsbDriver(usbDriver.get());
        simulated = &usbDock->dock();
#else
        std::fprintf(stderr, "this build has no simulated USB docks\n");
        return 2;
#endif
    } else {
        tcpDock = std::make_unique<sim::DockSimulator>();
        if (!tcpDock->start(host)) {
            std::fprintf(stderr, "simulated dock: %s\n", qPrintable(tcpDock->errorString()));
            return 1;
        }
        simulated = &tcpDock->dock();
    }

    TUSBDevice device;
    device.SetUseWindowsMsgs(true);
    TVeltronaKV5Dock dock;
    dock.SetTimerInterval(10000);
    dock.FlashFileName = firmwarePath;
    if (usb)
        dock.SetUSBDevice(&device);
    else
        dock.EthernetAddress = host.toString();

    int lastPercent = -1;
    platform::AssignHandler(&dock, &TVeltronaKV5Dock::OnFlashProgress, &dock,
                            [&lastPercent](QObject*, int total, int remain) {
                                // Progress comes as what is left: 1000 in total with 750 remaining
                                // is 25%. A total of zero counts as 0%, which avoids a division by
                                // zero.
                                const int percent = total > 0 ? (total - remain) * 100 / total : 0;
                                // Prints only when the tens change: 25 after 19 prints (2 against
                                // 1), 27 after 25 does not.
                                if (percent / 10 != lastPercent / 10)
                                    std::printf("  %3d%% of %d bytes\n", percent, total);
                                lastPercent = percent;
                            });

    std::printf("dock on %s\n", usb ? "USB" : qPrintable(host.toString()));
    dock.EnableDock(true);
    if (!dock.IsEnabled()) {
        platform::ShowMessage(QStringLiteral("Connection with dock failed!"));
        return 1;
    }
    if (usb)
        device.SetHalted(false);

    QByteArray date;
    dock.GetFlashDateTime(date);
    // Configuration is read only when this succeeded; otherwise the version prints as unknown.
    const bool haveConfiguration = dock.GetConfiguration();
    std::printf("dock firmware: %s, dated %s\n",
                haveConfiguration ? qPrintable(Version(dock.Configuration.FlashVersion)) : "unknown", date.constData());
    std::printf("file firmware: %s, dated %s\n", qPrintable(Version(dock.FlashFileVersion())),
                dock.FlashFileDateTime().constData());

    std::printf("loading the boot kernel\n");
    lastPercent = -1;
    if (!dock.LoadKernel()) {
        std::printf("Flash Upload Failed!\n");
        return 1;
    }
    std::printf("writing the firmware\n");
    lastPercent = -1;
    // A failed write does not return at once: the image is still compared, so the last line tells
    // both results.
    const bool programmed = dock.ProgramFlash();

    QFile file(firmwarePath);
    file.open(QIODevice::ReadOnly);
    // The verdict does not rest on ProgramFlash's own result: the simulator's SHA-256 of its image
    // is set against one of the file read afresh from disk.
    const bool identical =
        simulated->imageSha256() == QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    std::printf("%s; the dock %s the file's bytes\n", programmed ? "Flash Upload Completed" : "Flash Upload Failed!",
                identical ? "holds exactly" : "does NOT hold");

    dock.SetUSBDevice(nullptr);
    // The installed driver is a bare pointer to usbDriver's object, so it is taken out before that
    // object is destroyed at the end of main.
    kv5usb::UseUsbDriver(nullptr);
    return programmed && identical ? 0 : 1;
}
