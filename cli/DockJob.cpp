#include "cli/DockJob.h"

#include "cli/HistoryCommand.h"
#include "cli/InterruptNotifier.h"
#include "dock/TVeltronaKV5Dock.h"
#include "ops/DockSession.h"
#include "ops/SessionRecorder.h"
#include "platform/MessageSink.h"
#include "platform/Pacing.h"
#include "platform/Wait.h"
#include "usb/TUSBDevice.h"
#include "usb/USB.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kv5cli {

namespace {

// The dock component's messages, tagged with the dock, into the run's output.
class DockMessageSink final : public platform::MessageSink {
public:
    DockMessageSink(Output& output, QString dock)
        : FOutput(output)
        , FDock(std::move(dock))
    { }

    void Show(const QString& /*caption*/, const QString& text) override
    {
        if (FMuted)
            return;
        Event e;
        e.kind = Event::Kind::Message;
        e.dock = FDock;
        e.text = text;
        FOutput.Post(e);
    }

    // After an interruption the component's complaints about the closed link say nothing new.
    void Mute() { FMuted = true; }

private:
    Output& FOutput;
    QString FDock;
    bool FMuted = false;
};

ExitCode ExitCodeFor(ops::Outcome outcome)
{
    switch (outcome) {
    case ops::Outcome::Done:
        return ExitCode::Done;
    case ops::Outcome::Failed:
        return ExitCode::DockFailed;
    case ops::Outcome::Unreachable:
        return ExitCode::Unreachable;
    case ops::Outcome::BadFile:
        return ExitCode::BadFile;
    case ops::Outcome::NotConfirmed:
        return ExitCode::NotConfirmed;
    case ops::Outcome::Interrupted:
        return ExitCode::Interrupted;
    }
    return ExitCode::DockFailed;
}

QJsonObject FirmwareData(const QString& prefix, int version, const QByteArray& date)
{
    return QJsonObject{{prefix + QStringLiteral("Version"), version},
                       {prefix + QStringLiteral("VersionText"), ops::DockSession::FileVersionText(version)},
                       {prefix + QStringLiteral("Date"), QString::fromLatin1(ops::DockFirmware::TrimmedDate(date))}};
}

void Merge(QJsonObject& into, const QJsonObject& from)
{
    for (auto it = from.begin(); it != from.end(); ++it)
        into.insert(it.key(), it.value());
}

// One dock's run: its component, its session of operations and the events
// the run's output shows, all on the calling thread.
class DockJob final : private ops::OperationObserver {
public:
    DockJob(const DockTarget& target, const JobOptions& options, Output& output, int attempt)
        : FTarget(target)
        , FOptions(options)
        , FOutput(output)
        , FAttempt(attempt)
        , FName(target.Text())
        , FSink(output, FName)
        , FSession(FDock, this)
    { }

    JobResult Run()
    {
        FStarted = QDateTime::currentDateTimeUtc();
        const platform::ScopedThreadMessageSink scope(&FSink);
        // Ctrl-C closes the link from this thread's next turn of its event loop.
        const InterruptNotifier interrupt([this] { CheckInterrupt(); });

        FDock.SetTimerInterval(FOptions.commandTimeOutMs);
        if (FTarget.kind == DockTarget::Kind::Usb) {
            FDevice = std::make_unique<TUSBDevice>();
            FDevice->SetUseWindowsMsgs(true);
            FDock.SetUSBDevice(FDevice.get());
            if (!FTarget.address.isEmpty())
                FDevice->SetDeviceName(FTarget.address.toLatin1());
        } else {
            FDock.EthernetAddress = FTarget.address;
        }
        if (FOptions.recorder != nullptr) {
            ops::DockRecorder* recorder = FOptions.recorder->ForDock(FName);
            FDock.SetLinkRecorder(recorder);
            if (FOptions.command == Command::Upload && FOptions.firmware)
                recorder->NoteFirmware(*FOptions.firmware);
        }
        CheckInterrupt();

        ops::OperationResult result = FSession.Connect();
        if (result.Result == ops::Outcome::Done) {
            switch (FOptions.command) {
            case Command::Info:
                result = FSession.Info();
                break;
            case Command::Upload:
                result = FOptions.dryRun ? FSession.DryRun(*FOptions.firmware)
                                         : FSession.Upload(*FOptions.firmware, UploadOptions());
                break;
            case Command::ClearEeprom:
                result = FSession.ClearEeprom();
                break;
            case Command::SetTime:
                result = FSession.SetTime(QDateTime::currentDateTime());
                break;
            case Command::TestEmail:
                result = FSession.TestEmail(FOptions.emailReportWaitMs);
                break;
            case Command::List:
            case Command::Discover:
            case Command::History:
                return Finish(ExitCode::Usage, QStringLiteral("not a dock operation"));
            }
        }
        FSession.Close();
        return Finish(result);
    }

private:
    ops::DockSession::UploadOptions UploadOptions() const
    {
        ops::DockSession::UploadOptions upload;
        upload.Confirm = FOptions.confirm;
        upload.ConfirmTimeoutMs = FOptions.confirmTimeoutMs;
        upload.SkipCurrent = FOptions.skipCurrent;
        return upload;
    }

    void CheckInterrupt()
    {
        if (FSession.Aborted() || !InterruptRequested())
            return;
        // The component's complaints about the closed link say nothing new.
        FSink.Mute();
        FSession.Abort();
    }

    // --- what the operations tell ---------------------------------------------

    Event NewEvent(Event::Kind kind) const
    {
        Event e;
        e.kind = kind;
        e.dock = FName;
        return e;
    }

    void Connected() override { FOutput.Post(NewEvent(Event::Kind::Connected)); }

    void StageStarted(ops::Stage stage) override
    {
        FStageClock.invalidate();
        FLastPosted.invalidate();
        FLastBytes = -1;
        Event e = NewEvent(Event::Kind::Stage);
        e.stage = ops::StageName(stage);
        e.text = ops::StageCaption(stage);
        FOutput.Post(e);
    }

    void Progress(ops::Stage stage, qint64 done, qint64 total) override
    {
        if (done == FLastBytes && total == FLastTotal)
            return;
        // A dock's progress is told a few times a second (at the dock's pace,
        // which tests shorten), and always at the stage's end: a thousand
        // docks' pieces would otherwise cost more than sending them.
        const bool last = done >= total;
        if (!last && FLastPosted.isValid() && !FLastPosted.hasExpired(platform::Paced(ProgressIntervalMs))
            && total == FLastTotal)
            return;
        FLastPosted.start();
        FLastBytes = done;
        FLastTotal = total;
        Event e = NewEvent(Event::Kind::Progress);
        e.stage = ops::StageName(stage);
        e.text = ops::StageCaption(stage);
        e.bytes = done;
        e.total = total;
        // The rate counts from the first progress of the stage, so that the
        // pauses and commands before the data leave it alone.
        if (!FStageClock.isValid()) {
            FStageClock.start();
            FRateBase = done;
        }
        const double seconds = FStageClock.elapsed() / 1000.0;
        e.rate = seconds > 0.05 ? (done - FRateBase) / seconds : 0;
        e.remaining = e.rate > 0 ? (total - done) / e.rate : -1;
        FOutput.Post(e);
    }

    void Note(const QString& text) override
    {
        Event e = NewEvent(Event::Kind::Info);
        e.text = text;
        FOutput.Post(e);
    }

    // --- the result -------------------------------------------------------------

    JobResult Finish(ExitCode code, const QString& text, const QString& detail = {}, const QJsonObject& data = {})
    {
        JobResult r{FName, code, text, detail, data};
        r.target = FTarget;
        r.started = true;
        r.attempts << AttemptResult{FAttempt, code, text, detail, {}, FStarted, QDateTime::currentDateTimeUtc()};
        return r;
    }

    JobResult Finish(const ops::OperationResult& operation)
    {
        // The job opened the link before its operation, which reports only its own stages.
        ops::OperationResult result = operation;
        if (!result.Stages.isEmpty() && result.Stages.first() != ops::Stage::Connect)
            result.Stages.prepend(ops::Stage::Connect);
        QJsonObject data;
        const bool upload = FOptions.command == Command::Upload && FOptions.firmware;
        if (result.Before.Known && (FOptions.command == Command::Info || (upload && FOptions.dryRun)))
            Merge(data, FirmwareData(QStringLiteral("dock"), result.Before.Version, result.Before.Date));
        if (upload && (FOptions.dryRun || result.Stages.contains(ops::Stage::Write))) {
            const FlashImage& image = *FOptions.firmware;
            Merge(data, FirmwareData(QStringLiteral("file"), image.Version(), image.DateText()));
            data.insert(QStringLiteral("fileSha256"), image.Sha256Hex());
            if (FOptions.dryRun) {
                data.insert(QStringLiteral("fileBytes"), double(image.Bytes().size()));
                data.insert(QStringLiteral("kernel"),
                            FTarget.kind == DockTarget::Kind::Usb ? QStringLiteral("KERNEL")
                                                                  : QStringLiteral("KV5TCPKERNEL"));
            }
        }
        if (result.After.Known)
            Merge(data, FirmwareData(QStringLiteral("dock"), result.After.Version, result.After.Date));
        if (upload && !FOptions.dryRun && result.Stages.contains(ops::Stage::Write)) {
            if (result.Before.Known)
                Merge(data, FirmwareData(QStringLiteral("before"), result.Before.Version, result.Before.Date));
            data.insert(QStringLiteral("resetAcknowledged"), result.ResetAcknowledged);
            data.insert(QStringLiteral("confirmed"), result.Confirmed);
            data.insert(QStringLiteral("eraseErrors"), result.EraseErrors);
            data.insert(QStringLiteral("writeErrors"), result.WriteErrors);
        }
        if (result.AlreadyCurrent) {
            Merge(data, FirmwareData(QStringLiteral("dock"), result.Before.Version, result.Before.Date));
            data.insert(QStringLiteral("current"), true);
        }
        data.insert(QStringLiteral("history"),
                    RecordJob(FOptions.history, FTarget, FOptions, result, FStarted, FAttempt));
        JobResult r = Finish(ExitCodeFor(result.Result), result.Text, result.Detail, data);
        r.passing = result.Passing;
        r.current = result.AlreadyCurrent;
        r.before = result.Before;
        r.after = result.After;
        r.confirmed = result.Confirmed;
        for (ops::Stage stage : result.Stages)
            r.attempts.last().stages << ops::StageName(stage);
        return r;
    }

    DockTarget FTarget;
    const JobOptions& FOptions;
    Output& FOutput;
    int FAttempt;
    QString FName;
    DockMessageSink FSink;
    // Declared before the dock: the dock lets go of it first.
    std::unique_ptr<TUSBDevice> FDevice;
    TVeltronaKV5Dock FDock;
    ops::DockSession FSession;
    QElapsedTimer FStageClock;  // from the stage's first progress
    qint64 FRateBase = 0;       // bytes done at that moment
    qint64 FLastBytes = -1;
    qint64 FLastTotal = -1;
    QElapsedTimer FLastPosted;  // when the last progress event went out
    static constexpr qint64 ProgressIntervalMs = 250;
    QDateTime FStarted;  // when the job began, for its history record
};

}  // namespace

JobResult RunDockJob(const DockTarget& target, const JobOptions& options, Output& output, int attempt)
{
    DockJob job(target, options, output, attempt);
    return job.Run();
}

namespace {

// The event that tells of a job's result, or of a failed attempt.
Event EventOf(Event::Kind kind, const JobResult& result)
{
    Event e;
    e.kind = kind;
    e.dock = result.dock;
    e.code = result.code;
    e.text = result.text;
    e.detail = result.detail;
    return e;
}

}  // namespace

void PostResult(Output& output, const JobResult& result)
{
    Event e = EventOf(Event::Kind::Result, result);
    e.data = result.data;
    if (!result.target.name.isEmpty())
        e.data.insert(QStringLiteral("name"), result.target.name);
    if (result.attempts.size() > 1)
        e.data.insert(QStringLiteral("attempts"), int(result.attempts.size()));
    output.Post(e);
}

namespace {

// A dock whose turn never came, or whose job was still running, when the run
// was interrupted.
JobResult NotFinished(const DockTarget& target, bool started)
{
    JobResult r{target.Text(),
                ExitCode::Interrupted,
                QStringLiteral("Interrupted"),
                started ? QStringLiteral("the run was interrupted while this dock's job ran")
                        : QStringLiteral("the run was interrupted before this dock's turn; nothing was sent"),
                {}};
    r.target = target;
    r.started = started;
    return r;
}

// Every attempt of one dock: again after a failure for a passing reason, as
// often as the options allow, unless the run is interrupted.
JobResult RunAttempts(const DockTarget& target, const JobOptions& options, Output& output)
{
    QList<AttemptResult> attempts;
    for (int attempt = 1;; ++attempt) {
        JobResult result = RunDockJob(target, options, output, attempt);
        // Deletions the component left for its thread's event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        attempts += result.attempts;
        result.attempts = attempts;
        const bool again =
            result.code != ExitCode::Done && result.passing && attempt <= options.retries && !InterruptRequested();
        if (!again) {
            PostResult(output, result);
            return result;
        }
        Event e = EventOf(Event::Kind::Attempt, result);
        e.attempt = attempt;
        e.retryIn = options.retryDelayMs / 1000.0;
        output.Post(e);
        {
            const InterruptNotifier interrupt([] {});
            platform::WaitUntil(options.retryDelayMs, options.retryDelayMs, [] { return InterruptRequested(); });
        }
        if (InterruptRequested()) {
            // The run ends here: the dock is left as its last attempt left it.
            result.code = ExitCode::Interrupted;
            result.text = QStringLiteral("Interrupted");
            result.detail = QStringLiteral("the run was interrupted before attempt %1; attempt %2 ended: %3")
                                .arg(attempt + 1)
                                .arg(attempt)
                                .arg(e.text);
            PostResult(output, result);
            return result;
        }
    }
}

}  // namespace

QList<JobResult> RunDockJobs(const QList<DockTarget>& targets, const JobOptions& options, Output& output,
                             const std::function<void(const QList<JobResult>&)>& interrupted)
{
    // The results are handed over under a lock of our own: the thread checker
    // does not see the ordering QThread::wait() gives.
    std::mutex lock;
    const auto count = static_cast<std::size_t>(targets.size());
    std::vector<std::optional<JobResult>> results(count);
    std::vector<char> running(count, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    // Each dock's end is posted to the calling thread's wait below. It is
    // posted under `lock`, which the posted call takes too: so the thread
    // checker sees the call handed over to this thread (it does not see
    // through Qt's own queue) before this thread runs and destroys it.
    QObject waiting;
    auto ended = [&] {
        ++finished;
        QMetaObject::invokeMethod(
            &waiting, [&lock] { const std::lock_guard<std::mutex> taken(lock); }, Qt::QueuedConnection);
    };

    auto worker = [&] {
        for (;;) {
            const std::size_t slot = next.fetch_add(1);
            if (slot >= count)
                break;
            const DockTarget& target = targets[static_cast<qsizetype>(slot)];
            if (InterruptRequested()) {
                JobResult result = NotFinished(target, false);
                PostResult(output, result);
                const std::lock_guard<std::mutex> guard(lock);
                results[slot] = std::move(result);
                ended();
                continue;
            }
            {
                const std::lock_guard<std::mutex> guard(lock);
                running[slot] = 1;
            }
            JobResult result = RunAttempts(target, options, output);
            const std::lock_guard<std::mutex> guard(lock);
            results[slot] = std::move(result);
            ended();
        }
        // The worker's last step: the caller takes this lock once the threads
        // have ended, which the thread checker sees as their end (it does not
        // see QThread::wait()).
        const std::lock_guard<std::mutex> guard(lock);
    };

    const std::size_t width = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(1, options.maxParallel)));
    std::vector<std::unique_ptr<QThread>> threads;
    threads.reserve(width);
    for (std::size_t i = 0; i < width; ++i) {
        threads.emplace_back(QThread::create(worker));
        threads.back()->start();
    }

    auto snapshot = [&] {
        const std::lock_guard<std::mutex> guard(lock);
        QList<JobResult> list;
        for (std::size_t i = 0; i < count; ++i)
            list << (results[i] ? *results[i] : NotFinished(targets[static_cast<qsizetype>(i)], running[i] != 0));
        return list;
    };
    // Woken by each dock's end and by an interruption, never by a clock.
    bool told = false;
    const InterruptNotifier interrupt([] {});
    while (finished.load() < count) {
        platform::WaitUntil(-1, -1, [&] { return finished.load() >= count || (!told && InterruptRequested()); });
        if (!told && InterruptRequested()) {
            told = true;
            if (interrupted)
                interrupted(snapshot());
        }
    }
    for (const auto& thread : threads)
        thread->wait();
    return snapshot();
}

QStringList ListUsbDocks()
{
    QStringList list;
    GetUSBDeviceList(VeltronaKV5InterfaceGuid, list);
    return list;
}

}  // namespace kv5cli
