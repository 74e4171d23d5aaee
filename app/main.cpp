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
#include "platform/MessageBoxSink.h"
#include "platform/MessageSink.h"
#include "platform/StderrMessageSink.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <exception>

namespace {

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
    TApplication App(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KV5FlashUpload"));
    platform::SetApplicationTitle(QStringLiteral("KV5 Flash Upload Utility"));

    QCommandLineParser Parser;
    Parser.setApplicationDescription(QStringLiteral(
        "KV5 Flash Upload Utility: writes new firmware into a KV5 docking station over USB or Ethernet.\n"
        "Pick a dock in the window (a USB device, or tick \"Use Ethernet\" and give its IP address),\n"
        "tick \"Enable Dock\", then use \"Upload Flash\", \"Dock Flash Info\" or \"Clear EEProm\".\n"
        "Exit status: 0 when the window was closed, 2 for an unknown option."));
    Parser.addHelpOption();
    QCommandLineOption DumpGeometry(QStringLiteral("dump-geometry"),
                                    QStringLiteral("Write the shown window's controls as JSON to <file>."),
                                    QStringLiteral("file"));
    DumpGeometry.setFlags(QCommandLineOption::HiddenFromHelp);
    Parser.addOption(DumpGeometry);
    if (!Parser.parse(QApplication::arguments())) {
        std::fprintf(stderr, "KV5FlashUpload: %s\nTry 'KV5FlashUpload --help'.\n", qPrintable(Parser.errorText()));
        return 2;
    }
    if (Parser.isSet(QStringLiteral("help"))) {
        std::printf("%s", qPrintable(Parser.helpText()));
        return 0;
    }

    platform::MessageBoxSink Boxes;
    platform::StderrMessageSink Stderr;
    platform::InstallMessageSink(&Boxes);  // messages while the window is being built
    int Result = 0;
    {
        TKV5FlashUtilForm Form;
        platform::MessageBoxSink FormBoxes(&Form);
        WindowMessageSink Sink(&Form, FormBoxes, Stderr);
        platform::InstallMessageSink(&Sink);
        if (Parser.isSet(DumpGeometry))
            DumpGeometryWhenShown(Form, Parser.value(DumpGeometry));
        Form.show();
        Result = QApplication::exec();
        platform::InstallMessageSink(&Stderr);
    }
    platform::InstallMessageSink(nullptr);
    return Result;
}
