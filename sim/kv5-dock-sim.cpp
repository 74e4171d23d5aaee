// kv5-dock-sim: serves simulated KV5 docks on loopback addresses and as
// simulated USB devices, so that the window and kv5flash can be tried and
// tested without a dock.

#include "dock/SessionRecording.h"
#include "platform/OpenFileLimit.h"
#include "platform/Wait.h"
#include "sim/DockHost.h"
#include "sim/EpollEventDispatcher.h"
#include "sim/ReplayDock.h"
#include "sim/UsbDockHost.h"
#include "usb/SimulatedUsbProtocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The values are part of the command line's contract: the list at the end of HelpEpilogue repeats
// them and has to change with them.
enum Exit { ExitStopped = 0, ExitCannotServe = 1, ExitUsage = 2 };

// Many docks (TCP and USB alike) are served from several threads, each with
// its own event loop and its share of the docks: one thread that paces the
// acknowledgements of hundreds of docks falls behind, and its docks answer
// late. Every thread's event loop asks the system only for the sockets that
// are ready (EpollEventDispatcher), not for all of them at each wake-up.
// Each dock is made, started, asked for its report, stopped and destroyed in
// its own thread. The work is handed over under a lock of ours and announced
// through a pipe the thread watches, so that the thread checker sees every
// hand-over (it does not see Qt's own locks).
class DockThreads {
public:
    // The help text of --docks-per-thread spells this number out, so the two have to change
    // together.
    static constexpr std::size_t DefaultDocksPerThread = 128;

    // No thread of its own for up to perThread docks: they live in the calling
    // thread.
    DockThreads(std::size_t docks, std::size_t perThread)
    {
        // A count of 0 would divide by zero in the next step.
        perThread = std::max<std::size_t>(1, perThread);
        // Rounded up, so that no thread is planned for more than perThread docks: 300 docks at 128
        // give (300 + 127) / 128 = 3 threads, 129 give 2, and 128 give none.
        const std::size_t count = docks > perThread ? (docks + perThread - 1) / perThread : 0;
        for (std::size_t i = 0; i < count; ++i) {
            auto shard = std::make_unique<Shard>();
            // The pipe must not block: Serve() reads it until nothing is left, and on a blocking
            // pipe that last read would hang the thread. If the very first pipe fails, there are
            // no shards and the docks live in the calling thread.
            if (::pipe2(shard->wake, O_CLOEXEC | O_NONBLOCK) != 0)
                break;  // the docks left over share the threads there are
            // The thread keeps a plain pointer to its shard. That holds because the shard is on
            // the heap and does not move when the vector grows, and because the destructor joins
            // the thread before the shard goes.
            shard->thread = std::thread([s = shard.get()] { Serve(*s); });
            FShards.push_back(std::move(shard));
        }
    }
    ~DockThreads()
    {
        // Since i is below the number of shards, run(i) reaches shard i itself. The flag is set by
        // a job, so it is written and read in the shard's own thread, and the pipe is closed only
        // after the join, when the thread's notifier no longer watches it.
        for (std::size_t i = 0; i < FShards.size(); ++i) {
            Shard& shard = *FShards[i];
            run(i, [&shard] { shard.quit = true; });
            shard.thread.join();
            ::close(shard.wake[0]);
            ::close(shard.wake[1]);
        }
    }
    DockThreads(const DockThreads&) = delete;
    DockThreads& operator=(const DockThreads&) = delete;

    // Runs fn in the thread of dock `dock` and returns when it has run.
    void run(std::size_t dock, const std::function<void()>& fn)
    {
        // Without shards the job is an ordinary call, so callers need not care whether there are
        // threads.
        if (FShards.empty()) {
            fn();
            return;
        }
        // Docks are dealt out in turn: with 3 shards, docks 0, 3 and 6 share shard 0. The same
        // number has to be used for a dock throughout its life, or it would be touched from two
        // threads.
        Shard& shard = *FShards[dock % FShards.size()];
        // The lock is held from setting the job until the wait releases it, so the shard cannot
        // start early. It also holds the lock while the job runs: a job must not call run() for
        // its own shard, which would wait for itself.
        std::unique_lock<std::mutex> guard(shard.lock);
        // Keeping only the address of fn is enough, because this call does not return before the
        // job has run and the pointer is null again.
        shard.job = &fn;
        const char byte = 'j';
        // The byte only wakes the shard's event loop; its value is not looked at, the work itself
        // is in shard.job.
        [[maybe_unused]] const ssize_t n = ::write(shard.wake[1], &byte, 1);
        // The condition is the cleared pointer, not the notification, so a spurious wake-up goes
        // back to waiting. Once this returns, what the job wrote is visible to the caller.
        shard.doneChanged.wait(guard, [&shard] { return shard.job == nullptr; });
    }

private:
    // One serving thread and what it shares with run(). It holds a mutex and a thread, so it can
    // be neither copied nor moved, which is why the vector holds pointers.
    struct Shard {
        std::thread thread;
        int wake[2] = {-1, -1};
        std::mutex lock;
        std::condition_variable doneChanged;
        const std::function<void()>* job = nullptr;  // under lock; null once run
        bool quit = false;                           // the thread's own
    };

    // The thread's life: its event loop until a job asks it to end.
    static void Serve(Shard& shard)
    {
        // This has to come before the event loop is made: a thread takes a dispatcher of one's
        // choice only as long as it has none, and QEventLoop creates the default one if it finds
        // none.
        QThread::currentThread()->setEventDispatcher(new sim::EpollEventDispatcher);
        QEventLoop loop;
        // The notifier belongs to this thread, and so do the QObjects a job creates here. Their
        // sockets and timers are therefore served by the loop below.
        QSocketNotifier wake(shard.wake[0], QSocketNotifier::Read);
        QObject::connect(&wake, &QSocketNotifier::activated, [&] {
            char bytes[16];
            // Emptied before the job is looked at, so that an old byte does not wake the loop
            // again for work already done.
            while (::read(shard.wake[0], bytes, sizeof bytes) > 0) { }
            const std::lock_guard<std::mutex> guard(shard.lock);
            // A wake-up that finds no job is ignored.
            if (shard.job == nullptr)
                return;
            (*shard.job)();
            // Cleared under the lock and before the notification, since run() waits for exactly
            // this. The caller goes on when the guard is released at the end of this function;
            // quit is looked at after the job, so the job that sets it still gets its answer.
            shard.job = nullptr;
            shard.doneChanged.notify_all();
            if (shard.quit)
                loop.quit();
        });
        loop.exec();
    }

    // Empty when all docks live in the calling thread.
    std::vector<std::unique_ptr<Shard>> FShards;
};

// Ends each dock of a kind in its own thread when it goes (the docks of a
// kind take the threads from `first` on).
template <typename Host>
struct DockEnd {
    // References only: the threads and the vector must be declared before this object, so that
    // they are destroyed after it and the threads still run when it hands them its jobs.
    DockThreads& threads;
    std::vector<std::unique_ptr<Host>>& docks;
    std::size_t first = 0;
    ~DockEnd()
    {
        // When startup ends early, the entries not reached yet are null and resetting them does
        // nothing. The number first + i must be the one the dock was made with, or it would be
        // destroyed in a foreign thread.
        for (std::size_t i = 0; i < docks.size(); ++i)
            threads.run(first + i, [this, i] { docks[i].reset(); });
    }
};

// Appended to the application description in main(), hence the newline it begins with. It
// describes the options' behaviour in words, so a change to an option has to be made here too.
const char* const HelpEpilogue = R"(
Each --dock listens on ADDRESS:5004 (control) and ADDRESS:5005 (user data) and
answers the discovery enquiry ("ENQ" on UDP 6462) as a KV5 dock on ADDRESS.
Only loopback addresses (127.0.0.0/8, ::1) are served.

Each --usb publishes a simulated KV5 USB dock named NAME (1 to 32 letters,
digits, '-' or '_') for the window and kv5flash of this user to list among the
USB devices: a folder NAME with one socket per pipe under the root folder,
$KV5_USB_SIM_DIR if set, else $XDG_RUNTIME_DIR/kv5-usb-sim, else
/tmp/kv5-usb-sim-<uid> (created with mode 0700). The folder goes when the
program stops; one left behind by a program that was killed is replaced.
A USB dock that drops its link (--drop-data-after) leaves the bus and comes
back half a second later; --reboot-delay keeps it off the bus that long.

--stall-data-after N makes each dock stop taking user data once N bytes of the
firmware image have arrived, for --stall-for MS milliseconds or, without it,
for the rest of the run; nothing sent is lost. Over TCP the data connection is
not read (the host's sending stops once the buffers between are full); over
USB the user-data pipe takes no writes, so the host's writes time out.

--restart-at-once ORDER makes each dock end its link right after it has
acknowledged "RST", as a dock that reboots into new firmware: over TCP it
writes the acknowledgement and closes both connections at once, the data
connection first (data-first) or the control connection first
(control-first); over USB it leaves the bus right after the acknowledgement.
With --reboot-delay it then stays unreachable that long (a USB dock comes back
half a second later without it).

Fault options apply to every dock of the run. A good upload makes the dock
report the uploaded file's firmware version and date.

--replay FILE serves, at each --dock and --usb, a dock that answers as the
dock of a session recording (kv5flash --record, KV5FlashUpload --record) did:
the host's commands are matched in order by code and payload (the clock of STC
excepted), its user data by amount, order and SHA-256, and the recorded
replies, events, flash acknowledgements and link drops are given back with the
recorded pauses (--replay-fast: without them). A recording of several docks is
played for the first of them unless --replay-dock names another. When the host
does something the recording does not have, one line on standard error (and
the report) says at which event, what was expected and what came, and the link
is closed. Fault options do not go with --replay.

Signals: SIGUSR1 writes the report (--report) and goes on; SIGINT and SIGTERM
write it, unplug the USB docks (their folders go) and stop.

Exit codes:
  0  stopped by SIGINT or SIGTERM
  1  a dock could not be served (address or port in use, USB name taken)
  2  usage error (unknown option, no dock given, non-loopback address,
     invalid USB name, a recording that cannot be read)
)";

// Carries signals from the handler to the event loop: OnSignal() writes to [1], a notifier in
// main() reads [0]. It is global because a signal handler gets no context of its own.
int gSignalPipe[2] = {-1, -1};

// Does nothing but write one byte, since few calls are allowed inside a signal handler and write()
// is one of them. The report and the shutdown are done later, in the event loop.
void OnSignal(int signal)
{
    const char code = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &code, 1);
}

// Takes both a repeated option and a comma-separated list: the values "ers, rst" and "STC" give
// ERS, RST and STC. Empty pieces, as in "ERS,,RST", are dropped.
QList<QByteArray> Codes(const QStringList& values)
{
    QList<QByteArray> codes;
    for (const QString& value : values)
        for (const QString& code : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
            codes << code.trimmed().toUpper().toLatin1();
    return codes;
}

// Returns the exit code so that main() can leave with "return Usage(...)" in one statement.
int Usage(const QString& text)
{
    std::fprintf(stderr, "kv5-dock-sim: %s\nTry 'kv5-dock-sim --help'.\n", qPrintable(text));
    return ExitUsage;
}

}  // namespace

// The options are checked first, then signals and the file limit are set up, then the docks start
// one after the other, and last the event loop runs. The order of the local variables matters as
// well: they are destroyed in reverse, so players go before docks and docks before their threads.
int main(int argc, char** argv)
{
    platform::UsePlainEventLoops();
    // The main thread serves the docks when they fit one thread.
    QCoreApplication::setEventDispatcher(new sim::EpollEventDispatcher);
    // The dispatcher has to be set by now, because the constructor gives the main thread a default
    // one when it finds none.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv5-dock-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV5_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Serves simulated KV5 docks over TCP on loopback addresses and as simulated USB devices.")
        + QString::fromLatin1(HelpEpilogue));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dockOption(QStringLiteral("dock"), QStringLiteral("Serve a dock on ADDRESS (repeatable)."),
                                        QStringLiteral("ADDRESS"));
    const QCommandLineOption usbOption(QStringLiteral("usb"),
                                       QStringLiteral("Publish a simulated USB dock named NAME (repeatable)."),
                                       QStringLiteral("NAME"));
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
    const QCommandLineOption dropOption(
        QStringLiteral("drop-data-after"),
        QStringLiteral("Reset the user-data connection (USB: leave the bus) after N bytes."), QStringLiteral("N"));
    const QCommandLineOption noAcksOption(QStringLiteral("no-flash-acks"),
                                          QStringLiteral("Take the firmware image without acknowledgements."));
    const QCommandLineOption ackGapOption(
        QStringLiteral("ack-gap"),
        QStringLiteral("TCP docks: at most one flash acknowledgement packet per MS ms, as a dock writing its "
                       "flash (default 0: at once)."),
        QStringLiteral("MS"));
    const QCommandLineOption perThreadOption(
        QStringLiteral("docks-per-thread"),
        QStringLiteral("Serve the docks from one thread per N docks once there are more than N (default 128)."),
        QStringLiteral("N"));
    const QCommandLineOption rebootOption(QStringLiteral("reboot-delay"),
                                          QStringLiteral("After RST, drop the link and stay unreachable MS ms."),
                                          QStringLiteral("MS"));
    const QCommandLineOption stallOption(
        QStringLiteral("stall-data-after"),
        QStringLiteral("Stop taking user data once N bytes of the firmware image have arrived."), QStringLiteral("N"));
    const QCommandLineOption stallForOption(
        QStringLiteral("stall-for"),
        QStringLiteral("With --stall-data-after: take user data again after MS ms (default: never)."),
        QStringLiteral("MS"));
    const QCommandLineOption restartOption(
        QStringLiteral("restart-at-once"),
        QStringLiteral("After the ACK of RST close both connections at once, ORDER data-first or control-first "
                       "(USB: leave the bus right after the ACK)."),
        QStringLiteral("ORDER"));
    const QCommandLineOption keepOption(QStringLiteral("keep-firmware"),
                                        QStringLiteral("After an upload keep reporting the old firmware version."));
    const QCommandLineOption reportOption(
        QStringLiteral("report"),
        QStringLiteral("Write a JSON report per dock to FILE on SIGUSR1 and at exit (commands, SHA-256 of the "
                       "kernel pieces and of the image)."),
        QStringLiteral("FILE"));
    const QCommandLineOption noDiscoveryOption(QStringLiteral("no-discovery"),
                                               QStringLiteral("Do not answer the discovery enquiry."));
    const QCommandLineOption replayOption(QStringLiteral("replay"),
                                          QStringLiteral("Answer as the dock of the session recording FILE did."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption replayFastOption(QStringLiteral("replay-fast"),
                                              QStringLiteral("With --replay: without the recorded pauses."));
    const QCommandLineOption replayDockOption(QStringLiteral("replay-dock"),
                                              QStringLiteral("With --replay: the recorded dock to play (as the "
                                                             "recording names it; default the first)."),
                                              QStringLiteral("NAME"));
    parser.addOptions({noDiscoveryOption, dockOption,   usbOption,    versionOption,    dateOption,
                       refuseOption,      silentOption, dropOption,   noAcksOption,     ackGapOption,
                       perThreadOption,   rebootOption, stallOption,  stallForOption,   restartOption,
                       keepOption,        reportOption, replayOption, replayFastOption, replayDockOption});
    // parse() is used instead of process(), which would end the program by itself with exit code 1
    // on a bad option; here that has to be ExitUsage. The price is that --help and --version are
    // handled by hand below.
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

    // Filled once from the options and handed to each TCP and USB dock. A numeric field whose
    // option is not given keeps the default of DockFaults.
    sim::DockFaults faults;
    faults.refuse = Codes(parser.values(refuseOption));
    faults.silent = Codes(parser.values(silentOption));
    faults.noFlashAcks = parser.isSet(noAcksOption);
    faults.keepFirmware = parser.isSet(keepOption);
    // Only a report asks for an image's digest: without one, a thousand docks
    // do not each hold the image they were sent.
    faults.keepImage = parser.isSet(reportOption);
    faults.firmwareDate = parser.value(dateOption).toLatin1();
    // Shared by the number checks below; each one tests it right after its own conversion, so an
    // earlier result does not leak into a later check.
    bool ok = true;
    // Asked first because the value of an option that was not given is an empty text, which does
    // not convert and would be reported as an error.
    if (parser.isSet(versionOption)) {
        // A whole number is needed: "312" is taken, while "3.12" does not convert and ends in the
        // usage error.
        faults.firmwareVersion = parser.value(versionOption).toInt(&ok);
        if (!ok || faults.firmwareVersion < 0 || faults.firmwareVersion > 65535)
            return Usage(QStringLiteral("--firmware-version takes a number 0..65535"));
    }
    if (parser.isSet(dropOption)) {
        faults.dropDataAfter = parser.value(dropOption).toLongLong(&ok);
        if (!ok || faults.dropDataAfter < 0)
            return Usage(QStringLiteral("--drop-data-after takes a byte count"));
    }
    // Kept apart from the faults because it is given to the TCP docks only, through setAckPace().
    int ackGapMs = 0;
    if (parser.isSet(ackGapOption)) {
        ackGapMs = parser.value(ackGapOption).toInt(&ok);
        if (!ok || ackGapMs < 0)
            return Usage(QStringLiteral("--ack-gap takes milliseconds"));
    }
    // Signed, so that a negative entry is seen as such and refused; it is turned into an unsigned
    // count only after the check for 1 or more.
    long perThread = DockThreads::DefaultDocksPerThread;
    if (parser.isSet(perThreadOption)) {
        perThread = parser.value(perThreadOption).toLong(&ok);
        if (!ok || perThread < 1)
            return Usage(QStringLiteral("--docks-per-thread takes a count of 1 or more"));
    }
    if (parser.isSet(rebootOption)) {
        faults.rebootDelayMs = parser.value(rebootOption).toInt(&ok);
        if (!ok || faults.rebootDelayMs < 0)
            return Usage(QStringLiteral("--reboot-delay takes milliseconds"));
    }
    // Zero is a valid count here, so only negative numbers and text that is no number are refused.
    if (parser.isSet(stallOption)) {
        faults.stallDataAfter = parser.value(stallOption).toLongLong(&ok);
        if (!ok || faults.stallDataAfter < 0)
            return Usage(QStringLiteral("--stall-data-after takes a byte count"));
    }
    if (parser.isSet(stallForOption)) {
        // The reverse is allowed: --stall-data-after alone leaves stallForMs at its default, for a
        // stall that does not end.
        if (!parser.isSet(stallOption))
            return Usage(QStringLiteral("--stall-for goes with --stall-data-after"));
        faults.stallForMs = parser.value(stallForOption).toInt(&ok);
        if (!ok || faults.stallForMs < 0)
            return Usage(QStringLiteral("--stall-for takes milliseconds"));
    }
    if (parser.isSet(restartOption)) {
        // Compared exactly, so "Data-First" is refused too.
        const QString order = parser.value(restartOption);
        if (order == QLatin1String("data-first"))
            faults.restartAtOnce = sim::DockProtocol::LinkEnd::CloseDataFirst;
        else if (order == QLatin1String("control-first"))
            faults.restartAtOnce = sim::DockProtocol::LinkEnd::CloseControlFirst;
        else
            return Usage(QStringLiteral("--restart-at-once takes data-first or control-first"));
    }

    // A replay: the recording is read whole before any dock is served.
    QList<session::Event> replayEvents;
    bool replayRedacted = false;
    QString replayDock;
    const bool replaying = parser.isSet(replayOption);
    if (!replaying && (parser.isSet(replayFastOption) || parser.isSet(replayDockOption)))
        return Usage(QStringLiteral("--replay-fast and --replay-dock go with --replay"));
    if (replaying) {
        // versionOption is --firmware-version here, not --version. --stall-for needs no entry,
        // because it has been refused already without --stall-data-after, which is in the list.
        // --ack-gap, --docks-per-thread and --no-discovery can be given together with --replay.
        for (const QCommandLineOption* fault : {&refuseOption, &silentOption, &dropOption, &noAcksOption, &rebootOption,
                                                &stallOption, &restartOption, &keepOption, &versionOption, &dateOption})
            if (parser.isSet(*fault))
                return Usage(QStringLiteral("--%1 does not go with --replay: the "
                                            "recording says what the dock does")
                                 .arg(fault->names().first()));
        QFile file(parser.value(replayOption));
        if (!file.open(QIODevice::ReadOnly))
            return Usage(QStringLiteral("cannot read the recording %1: %2").arg(file.fileName(), file.errorString()));
        QString why;
        // Parsed in one go, so a damaged recording ends the program with a usage error before a
        // host can connect to anything.
        const std::optional<session::Recording> recording = session::Parse(file.readAll(), &why);
        if (!recording)
            return Usage(QStringLiteral("%1 is not a usable session recording: %2").arg(file.fileName(), why));
        const QStringList recorded = recording->Docks();
        // A recording without docks leaves the name empty. The check below then fails as well, and
        // its message tells that case from a name that is not in the recording.
        replayDock = parser.isSet(replayDockOption) ? parser.value(replayDockOption)
                                                    : (recorded.isEmpty() ? QString() : recorded.first());
        if (!recorded.contains(replayDock))
            return Usage(recorded.isEmpty() ? QStringLiteral("the recording %1 holds no dock").arg(file.fileName())
                                            : QStringLiteral("the recording holds no dock '%1'; it holds: %2")
                                                  .arg(replayDock, recorded.join(QStringLiteral(", "))));
        replayEvents = recording->EventsOf(replayDock);
        replayRedacted = recording->header.redacted;
    }

    const QStringList addresses = parser.values(dockOption);
    const QStringList usbNames = parser.values(usbOption);
    if (addresses.isEmpty() && usbNames.isEmpty())
        return Usage(QStringLiteral("give at least one --dock ADDRESS or --usb NAME"));
    // Names are checked before any dock starts, so a wrong one does not leave some of the docks
    // published for a moment.
    for (qsizetype i = 0; i < usbNames.size(); ++i) {
        if (!kv5usb::simusb::IsValidDeviceName(usbNames.at(i)))
            return Usage(QStringLiteral("'%1' is not a USB dock name: 1 to %2 letters, digits, '-' or '_'")
                             .arg(usbNames.at(i))
                             .arg(kv5usb::simusb::MaxNameLength));
        // indexOf() finds the first place of a name: for A, B, A the third entry gives 0 instead
        // of 2 and is refused as a duplicate.
        if (usbNames.indexOf(usbNames.at(i)) != i)
            return Usage(QStringLiteral("the USB dock name %1 is given twice").arg(usbNames.at(i)));
    }

    // Signals from here on are taken once the event loop runs, so a stop that
    // comes while the docks start still unplugs them.
    if (::pipe(gSignalPipe) != 0)
        return ExitCannotServe;
    // The braces set all fields to zero, so no flags such as SA_RESTART are in force. The word
    // struct is needed because a function has the same name.
    struct sigaction action { };
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1})
        sigaction(signal, &action, nullptr);

    // A TCP dock holds two listening sockets, a discovery socket and a host's
    // two connections; a USB dock a listening socket and a connection per pipe
    // and a wake-up. The soft limit (often 1,024) is raised before any dock
    // starts, so that one process serves a thousand docks.
    platform::OpenFileLimit::Raise(64 + 16 * static_cast<long>(addresses.size() + usbNames.size()));

    for (const QString& text : addresses) {
        // Text that is no numeric address gives a null address, so a host name such as "localhost"
        // is refused as well.
        const QHostAddress address(text);
        if (address.isNull() || !address.isLoopback())
            return Usage(
                QStringLiteral("%1 is not a loopback address; the simulated dock serves loopback only").arg(text));
    }
    // A replay keeps every dock in this thread, with its player.
    DockThreads threads(replaying ? 0 : static_cast<std::size_t>(addresses.size() + usbNames.size()),
                        static_cast<std::size_t>(perThread));
    // Sized once and not resized afterwards: jobs in other threads work on its elements by
    // reference, and the index of a dock is also its number for threads.run().
    std::vector<std::unique_ptr<sim::DockHost>> docks(static_cast<std::size_t>(addresses.size()));
    // Ends each dock in its own thread, whichever way main() returns.
    const DockEnd<sim::DockHost> dockEnd{threads, docks};
    for (std::size_t i = 0; i < docks.size(); ++i) {
        bool started = false;
        // Capturing the locals by reference is fine although the job may run in another thread,
        // because run() returns only after it has finished. It also makes the docks start strictly
        // one after the other.
        threads.run(i, [&, i] {
            auto& dock = docks[i];
            dock = std::make_unique<sim::DockHost>(QHostAddress(addresses[static_cast<qsizetype>(i)]), faults);
            dock->setAckPace(ackGapMs);
            // The image's bytes are checked by their hash; the program keeps no
            // copy (a replay compares what comes with the recording).
            if (!replaying)
                dock->simulator().dock().setRecordReceived(sim::Channel::Data, false);
            // Discovery, like the pace, is set before start() is called.
            dock->setAnswersDiscovery(!parser.isSet(noDiscoveryOption));
            started = dock->start();
        });
        const auto& dock = docks[i];
        // The dock object still exists after a failed start, so it can be asked for the reason.
        // Returning from here also ends the docks already started, through dockEnd.
        if (!started) {
            std::fprintf(stderr, "kv5-dock-sim: cannot serve a dock on %s: %s\n",
                         qPrintable(dock->address().toString()), qPrintable(dock->errorString()));
            return ExitCannotServe;
        }
        // Only a warning: the dock goes on serving its TCP connections, and a host that is given
        // the address can still use it.
        if (!dock->discoveryError().isEmpty())
            std::fprintf(stderr, "kv5-dock-sim: the dock on %s does not answer the discovery enquiry: %s\n",
                         qPrintable(dock->address().toString()), qPrintable(dock->discoveryError()));
    }

    // USB docks take the threads after the TCP docks'.
    std::vector<std::unique_ptr<sim::UsbDockHost>> usbDocks(static_cast<std::size_t>(usbNames.size()));
    // The docks share one numbering, TCP first. With 200 TCP docks and 100 USB docks on 3 threads,
    // USB dock 5 is number 205 and lives in thread 205 % 3 = 1.
    const std::size_t usbFirst = docks.size();
    const DockEnd<sim::UsbDockHost> usbDockEnd{threads, usbDocks, usbFirst};
    for (std::size_t i = 0; i < usbDocks.size(); ++i) {
        bool started = false;
        threads.run(usbFirst + i, [&, i] {
            auto& dock = usbDocks[i];
            dock = std::make_unique<sim::UsbDockHost>(usbNames[static_cast<qsizetype>(i)], faults);
            if (!replaying)
                dock->dock().setRecordReceived(sim::Channel::Data, false);
            started = dock->start();
        });
        if (!started) {
            std::fprintf(stderr, "kv5-dock-sim: cannot publish the USB dock %s: %s\n",
                         qPrintable(usbNames[static_cast<qsizetype>(i)]), qPrintable(usbDocks[i]->errorString()));
            return ExitCannotServe;
        }
    }

    // Each served dock plays the recording on its own.
    std::vector<std::unique_ptr<sim::ReplayDock>> replays(docks.size() + usbDocks.size());
    if (replaying) {
        // Called directly in the main thread, which is right only because a replay is given no
        // threads and its docks live here too. The player keeps to its dock through the protocol
        // reference, so it has to be destroyed before that dock.
        auto start = [&](std::unique_ptr<sim::ReplayDock>& replay, sim::DockProtocol& protocol,
                         sim::ReplayDock::LinkControl control) {
            replay = std::make_unique<sim::ReplayDock>(replayEvents, replayRedacted, protocol, std::move(control));
            replay->setName(replayDock);
            replay->setFast(parser.isSet(replayFastOption));
            // Connected without a receiver object, so the line is printed directly when the signal
            // is emitted. It is flushed at once for whoever follows the output.
            QObject::connect(replay.get(), &sim::ReplayDock::mismatched, [](const QString& line) {
                std::fprintf(stderr, "kv5-dock-sim: %s\n", qPrintable(line));
                std::fflush(stderr);
            });
        };
        // The docks have been started already, but main() enters its event loop only after each of
        // them has its player.
        for (std::size_t i = 0; i < docks.size(); ++i) {
            // The plain pointer stays good because docks is declared before replays and therefore
            // outlives the players.
            sim::DockSimulator* simulator = &docks[i]->simulator();
            start(replays[i], docks[i]->dock(),
                  {[simulator](sim::Channel c) { simulator->resetConnection(c); },
                   [simulator](sim::Channel c) { simulator->closeConnection(c); }});
        }
        for (std::size_t i = 0; i < usbDocks.size(); ++i) {
            // A USB dock ends its link by leaving the bus (and comes back a moment
            // later).
            sim::UsbDockSimulator* simulator = &usbDocks[i]->simulator();
            // The channel is ignored, since a USB device has one link for both. A call for the
            // other channel finds the device off the bus and does nothing.
            auto leave = [simulator](sim::Channel) {
                if (simulator->isPlugged())
                    simulator->unplug();
            };
            // Resetting and closing come to the same thing on USB, hence leave twice. The USB
            // players follow the TCP ones in replays, in the order the report counts on.
            start(replays[docks.size() + i], usbDocks[i]->dock(), {leave, leave});
        }
    }

    const QString reportPath = parser.value(reportOption);
    // Runs in the main thread, while the docks may live in others, so each report is fetched by a
    // job in the dock's own thread. The docks are asked in turn and not at one common moment.
    auto writeReport = [&docks, &usbDocks, usbFirst, &replays, &reportPath, &threads] {
        if (reportPath.isEmpty())
            return;
        QJsonArray reports;
        // Counts through replays while the reports are added, so the loops below have to keep the
        // order TCP docks first, then USB docks.
        std::size_t n = 0;
        auto add = [&reports, &replays, &n](QJsonObject report) {
            // The entries are null when nothing is replayed, and the report then has no "replay"
            // part.
            if (replays[n])
                report.insert(QStringLiteral("replay"), replays[n]->report());
            ++n;
            reports.append(report);
        };
        for (std::size_t i = 0; i < docks.size(); ++i) {
            QJsonObject report;
            threads.run(i, [&] { report = docks[i]->report(); });
            add(report);
        }
        for (std::size_t i = 0; i < usbDocks.size(); ++i) {
            QJsonObject report;
            threads.run(usbFirst + i, [&] { report = usbDocks[i]->report(); });
            add(report);
        }
        // QSaveFile writes to a temporary file and puts it in place with commit(), so a reader
        // sees the old report or the whole new one, not half of one. A failure is only printed:
        // the docks go on, and the exit code stays the same.
        QSaveFile file(reportPath);
        if (!file.open(QIODevice::WriteOnly)
            || file.write(QJsonDocument(QJsonObject{{QStringLiteral("docks"), reports}}).toJson()) < 0
            || !file.commit())
            std::fprintf(stderr, "kv5-dock-sim: cannot write the report to %s\n", qPrintable(reportPath));
    };

    QSocketNotifier signalNotifier(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char code = 0;
        // One byte stands for one signal, so each activation takes a single one and deals with it
        // on its own.
        if (::read(gSignalPipe[0], &code, 1) != 1)
            return;
        // Written before the loop is told to end, while the docks still run and can be asked for
        // their state.
        writeReport();
        if (code != SIGUSR1)
            QCoreApplication::exit(ExitStopped);
    });

    for (const auto& dock : docks)
        std::printf("kv5-dock-sim: dock on %s (TCP 5004/5005)\n", qPrintable(dock->address().toString()));
    for (const auto& dock : usbDocks)
        std::printf("kv5-dock-sim: USB dock %s published in %s\n", qPrintable(dock->name()),
                    qPrintable(dock->folder()));
    // Comes after all docks have started, so a script can wait for this line before it connects.
    std::printf("kv5-dock-sim: ready; SIGINT or SIGTERM stops, SIGUSR1 writes the report\n");
    // Standard output is buffered in blocks when it goes to a pipe or a file; without the flush, a
    // waiting reader would not get the lines above.
    std::fflush(stdout);

    const int code = QCoreApplication::exec();
    // Stopped in their own threads while these still run, and before anything is destroyed. The
    // destructors at the end of main() then take the players, the docks and the threads, in that
    // order.
    for (std::size_t i = 0; i < docks.size(); ++i)
        threads.run(i, [&docks, i] { docks[i]->stop(); });
    // The same offset as at the start, so each USB dock is stopped in the thread it was made in.
    for (std::size_t i = 0; i < usbDocks.size(); ++i)
        threads.run(usbFirst + i, [&usbDocks, i] { usbDocks[i]->stop(); });
    return code;
}
