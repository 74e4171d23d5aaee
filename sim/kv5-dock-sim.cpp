// kv5-dock-sim: serves simulated KV5 docks on loopback addresses, so that the
// window and kv5flash can be tried and tested without a dock.

#include "sim/DockHost.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

enum Exit { ExitStopped = 0, ExitCannotServe = 1, ExitUsage = 2 };

const char* const HelpEpilogue = R"(
Each dock listens on ADDRESS:5004 (control) and ADDRESS:5005 (user data) and
answers the discovery enquiry ("ENQ" on UDP 6462) as a KV5 dock on ADDRESS.
Only loopback addresses (127.0.0.0/8, ::1) are served. Fault options apply to
every dock of the run. A good upload makes the dock report the uploaded file's
firmware version and date.

Signals: SIGUSR1 writes the report (--report) and goes on; SIGINT and SIGTERM
write it and stop.

Exit codes:
  0  stopped by SIGINT or SIGTERM
  1  a dock could not be served (address or port in use)
  2  usage error (unknown option, missing or non-loopback address)
)";

int gSignalPipe[2] = {-1, -1};

void OnSignal(int signal)
{
    const char code = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &code, 1);
}

QList<QByteArray> Codes(const QStringList& values)
{
    QList<QByteArray> codes;
    for (const QString& value : values)
        for (const QString& code : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
            codes << code.trimmed().toUpper().toLatin1();
    return codes;
}

int Usage(const QString& text)
{
    std::fprintf(stderr, "kv5-dock-sim: %s\nTry 'kv5-dock-sim --help'.\n", qPrintable(text));
    return ExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv5-dock-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV5_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Serves simulated KV5 docks over TCP on loopback addresses.")
                                     + QString::fromLatin1(HelpEpilogue));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dockOption(QStringLiteral("dock"), QStringLiteral("Serve a dock on ADDRESS (repeatable)."),
                                        QStringLiteral("ADDRESS"));
    const QCommandLineOption versionOption(QStringLiteral("firmware-version"),
                                           QStringLiteral("Firmware version the docks start with (312 = 3.12)."),
                                           QStringLiteral("N"));
    const QCommandLineOption dateOption(QStringLiteral("firmware-date"),
                                        QStringLiteral("Firmware date text the docks start with."),
                                        QStringLiteral("TEXT"));
    const QCommandLineOption refuseOption(QStringLiteral("refuse"),
                                          QStringLiteral("Answer command CMD (e.g. ERS) with NAK (repeatable)."),
                                          QStringLiteral("CMD"));
    const QCommandLineOption silentOption(
        QStringLiteral("silent"), QStringLiteral("Leave command CMD unanswered (repeatable)."), QStringLiteral("CMD"));
    const QCommandLineOption dropOption(QStringLiteral("drop-data-after"),
                                        QStringLiteral("Reset the user-data connection after N bytes."),
                                        QStringLiteral("N"));
    const QCommandLineOption noAcksOption(QStringLiteral("no-flash-acks"),
                                          QStringLiteral("Take the firmware image without acknowledgements."));
    const QCommandLineOption rebootOption(QStringLiteral("reboot-delay"),
                                          QStringLiteral("After RST, drop the link and stay unreachable MS ms."),
                                          QStringLiteral("MS"));
    const QCommandLineOption keepOption(QStringLiteral("keep-firmware"),
                                        QStringLiteral("After an upload keep reporting the old firmware version."));
    const QCommandLineOption reportOption(
        QStringLiteral("report"),
        QStringLiteral("Write a JSON report per dock to FILE on SIGUSR1 and at exit (commands, SHA-256 of the "
                       "kernel pieces and of the image)."),
        QStringLiteral("FILE"));
    const QCommandLineOption noDiscoveryOption(QStringLiteral("no-discovery"),
                                               QStringLiteral("Do not answer the discovery enquiry."));
    parser.addOptions({noDiscoveryOption, dockOption, versionOption, dateOption, refuseOption, silentOption, dropOption,
                       noAcksOption, rebootOption, keepOption, reportOption});
    if (!parser.parse(QCoreApplication::arguments()))
        return Usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return ExitStopped;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("kv5-dock-sim %s\n", KV5_VERSION);
        return ExitStopped;
    }
    if (!parser.positionalArguments().isEmpty())
        return Usage(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    sim::DockFaults faults;
    faults.refuse = Codes(parser.values(refuseOption));
    faults.silent = Codes(parser.values(silentOption));
    faults.noFlashAcks = parser.isSet(noAcksOption);
    faults.keepFirmware = parser.isSet(keepOption);
    faults.firmwareDate = parser.value(dateOption).toLatin1();
    bool ok = true;
    if (parser.isSet(versionOption)) {
        faults.firmwareVersion = parser.value(versionOption).toInt(&ok);
        if (!ok || faults.firmwareVersion < 0 || faults.firmwareVersion > 65535)
            return Usage(QStringLiteral("--firmware-version takes a number 0..65535"));
    }
    if (parser.isSet(dropOption)) {
        faults.dropDataAfter = parser.value(dropOption).toLongLong(&ok);
        if (!ok || faults.dropDataAfter < 0)
            return Usage(QStringLiteral("--drop-data-after takes a byte count"));
    }
    if (parser.isSet(rebootOption)) {
        faults.rebootDelayMs = parser.value(rebootOption).toInt(&ok);
        if (!ok || faults.rebootDelayMs < 0)
            return Usage(QStringLiteral("--reboot-delay takes milliseconds"));
    }

    const QStringList addresses = parser.values(dockOption);
    if (addresses.isEmpty())
        return Usage(QStringLiteral("give at least one --dock ADDRESS"));

    std::vector<std::unique_ptr<sim::DockHost>> docks;
    for (const QString& text : addresses) {
        const QHostAddress address(text);
        if (address.isNull() || !address.isLoopback())
            return Usage(
                QStringLiteral("%1 is not a loopback address; the simulated dock serves loopback only").arg(text));
        docks.push_back(std::make_unique<sim::DockHost>(address, faults));
        docks.back()->setAnswersDiscovery(!parser.isSet(noDiscoveryOption));
    }
    for (const auto& dock : docks) {
        if (!dock->start()) {
            std::fprintf(stderr, "kv5-dock-sim: cannot serve a dock on %s: %s\n",
                         qPrintable(dock->address().toString()), qPrintable(dock->errorString()));
            return ExitCannotServe;
        }
        if (!dock->discoveryError().isEmpty())
            std::fprintf(stderr, "kv5-dock-sim: the dock on %s does not answer the discovery enquiry: %s\n",
                         qPrintable(dock->address().toString()), qPrintable(dock->discoveryError()));
    }

    const QString reportPath = parser.value(reportOption);
    auto writeReport = [&docks, &reportPath] {
        if (reportPath.isEmpty())
            return;
        QJsonArray reports;
        for (const auto& dock : docks)
            reports.append(dock->report());
        QSaveFile file(reportPath);
        if (!file.open(QIODevice::WriteOnly)
            || file.write(QJsonDocument(QJsonObject{{QStringLiteral("docks"), reports}}).toJson()) < 0
            || !file.commit())
            std::fprintf(stderr, "kv5-dock-sim: cannot write the report to %s\n", qPrintable(reportPath));
    };

    if (::pipe(gSignalPipe) != 0)
        return ExitCannotServe;
    QSocketNotifier signalNotifier(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char code = 0;
        if (::read(gSignalPipe[0], &code, 1) != 1)
            return;
        writeReport();
        if (code != SIGUSR1)
            QCoreApplication::exit(ExitStopped);
    });
    struct sigaction action { };
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1})
        sigaction(signal, &action, nullptr);

    for (const auto& dock : docks)
        std::printf("kv5-dock-sim: dock on %s (TCP 5004/5005)\n", qPrintable(dock->address().toString()));
    std::printf("kv5-dock-sim: ready; SIGINT or SIGTERM stops, SIGUSR1 writes the report\n");
    std::fflush(stdout);

    const int code = QCoreApplication::exec();
    for (const auto& dock : docks)
        dock->stop();
    return code;
}
