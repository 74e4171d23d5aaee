// KV5FlashUpload: the desktop utility that writes new firmware into a KV5
// docking station and reads back what firmware it holds.
//
//   KV5FlashUpload            opens the window
//   KV5FlashUpload --help     says so
//
// Exit codes: 0 when the window was closed; 2 for an unknown option.

#include "app/TKV5FlashUtilForm.h"
#include "app/WindowGeometry.h"
#include "app/WindowMessageSink.h"
#include "dock/KernelImages.h"
#include "platform/MessageBoxSink.h"
#include "platform/MessageSink.h"
#include "platform/StderrMessageSink.h"
#include "usb/UsbBackendChoice.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSettings>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

const char* const HelpText =
    "Usage: KV5FlashUpload [--kernel-dir DIR] [--usb-backend NAME] [--record FILE] [--help] [--version]\n"
    "KV5 Flash Upload Utility: writes new firmware into a KV5 docking station over USB or Ethernet.\n"
    "\n"
    "In the window, pick a dock: a USB device from the list, or tick \"Use Ethernet\" and type the\n"
    "dock's IP address (or choose one of the docks that answered the discovery). Tick \"Enable Dock\",\n"
    "then use \"Upload Flash\", \"Dock Flash Info\" or \"Clear EEProm\". After an upload the link is\n"
    "closed: tick \"Enable Dock\" again for the next action.\n"
    "\n"
    "Options:\n"
    "  --kernel-dir DIR  Boot kernels KERNEL (USB) and KV5TCPKERNEL (Ethernet), 4,096 bytes each,\n"
    "                    from DIR. Kept, as a full path, as the setting KernelFolder in\n"
    "                    ~/.config/KV5/KV5FlashUpload.conf for later runs; an empty DIR\n"
    "                    forgets the kept folder.\n"
    "  --usb-backend NAME  Where USB docks are found: libusb (real docks), sim (docks that\n"
    "                    kv5-dock-sim --usb publishes), none, or auto (the default: every\n"
    "                    backend that can run here, their docks listed together).\n"
    "  --record FILE     Write everything exchanged with the docks during this run into FILE\n"
    "                    (a session recording, JSON lines: to send to support, or to replay\n"
    "                    with kv5-dock-sim --replay). Without it, the setting RecordFile in\n"
    "                    ~/.config/KV5/KV5FlashUpload.conf, when set, names the file. A file\n"
    "                    that cannot be written costs one warning line; the work goes on.\n"
    "  -h, --help        Shows this help.\n"
    "  --version         Shows the program's version.\n"
    "\n"
    "Environment: KV5_USB_BACKEND chooses the USB backend when --usb-backend does not.\n"
    "KV5_USB_SIM_DIR names the folder where kv5-dock-sim publishes USB docks.\n"
    "KV5_KERNEL_DIR names a kernel folder when neither --kernel-dir nor the setting does.\n"
    "\n"
    "Boot kernels come from the first of: the folder --kernel-dir names (and keeps as the\n"
    "setting), else the folder the setting KernelFolder keeps from an earlier run, else the\n"
    "folder KV5_KERNEL_DIR names, else the kernels built into the program. A named folder that\n"
    "lacks the kernel is an error; the built-in kernels are not used in its place. Built-in\n"
    "stand-in kernels go to the simulated dock only.\n"
    "\n"
    "Exit status: 0 when the window was closed, 2 for an unknown option.\n";

// An error raised inside a handler (a socket that cannot be opened) ends that
// handler; the event loop goes on and the error's text is shown.
class TApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* Receiver, QEvent* Event) override
    {
        try {
            return QApplication::notify(Receiver, Event);
        } catch (const std::exception& Error) {
            platform::ShowMessage(QString::fromLocal8Bit(Error.what()));
            return false;
        }
    }
};

// Writes the window's description to Path once the window is on screen.
void DumpGeometryWhenShown(TKV5FlashUtilForm& Form, const QString& Path)
{
    auto* Poll = new QTimer(&Form);
    Poll->setInterval(50);
    QObject::connect(Poll, &QTimer::timeout, &Form, [&Form, Path, Poll] {
        if (Form.windowHandle() == nullptr || !Form.windowHandle()->isExposed())
            return;
        Poll->stop();
        QSaveFile File(Path);
        if (!File.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(Path));
            return;
        }
        File.write(QJsonDocument(DescribeWindow(Form)).toJson());
        File.commit();
    });
    Poll->start();
}

}  // namespace

int main(int argc, char** argv)
{
    // Help needs no display: answered before the application connects to one.
    for (int I = 1; I < argc; ++I) {
        if (std::strcmp(argv[I], "--help") == 0 || std::strcmp(argv[I], "-h") == 0) {
            std::fputs(HelpText, stdout);
            return 0;
        }
        if (std::strcmp(argv[I], "--version") == 0) {
            std::fputs("KV5FlashUpload " KV5_VERSION "\n", stdout);
            return 0;
        }
    }

    TApplication App(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KV5FlashUpload"));
    platform::SetApplicationTitle(QStringLiteral("KV5 Flash Upload Utility"));

    // Qt's own options (-platform, -display, ...) are taken by the application above.
    QCommandLineParser Parser;
    QCommandLineOption DumpGeometry(QStringLiteral("dump-geometry"),
                                    QStringLiteral("Write the shown window's controls as JSON to <file>."),
                                    QStringLiteral("file"));
    DumpGeometry.setFlags(QCommandLineOption::HiddenFromHelp);
    Parser.addOption(DumpGeometry);
    QCommandLineOption KernelDir(QStringLiteral("kernel-dir"), QStringLiteral("Boot kernels from <dir>."),
                                 QStringLiteral("dir"));
    Parser.addOption(KernelDir);
    QCommandLineOption UsbBackend(QStringLiteral("usb-backend"), QStringLiteral("USB backend <name>."),
                                  QStringLiteral("name"));
    Parser.addOption(UsbBackend);
    QCommandLineOption Record(QStringLiteral("record"), QStringLiteral("Session recording into <file>."),
                              QStringLiteral("file"));
    Parser.addOption(Record);
    if (!Parser.parse(QApplication::arguments())) {
        std::fprintf(stderr, "KV5FlashUpload: %s\nTry 'KV5FlashUpload --help'.\n", qPrintable(Parser.errorText()));
        return 2;
    }

    // The kernel folder: named on the command line (and kept), else the one kept
    // from an earlier run; without either, KV5_KERNEL_DIR. A folder named
    // relative to where the program was started is kept as a full path: a later
    // run from elsewhere still finds it. An empty name forgets the kept one.
    QSettings Settings(QStringLiteral("KV5"), QStringLiteral("KV5FlashUpload"));
    if (Parser.isSet(KernelDir)) {
        const QString Named = Parser.value(KernelDir).trimmed();
        Settings.setValue(QStringLiteral("KernelFolder"),
                          Named.isEmpty() ? QString() : QFileInfo(Named).absoluteFilePath());
        Settings.sync();
    }
    KernelImages::SetFolderSetting(Settings.value(QStringLiteral("KernelFolder")).toString());

    platform::MessageBoxSink Boxes;
    platform::StderrMessageSink Stderr;
    platform::InstallMessageSink(&Boxes);  // messages while the window is being built

    // The USB driver the device list comes from (--usb-backend, else
    // KV5_USB_BACKEND, else every backend that can run here). Chosen before
    // the window lists the devices.
    const kv5usb::Choice Usb = kv5usb::ChooseUsbBackend(Parser.value(UsbBackend));
    if (!Usb.Ok)
        platform::ShowMessage(Usb.Message);
    int Result = 0;
    {
        TKV5FlashUtilForm Form;
        platform::MessageBoxSink FormBoxes(&Form);
        WindowMessageSink Sink(&Form, FormBoxes, Stderr);
        platform::InstallMessageSink(&Sink);
        // This run's session recording: --record, else the setting RecordFile.
        Form.SetSessionRecording(Parser.isSet(Record) ? Parser.value(Record)
                                                      : Settings.value(QStringLiteral("RecordFile")).toString());
        if (Parser.isSet(DumpGeometry))
            DumpGeometryWhenShown(Form, Parser.value(DumpGeometry));
        Form.show();
        Result = QApplication::exec();
        platform::InstallMessageSink(&Stderr);
    }
    kv5usb::UseUsbDriver(nullptr);  // after the window's USB device has gone
    platform::InstallMessageSink(nullptr);
    return Result;
}
