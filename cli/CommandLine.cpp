/*
 * Takes the kv5flash arguments through to one exit code. RunCommandLine parses them, refuses
 * combinations that do not belong together, and fills a JobOptions and a list of dock targets. It
 * then sets up what the run needs, among them the report, USB, discovery, the history, the
 * firmware file and the recorder, and hands the targets to RunDockJobs. Mistakes in the arguments
 * leave through UsageError before an Output exists; later endings go through one closure that
 * writes the report and the summary. The order matters: cheap checks come first, so a bad argument
 * or file is found before a job starts.
 */
#include "cli/CommandLine.h"

#include "cli/DescriptorBudget.h"
#include "cli/Discovery.h"
#include "cli/DockJob.h"
#include "cli/DockNames.h"
#include "cli/HistoryCommand.h"
#include "cli/RunReport.h"
#include "dock/KernelImages.h"
#include "ops/SessionRecorder.h"
#include "ops/UploadHistory.h"
#include "platform/Pacing.h"
#include "usb/UsbBackendChoice.h"

#include <QCommandLineParser>
#include <QHash>

#include <memory>

namespace kv5cli {

namespace {

const char* const Usage = R"(Usage: kv5flash COMMAND [FILE] [OPTIONS]

Writes firmware into KV5 docking stations and reads back what they hold, over
Ethernet (TCP 5004/5005) or USB.

Commands:
  list                 list the KV5 docks on USB
  discover             find KV5 docks on the local network (UDP broadcast "ENQ")
  info                 show the dock's firmware version and date
  upload FILE          load the boot kernel, erase the flash, write FILE, reset
                       the dock, then wait for it to come back and confirm that
                       it reports the file's version and date
  clear-eeprom         zero the dock's EEProm fields (Word10, Long12, Long16)
  set-time             set the dock's clock to this computer's local time
  test-email           ask the dock to send a test e-mail
  history              list this station's upload history, oldest first: a
                       record of every dock action of kv5flash and the window
                       (only of the docks named with --dock, if any)

Options:
  --dock tcp:ADDRESS   the dock at this IP address or host name
  --dock usb[:PATH]    the dock on USB (the first one, or the device PATH)
                       --dock may be given several times: each dock runs in
                       its own thread, and one failing does not stop the others
  --all                upload, info, set-time: every dock that answers the
                       discovery enquiry within --timeout, and every KV5 dock
                       on USB (with the docks named by --dock; each dock once)
  --skip-current       upload: read each dock's firmware first and leave a dock
                       that already runs the file's version and date alone
                       (reported as current; nothing is sent to it)
  --max-parallel N     how many docks run at once (1024); the others wait their
                       turn. Fewer when the open-file limit cannot hold them:
                       a note says so and the docks run in waves
  --retries N          upload, info, set-time: try a dock again, up to N more
                       times, when it failed for a passing reason (not
                       reachable, the link dropped, a command went
                       unanswered); never after the dock refused a command or
                       the file, nor after an upload that may have taken (0)
  --retry-delay S      the pause before each further attempt (10)
  --report FILE        write one report of the run into FILE when it ends (and
                       at once when interrupted): each dock with its firmware
                       before and after, attempts, outcome, exit code, message
                       and durations; JSON, or CSV when FILE ends in .csv
  --dry-run            upload: connect, read the dock's firmware, check the file
                       and say what an upload would do; nothing that changes
                       the dock is sent
  --no-confirm         upload: do not wait for the dock to come back
  --confirm-timeout S  upload: how long to wait for the dock to come back (60)
  --command-timeout S  how long to wait for each acknowledgement (10)
  --timeout S          discover, --all: how long to listen for answers (10)
  --kernel-dir DIR     upload: take the boot kernels KERNEL and KV5TCPKERNEL
                       from DIR (also: environment variable KV5_KERNEL_DIR)
  --usb-backend NAME   list, usb docks: the USB backend (auto, libusb, sim,
                       none; also: environment variable KV5_USB_BACKEND)
  --json               one JSON object per line: connected, stage, progress
                       (bytes, total, rate, remaining), message, info, result,
                       and a closing summary
  --no-history         info, upload, clear-eeprom, set-time, test-email: add
                       no record to the upload history
  --record FILE        info, upload, clear-eeprom, set-time, test-email: write
                       everything exchanged with the docks into FILE (JSON
                       lines, all docks in one file; the image itself is named
                       by its SHA-256, not stored) to send to support
  --record-redacted FILE
                       the same, with the dock's configuration payload (REE,
                       WEE) zeroed: for a site that keeps its settings private
  --since DATE         history: records started at or after DATE (YYYY-MM-DD
                       or YYYY-MM-DDTHH:MM, UTC unless a zone is given)
  --failed             history: records of actions that did not end done
  --csv                history: comma-separated values with a header row
                       (with --json: one info event per record)
  -h, --help           this text
  -v, --version        the program's version

Output: a progress bar per dock on a terminal (for more than 6 docks one live
table, a line per dock), plain lines otherwise. Messages from the dock
component go to standard error, prefixed by the dock. Control
characters in texts from docks and devices are shown escaped (\x1b, \n, ...),
a backslash as \\. With --json the last line is always the summary.

Upload history: $XDG_DATA_HOME/kv5flash/history.sqlite (by default
~/.local/share/kv5flash/history.sqlite; KV5_HISTORY_DB names another file).
A history that cannot be used is never overwritten: the dock action runs, a
warning says where the file is, and the result says "history":"not-written".
'history' exits 0 when it listed the records (none too), 1 when the history
cannot be read.

)";

// The one table between command words and Command values. RunCommandLine looks words up in it and
// CommandName() searches it backwards, so each value may stand here only once. A QHash keeps no
// useful order, so nothing may rely on the order of the entries.
const QHash<QString, Command>& Commands()
{
    static const QHash<QString, Command> commands{
        {QStringLiteral("list"), Command::List},
        {QStringLiteral("discover"), Command::Discover},
        {QStringLiteral("info"), Command::Info},
        {QStringLiteral("upload"), Command::Upload},
        {QStringLiteral("clear-eeprom"), Command::ClearEeprom},
        {QStringLiteral("set-time"), Command::SetTime},
        {QStringLiteral("test-email"), Command::TestEmail},
        {QStringLiteral("history"), Command::History},
    };
    return commands;
}

// The message on standard error; with --json also a result and the closing
// summary on standard output, as every JSON run ends with one.
int UsageError(const Console& console, bool json, const QString& text)
{
    // The text for people goes to standard error even with --json, so standard output holds
    // nothing but JSON lines.
    console.err(QStringLiteral("kv5flash: %1\nTry 'kv5flash --help'.\n").arg(text).toUtf8());
    if (json) {
        // No Output exists yet while arguments are being checked, so a JSON one is made just for
        // this error. The result carries no dock, and the summary gets an empty list because no
        // job ran. Posting before Summary keeps the summary as the last line, as the help text
        // promises.
        const std::unique_ptr<Output> output = MakeJsonOutput(console.out);
        Event e;
        e.kind = Event::Kind::Result;
        e.code = ExitCode::Usage;
        e.text = text;
        output->Post(e);
        output->Summary({}, ExitCode::Usage);
    }
    return static_cast<int>(ExitCode::Usage);
}

// Seconds as a whole number of milliseconds; false for anything but a positive number.
bool Seconds(const QString& text, int* ms)
{
    bool ok = false;
    const double s = text.toDouble(&ok);
    // More than a day is refused as well: 86,400 s is 86,400,000 ms, which still fits an int. On
    // refusal *ms is left alone. An accepted "2.5" becomes 2500.
    if (!ok || s <= 0 || s > 24 * 3600)
        return false;
    *ms = static_cast<int>(s * 1000);
    return true;
}

// Chooses the form of output by precedence. JSON wins even on a terminal. The live terminal
// display needs dock names to show, so list and discover, which have none, get plain lines there
// too, as does output that does not go to a terminal.
std::unique_ptr<Output> MakeOutput(const Console& console, bool json, const QStringList& docks)
{
    if (json)
        return MakeJsonOutput(console.out);
    if (console.terminal && !docks.isEmpty())
        return MakeTerminalOutput(console.out, console.err, docks, console.width, console.height);
    return MakePlainOutput(console.out, console.err);
}

// A whole number in [low, high]; false for anything else.
bool Count(const QString& text, int low, int high, int* value)
{
    // toInt takes whole numbers only, so "3.5", "4x" and an empty text fail here before the range
    // is looked at. *value is written only on success. Both limits are included: with 0 and 100,
    // "0" and "100" pass and "101" does not.
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < low || n > high)
        return false;
    *value = n;
    return true;
}

// A linear search backwards through the command table, which is short and searched rarely. It
// gives the word the user types, such as "set-time", for use in the report. A value missing from
// the table gives a null string.
QString CommandName(Command command)
{
    for (auto it = Commands().constBegin(); it != Commands().constEnd(); ++it)
        if (it.value() == command)
            return it.key();
    return {};
}

// Posts one info event per USB dock and then a result with the count. The "dock" value has the
// form --dock accepts, so a script can pass it straight back. Finding no dock is a valid answer
// and still ends with Done. The caller must have chosen a USB backend first and must write the
// summary afterwards.
ExitCode ListCommand(Output& output)
{
    const QStringList docks = ListUsbDocks();
    for (const QString& path : docks) {
        Event e;
        e.kind = Event::Kind::Info;
        e.text = path;
        e.data = QJsonObject{{QStringLiteral("dock"), QStringLiteral("usb:") + path}};
        output.Post(e);
    }
    Event done;
    done.kind = Event::Kind::Result;
    done.text = docks.isEmpty() ? QStringLiteral("No devices found!")
                                : QStringLiteral("%1 KV5 dock(s) on USB").arg(docks.size());
    done.data = QJsonObject{{QStringLiteral("count"), int(docks.size())}};
    output.Post(done);
    return ExitCode::Done;
}

}  // namespace

// The exit code table comes from ExitCodeTable(), so --help and other users of that table show the
// same text.
QString HelpText()
{
    return QString::fromLatin1(Usage) + ExitCodeTable();
}

// Returns the process exit code. Up to the creation of the output, errors in the arguments return
// through usageError; after it, every return goes through finish. The duplicate check, which may
// look up host names, is left until the other arguments have passed. Objects whose addresses go
// into the options, such as the history and the recorder, are locals here and so live until
// RunDockJobs has returned.
int RunCommandLine(const QStringList& arguments, const Console& console)
{
    QCommandLineParser parser;
    // Options may follow the command and its file: "upload fw.bin --dry-run" gives two positional
    // arguments and one option. Read as positional, --dry-run would be a third argument and fail
    // the count check below.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    // Descriptions stay empty because the parser's generated help is never printed. An option
    // declared with a value name, such as DOCK or S, needs a value; one without is a plain switch.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    const QCommandLineOption dock(QStringLiteral("dock"), QString(), QStringLiteral("DOCK"));
    const QCommandLineOption dryRun(QStringLiteral("dry-run"), QString());
    const QCommandLineOption noConfirm(QStringLiteral("no-confirm"), QString());
    const QCommandLineOption confirmTimeout(QStringLiteral("confirm-timeout"), QString(), QStringLiteral("S"));
    const QCommandLineOption commandTimeout(QStringLiteral("command-timeout"), QString(), QStringLiteral("S"));
    const QCommandLineOption timeout(QStringLiteral("timeout"), QString(), QStringLiteral("S"));
    const QCommandLineOption json(QStringLiteral("json"), QString());
    const QCommandLineOption kernelDir(QStringLiteral("kernel-dir"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption usbBackend(QStringLiteral("usb-backend"), QString(), QStringLiteral("NAME"));
    const QCommandLineOption noHistory(QStringLiteral("no-history"), QString());
    const QCommandLineOption since(QStringLiteral("since"), QString(), QStringLiteral("DATE"));
    const QCommandLineOption failed(QStringLiteral("failed"), QString());
    const QCommandLineOption csv(QStringLiteral("csv"), QString());
    const QCommandLineOption record(QStringLiteral("record"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption recordRedacted(QStringLiteral("record-redacted"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption all(QStringLiteral("all"), QString());
    const QCommandLineOption skipCurrent(QStringLiteral("skip-current"), QString());
    const QCommandLineOption maxParallel(QStringLiteral("max-parallel"), QString(), QStringLiteral("N"));
    const QCommandLineOption retries(QStringLiteral("retries"), QString(), QStringLiteral("N"));
    const QCommandLineOption retryDelay(QStringLiteral("retry-delay"), QString(), QStringLiteral("S"));
    const QCommandLineOption report(QStringLiteral("report"), QString(), QStringLiteral("FILE"));
    // For the test suites: shortens the fixed waits that pace the dock.
    QCommandLineOption testPacing(QStringLiteral("test-pacing"), QString(), QStringLiteral("SCALE"));
    // The flag only concerns help generated by the parser. What keeps the test options out of
    // --help is that the usage text does not mention them.
    testPacing.setFlags(QCommandLineOption::HiddenFromHelp);
    // For the test suites: the discovery enquiry to one address, the answers on another.
    QCommandLineOption testEnquiry(QStringLiteral("test-enquiry-address"), QString(), QStringLiteral("ADDRESS"));
    testEnquiry.setFlags(QCommandLineOption::HiddenFromHelp);
    QCommandLineOption testLocal(QStringLiteral("test-local-address"), QString(), QStringLiteral("ADDRESS"));
    testLocal.setFlags(QCommandLineOption::HiddenFromHelp);
    // An option has to be in this list to be recognised; declaring it above is not enough. A new
    // one also needs its text in the usage string and, if it suits only some commands, a check
    // below.
    parser.addOptions({help,           version,   dock, dryRun,      noConfirm,      confirmTimeout,
                       commandTimeout, timeout,   json, kernelDir,   usbBackend,     noHistory,
                       since,          failed,    csv,  record,      recordRedacted, testPacing,
                       testEnquiry,    testLocal, all,  skipCurrent, maxParallel,    retries,
                       retryDelay,     report});

    // The parser goes on past a bad option, so --json is known after a failed parse too.
    const bool parsed = parser.parse(arguments);
    const bool jsonWanted = parser.isSet(json);
    auto usageError = [&console, jsonWanted](const QString& text) { return UsageError(console, jsonWanted, text); };
    if (!parsed)
        return usageError(parser.errorText());
    // Help and version are answered before the command is looked at, so they work without one, and
    // "kv5flash bogus --help" prints the help and ends with 0. A parse error comes first, though:
    // an unknown option next to --help is still a usage error.
    if (parser.isSet(help)) {
        console.out(HelpText().toUtf8());
        return static_cast<int>(ExitCode::Done);
    }
    if (parser.isSet(version)) {
        console.out(QByteArray("kv5flash " KV5_VERSION "\n"));
        return static_cast<int>(ExitCode::Done);
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(QStringLiteral("no command given"));
    // The lookup is exact and case-sensitive: "Info" is an unknown command.
    const auto found = Commands().constFind(positional.first());
    if (found == Commands().constEnd())
        return usageError(QStringLiteral("unknown command '%1'").arg(positional.first()));

    JobOptions options;
    options.command = *found;
    const bool isUpload = options.command == Command::Upload;
    const bool isHistory = options.command == Command::History;
    // True for the five commands that run a job on a dock: info, upload, clear-eeprom, set-time
    // and test-email. The checks below use it to refuse job options elsewhere and to insist on a
    // target. A new Command counts as a dock command unless it is excluded here.
    const bool needsDock = options.command != Command::List && options.command != Command::Discover && !isHistory;
    // The command word itself counts, so upload needs exactly two arguments and the others one.
    // The later positional.at(1), the firmware file, relies on this check.
    if (positional.size() != (isUpload ? 2 : 1))
        return usageError(isUpload ? QStringLiteral("upload takes one firmware FILE")
                                   : QStringLiteral("'%1' takes no argument").arg(positional.first()));
    // An option that does not suit the command is refused instead of ignored. Someone who types
    // "clear-eeprom --dry-run" expects nothing to change on the dock, and going ahead without a
    // word would clear it.
    if (!isUpload
        && (parser.isSet(dryRun) || parser.isSet(noConfirm) || parser.isSet(confirmTimeout) || parser.isSet(kernelDir)))
        return usageError(QStringLiteral("--dry-run, --no-confirm, --confirm-timeout and --kernel-dir go with upload"));
    const bool allDocks = parser.isSet(all);
    // The commands that may address every dock found and that may be tried again. clear-eeprom and
    // test-email are left out of both, so they run only on docks named one by one and take no
    // --retries.
    const bool fleetCommand =
        options.command == Command::Upload || options.command == Command::Info || options.command == Command::SetTime;
    if (allDocks && !fleetCommand)
        return usageError(QStringLiteral("--all goes with upload, info and set-time"));
    if (parser.isSet(retries) && !fleetCommand)
        return usageError(QStringLiteral("--retries goes with upload, info and set-time"));
    if (parser.isSet(skipCurrent) && !isUpload)
        return usageError(QStringLiteral("--skip-current goes with upload"));
    if ((parser.isSet(maxParallel) || parser.isSet(retryDelay) || parser.isSet(report)) && !needsDock)
        return usageError(QStringLiteral("--max-parallel, --retry-delay and --report go with the dock commands "
                                         "(info, upload, clear-eeprom, set-time, test-email)"));
    // The value is the listening time of discovery, so it makes sense only where discovery runs.
    // The wait for a dock's acknowledgement is a separate option, --command-timeout.
    if (parser.isSet(timeout) && options.command != Command::Discover && !allDocks)
        return usageError(QStringLiteral("--timeout goes with discover and --all"));
    if (!isHistory && (parser.isSet(since) || parser.isSet(failed) || parser.isSet(csv)))
        return usageError(QStringLiteral("--since, --failed and --csv go with history"));
    if (parser.isSet(noHistory) && !needsDock)
        return usageError(QStringLiteral("--no-history goes with the dock commands (info, upload, clear-eeprom, "
                                         "set-time, test-email)"));
    if ((parser.isSet(record) || parser.isSet(recordRedacted)) && !needsDock)
        return usageError(QStringLiteral("--record and --record-redacted go with "
                                         "the dock commands (info, upload, "
                                         "clear-eeprom, set-time, test-email)"));
    if (parser.isSet(record) && parser.isSet(recordRedacted))
        return usageError(QStringLiteral("--record and --record-redacted: choose one"));
    if (parser.isSet(csv) && jsonWanted)
        return usageError(QStringLiteral("--csv and --json: choose one"));

    // Both lists are filled in step and in command-line order. targets drives the run, while named
    // keeps the text as typed next to the parsed target for the duplicate check further down.
    QList<DockTarget> targets;
    QList<NamedDock> named;
    for (const QString& text : parser.values(dock)) {
        QString error;
        const auto target = DockTarget::Parse(text, &error);
        if (!target)
            return usageError(error);
        targets << *target;
        named << NamedDock{text, *target};
    }
    // There is no default dock: a dock command without --dock or --all is refused, so nothing is
    // sent to a dock nobody named.
    if (needsDock && targets.isEmpty() && !allDocks)
        return usageError(QStringLiteral("name the dock with --dock tcp:ADDRESS or --dock usb[:PATH], or use --all"));
    // A bare "usb" means the first dock, and --all lists that same dock again by its path. The two
    // spellings differ, "usb" against "usb:PATH", so the clash is refused here. A USB dock given
    // with its path can be combined with --all.
    if (allDocks)
        for (const DockTarget& target : targets)
            if (target.kind == DockTarget::Kind::Usb && target.address.isEmpty())
                return usageError(QStringLiteral("with --all, name a USB dock by its path (--dock usb:PATH): --all "
                                                 "takes every USB dock"));
    if (!needsDock && !isHistory && !targets.isEmpty())
        return usageError(QStringLiteral("'%1' takes no --dock").arg(positional.first()));
    // The history is answered completely here, before USB, discovery or a report come into play.
    // The --dock targets act only as a filter and no dock is contacted. HistoryCommand writes to
    // the console itself and its result is the exit code.
    if (isHistory) {
        HistoryRequest request;
        request.docks = targets;
        request.failedOnly = parser.isSet(failed);
        // --csv together with --json was refused above, so the order of these two tests does not
        // decide anything.
        request.format = jsonWanted ? HistoryRequest::Format::Json
            : parser.isSet(csv)     ? HistoryRequest::Format::Csv
                                    : HistoryRequest::Format::Table;
        if (parser.isSet(since)) {
            const std::optional<QDateTime> from = ParseSince(parser.value(since));
            if (!from)
                return usageError(QStringLiteral("--since takes a date, YYYY-MM-DD or YYYY-MM-DDTHH:MM"));
            request.since = *from;
        }
        return static_cast<int>(HistoryCommand(request, ops::UploadHistory::DefaultPath(), console));
    }

    options.dryRun = parser.isSet(dryRun);
    options.confirm = !parser.isSet(noConfirm);
    // The && makes the value be parsed only when the option was given; otherwise the field keeps
    // the default from JobOptions. The options below follow the same pattern.
    if (parser.isSet(confirmTimeout) && !Seconds(parser.value(confirmTimeout), &options.confirmTimeoutMs))
        return usageError(QStringLiteral("--confirm-timeout takes seconds"));
    if (parser.isSet(commandTimeout) && !Seconds(parser.value(commandTimeout), &options.commandTimeOutMs))
        return usageError(QStringLiteral("--command-timeout takes seconds"));
    options.skipCurrent = parser.isSet(skipCurrent);
    if (parser.isSet(maxParallel) && !Count(parser.value(maxParallel), 1, 100000, &options.maxParallel))
        return usageError(QStringLiteral("--max-parallel takes a number of docks, 1 or more"));
    if (parser.isSet(retries) && !Count(parser.value(retries), 0, 100, &options.retries))
        return usageError(QStringLiteral("--retries takes a number from 0 to 100"));
    // Parsed by hand because Seconds() refuses zero, and a delay of 0, trying again at once, is
    // allowed here. The limit is one hour; "0.5" becomes 500 ms.
    if (parser.isSet(retryDelay)) {
        bool ok = false;
        const double delay = parser.value(retryDelay).toDouble(&ok);
        if (!ok || delay < 0 || delay > 3600)
            return usageError(QStringLiteral("--retry-delay takes seconds (0 to 3600)"));
        options.retryDelayMs = static_cast<int>(delay * 1000);
    }
    // The 10 seconds the usage text names for --timeout; the two have to be changed together.
    int discoverMs = 10000;
    if (parser.isSet(timeout) && !Seconds(parser.value(timeout), &discoverMs))
        return usageError(QStringLiteral("--timeout takes seconds"));
    if (parser.isSet(testPacing)) {
        bool ok = false;
        const double scale = parser.value(testPacing).toDouble(&ok);
        if (!ok || scale <= 0 || scale > 1)
            return usageError(QStringLiteral("--test-pacing takes a scale in (0, 1]"));
        // Has to be set before a job starts, since the waits it shortens pace the work with the
        // docks. A scale of 1 leaves them at full length and 0.1 cuts them to a tenth.
        platform::SetPacingScale(scale);
    }

    // Counts only docks the user named, because discovery has not run yet. It is not updated when
    // --all adds USB docks later, and the handling of a missing backend below depends on that
    // difference.
    bool usbDocks = false;
    for (const DockTarget& target : targets)
        usbDocks = usbDocks || target.kind == DockTarget::Kind::Usb;
    const bool needsUsb = usbDocks || options.command == Command::List || allDocks;
    if (parser.isSet(usbBackend) && !kv5usb::UsbBackendNames().contains(parser.value(usbBackend)))
        return usageError(
            QStringLiteral("--usb-backend takes one of: %1").arg(kv5usb::UsbBackendNames().join(QStringLiteral(", "))));
    // Two sessions on one dock would fight over its link. Last, as it may
    // look host names up.
    if (const QString twice = SameDockNamedTwice(named); !twice.isEmpty())
        return usageError(twice);

    // The report's folder is checked before anything is looked for or sent.
    std::unique_ptr<RunReport> runReport;
    // Made without firmware for now, because the file has not been read. Checking the path at this
    // point turns an unwritable report into a usage error before any upload, not a surprise after
    // it.
    if (parser.isSet(report)) {
        runReport = std::make_unique<RunReport>(parser.value(report), CommandName(options.command), std::nullopt);
        if (const QString why = runReport->Check(); !why.isEmpty())
            return usageError(QStringLiteral("--report %1 cannot be written: %2").arg(parser.value(report), why));
    }

    // USB is set up only when a USB dock is named or listed.
    std::optional<kv5usb::Choice> usbChoice;
    // Left empty when USB plays no part, so a run with TCP docks alone does not depend on a USB
    // backend. A failed choice is not an error yet: whether it ends the run depends on the targets
    // and is decided below.
    if (needsUsb)
        usbChoice = kv5usb::ChooseUsbBackend(parser.value(usbBackend));

    // --all: the docks that answer discovery and those on USB, after the named ones.
    QStringList notes;
    // What discovery has to say is collected in notes, because the output cannot be made until the
    // final list of docks is known. A discovery that did not start is only a note as well: named
    // docks and USB docks can still be worked on.
    if (allDocks) {
        const FoundDocks discovered = FindDocks(discoverMs, {parser.value(testEnquiry), parser.value(testLocal)});
        notes += discovered.messages;
        if (!discovered.started)
            notes << QStringLiteral("Could not start dock auto detection, check your network!")
                    + (discovered.failure.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(discovered.failure));
        QList<DockTarget> foundDocks = discovered.docks;
        // With --all a missing USB backend costs only the USB docks: a note says they are left out
        // and the docks on the network go ahead.
        if (usbChoice && usbChoice->Ok) {
            for (const QString& path : ListUsbDocks()) {
                DockTarget target;
                target.kind = DockTarget::Kind::Usb;
                target.address = path;
                foundDocks << target;
            }
        } else if (usbChoice) {
            notes << QStringLiteral("USB docks are left out: %1").arg(usbChoice->Message);
        }
        // From here on targets is final. names is built from it next, entry by entry, and later
        // loops use one index for both lists, so neither may be reordered or filtered on its own.
        targets = WithFoundDocks(targets, foundDocks);
    }

    QStringList names;
    for (const DockTarget& target : targets)
        names << target.Text();
    // Made only now because the terminal display is given the names of all docks at the start.
    // Usage errors therefore have to be dealt with above this line.
    const std::unique_ptr<Output> output = MakeOutput(console, jsonWanted, names);
    // From here on every way out closes the output with its summary, and
    // writes the report when one is asked for.
    auto finish = [&output, &runReport, &console](const QList<JobResult>& results, ExitCode overall) {
        if (runReport) {
            // A report that cannot be written gives a warning on standard error and leaves the
            // exit code as it is: the docks were updated or not, whatever became of the file. The
            // summary comes after it and closes the output.
            if (const QString why = runReport->Write(results, overall, true); !why.isEmpty())
                console.err(QStringLiteral("kv5flash: the report %1 was not written: %2\n")
                                .arg(runReport->Path(), why)
                                .toUtf8());
        }
        output->Summary(results, overall);
        return static_cast<int>(overall);
    };
    for (const QString& note : notes) {
        Event e;
        e.kind = Event::Kind::Message;
        e.text = note;
        output->Post(e);
    }
    if (allDocks) {
        for (const DockTarget& target : targets) {
            // Only discovery gives a target a name, so docks without one have nothing to announce.
            if (target.name.isEmpty())
                continue;
            Event e;
            e.kind = Event::Kind::Info;
            e.dock = target.Text();
            e.text = QStringLiteral("answered discovery as %1").arg(target.name);
            e.data = QJsonObject{{QStringLiteral("address"), target.address}, {QStringLiteral("name"), target.name}};
            output->Post(e);
        }
        // Possible only with --all, since a dock command without it needs at least one --dock. The
        // code is Unreachable, 3. Dividing by 1000.0 keeps fractions: 2500 ms is shown as 2.5 s.
        if (targets.isEmpty()) {
            Event e;
            e.kind = Event::Kind::Result;
            e.code = ExitCode::Unreachable;
            e.text = QStringLiteral("No dock found");
            e.detail = QStringLiteral("no dock answered discovery within %1 s and no KV5 dock is on USB; check the "
                                      "network and cables, or give a longer --timeout")
                           .arg(discoverMs / 1000.0);
            output->Post(e);
            return finish({}, e.code);
        }
    }

    if (usbChoice) {
        const kv5usb::Choice& choice = *usbChoice;
        // A missing backend ends the run unless --all was given and no USB dock was named; that
        // case already has its note. With "--dock usb --dock tcp:ADDRESS" the TCP dock is not
        // started either. The list command ends here too, as it has nothing to list without a
        // backend.
        if (!choice.Ok && !(allDocks && !usbDocks)) {
            // Nothing was started: every named dock ends with the same result.
            Event e;
            e.kind = Event::Kind::Result;
            // A named USB dock counts as not reachable, 3. For list no dock is concerned, so it
            // ends with 1.
            e.code = usbDocks ? ExitCode::Unreachable : ExitCode::DockFailed;
            e.text = QStringLiteral("No USB backend can run here");
            e.detail = choice.Message;
            QList<JobResult> results;
            // One event and one result per dock keeps the report and the summary complete. The
            // target is filled in afterwards, as it comes after the data member that ends the
            // initialiser.
            for (qsizetype i = 0; i < names.size(); ++i) {
                e.dock = names.at(i);
                output->Post(e);
                results << JobResult{names.at(i), e.code, e.text, e.detail, {}};
                results.last().target = targets.at(i);
            }
            // The list command has no dock names, so the loop above posted nothing; the failure is
            // then posted once, without a dock.
            if (names.isEmpty())
                output->Post(e);
            return finish(results, e.code);
        }
    }

    // The arguments are evaluated before finish runs, so the docks are posted first and the
    // summary closes the output. The result list is empty because no job took place.
    if (options.command == Command::List)
        return finish({}, ListCommand(*output));
    if (options.command == Command::Discover)
        return finish({},
                      static_cast<ExitCode>(
                          DiscoverCommand(*output, discoverMs, {parser.value(testEnquiry), parser.value(testLocal)})));

    // The history is made or migrated before any dock is contacted; one that
    // cannot be used costs a warning, never the dock action.
    const QDateTime started = QDateTime::currentDateTimeUtc();
    // A local of this function because the options keep only a pointer to it; it has to outlive
    // RunDockJobs. With --no-history it is neither prepared nor passed on.
    RunHistory history(ops::UploadHistory::DefaultPath());
    if (!parser.isSet(noHistory)) {
        history.Prepare(console.err);
        options.history = &history;
    }

    if (isUpload) {
        // The file is checked whole before any dock is contacted.
        FlashImage::Problem why;
        // One image is loaded for the whole run and carried in the options, so every dock gets the
        // same bytes even if the file changes on disk meanwhile.
        options.firmware = FlashImage::Load(positional.at(1), &why);
        // Replaces the report made before the file was read, now with the firmware, or with none
        // if loading failed. The path is read from the old object before the assignment overwrites
        // it.
        if (runReport)
            *runReport = RunReport(runReport->Path(), CommandName(options.command), options.firmware);
        if (!options.firmware) {
            const QString& message = why.Message;
            const QString& detail = why.Detail;
            QList<JobResult> results;
            // Every dock gets its own bad-file result, event and history record, although none was
            // contacted, so a run over five docks accounts for all five.
            for (qsizetype i = 0; i < names.size(); ++i) {
                const QString& name = names.at(i);
                Event e;
                e.kind = Event::Kind::Result;
                e.dock = name;
                e.code = ExitCode::BadFile;
                e.text = message;
                e.detail = detail + QStringLiteral("; nothing was sent");
                ops::OperationResult refused;
                refused.Result = ops::Outcome::BadFile;
                refused.Text = e.text;
                refused.Detail = e.detail;
                // The record is written before the event is posted, because what RecordJob returns
                // is part of the event's data.
                e.data.insert(
                    QStringLiteral("history"),
                    RecordJob(options.history, targets.at(i), options, refused, started, 1, positional.at(1)));
                output->Post(e);
                results << JobResult{name, ExitCode::BadFile, message, e.detail, {}};
                results.last().target = targets.at(i);
            }
            return finish(results, ExitCode::BadFile);
        }
    }
    // One static setting for all docks, so it has to be in place before RunDockJobs starts them.
    if (parser.isSet(kernelDir))
        KernelImages::SetFolderSetting(parser.value(kernelDir));

    // A recording that cannot be written costs one warning line, never the work.
    std::unique_ptr<ops::SessionRecorder> recorder;
    if (parser.isSet(record) || parser.isSet(recordRedacted)) {
        ops::SessionRecorder::Options recording;
        recording.Redacted = parser.isSet(recordRedacted);
        // The two options were refused together above, so exactly one is set here and its value
        // names the file. Redacted is set first because this line reads it.
        recording.Path = parser.value(recording.Redacted ? recordRedacted : record);
        recording.Program = QStringLiteral("kv5flash");
        recording.ProgramVersion = QStringLiteral(KV5_VERSION);
        recording.Warn = [&console](const QString& text) { console.err(("kv5flash: " + text + "\n").toUtf8()); };
        recorder = std::make_unique<ops::SessionRecorder>(recording);
        // The options get a plain pointer; recorder keeps the ownership until this function
        // returns. The docks share this one recorder, which is how they all end up in one file.
        options.recorder = recorder.get();
    }

    // As many docks at once as asked and as the open-file limit holds.
    int tcpCount = 0;
    for (const DockTarget& target : targets)
        tcpCount += target.kind == DockTarget::Kind::Tcp ? 1 : 0;
    // There are two kinds of target, so what is not TCP is USB: five targets with three on TCP are
    // planned as 3 and 2. The user's --max-parallel goes in as the wish, and the plan may come
    // back lower.
    const DescriptorBudget budget =
        DescriptorBudget::Plan(tcpCount, int(targets.size()) - tcpCount, options.maxParallel);
    if (!budget.note.isEmpty()) {
        Event e;
        e.kind = Event::Kind::Message;
        e.text = QStringLiteral("kv5flash: ") + budget.note;
        output->Post(e);
    }
    // The limit is too low to go on, so no job is started and each dock is reported as not
    // started, with the budget's note as the reason.
    if (budget.tooFew) {
        // Starting a dock now would end in a failure to open its link, or worse.
        QList<JobResult> results;
        for (const DockTarget& target : targets) {
            JobResult r{target.Text(), ExitCode::DockFailed, QStringLiteral("Not started"), budget.note, {}};
            r.target = target;
            PostResult(*output, r);
            results << r;
        }
        return finish(results, ExitCode::DockFailed);
    }
    // The planned number replaces the one asked for. Without this the jobs would run at the user's
    // figure and ignore the open-file limit.
    options.maxParallel = budget.parallel;

    // An interruption writes the report at once, as the docks stand; the
    // complete one follows when they have wound down.
    auto interrupted = [&runReport, &console](const QList<JobResult>& soFar) {
        // The last argument is false for this early report and true in finish, which tells the two
        // apart. Failing to write it is only a warning, as the docks still have to wind down.
        if (runReport)
            if (const QString why = runReport->Write(soFar, ExitCode::Interrupted, false); !why.isEmpty())
                console.err(QStringLiteral("kv5flash: the report %1 was not written: %2\n")
                                .arg(runReport->Path(), why)
                                .toUtf8());
    };
    const QList<JobResult> results = RunDockJobs(targets, options, *output, interrupted);
    // Flushed once the jobs are over and before the summary announces the end of the run.
    if (recorder)
        recorder->Flush();
    // The codes keep the order of the results, because OverallExitCode takes the first one that is
    // not Done: Done, Unreachable, DockFailed ends with 3.
    QList<ExitCode> codes;
    for (const JobResult& r : results)
        codes << r.code;
    return finish(results, OverallExitCode(codes));
}

}  // namespace kv5cli
