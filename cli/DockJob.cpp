#include "cli/DockJob.h"

#include "dock/TVeltronaKV5Dock.h"
#include "platform/Events.h"
#include "platform/MessageSink.h"
#include "platform/Pacing.h"
#include "platform/TcpClientSocket.h"
#include "platform/Wait.h"
#include "usb/TUSBDevice.h"
#include "usb/USB.h"

#include <QDate>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <memory>
#include <mutex>
#include <vector>

namespace kv5cli {

namespace {

constexpr int InterruptPollMs = 50;
constexpr int ReconnectPauseMs = 1000;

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

TDateTime ToTDateTime(const QDateTime& moment)
{
    const qint64 days = QDate(1899, 12, 30).daysTo(moment.date());
    return double(days) + double(moment.time().msecsSinceStartOfDay()) / 86400000.0;
}

class DockJob {
public:
    DockJob(const DockTarget& target, const JobOptions& options, Output& output)
        : FTarget(target)
        , FOptions(options)
        , FOutput(output)
        , FName(target.Text())
        , FSink(output, FName)
    { }

    JobResult Run()
    {
        const platform::ScopedThreadMessageSink scope(&FSink);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [this] { CheckInterrupt(); });
        poll.start(InterruptPollMs);

        FDock.SetTimerInterval(FOptions.commandTimeOutMs);
        platform::AssignHandler(&FDock, &TVeltronaKV5Dock::OnFlashProgress, &FDock,
                                [this](QObject*, int total, int remain) { OnProgress(total, remain); });
        platform::AssignHandler(&FDock, &TVeltronaKV5Dock::OnDebugSndControlData, &FDock,
                                [this](QObject*, const QByteArray& data) { OnCommandSent(data); });

        if (InterruptRequested())
            return Finish(ExitCode::Interrupted, QStringLiteral("Interrupted"), QStringLiteral("nothing was sent"));

        Stage(QStringLiteral("connect"), QStringLiteral("Connecting"));
        if (!Connect()) {
            if (FInterrupted)
                return Finish(ExitCode::Interrupted, QStringLiteral("Interrupted"), QStringLiteral("nothing was sent"));
            return Finish(ExitCode::Unreachable, QStringLiteral("Connection with dock failed!"),
                          QStringLiteral("check the address or cable, that the dock is on, and try again"));
        }
        Event connected;
        connected.kind = Event::Kind::Connected;
        connected.dock = FName;
        FOutput.Post(connected);

        JobResult result;
        switch (FOptions.command) {
        case Command::Info:
            result = Info();
            break;
        case Command::Upload:
            result = FOptions.dryRun ? DryRun() : Upload();
            break;
        case Command::ClearEeprom:
            result = ClearEeprom();
            break;
        case Command::SetTime:
            result = SetTime();
            break;
        case Command::TestEmail:
            result = TestEmail();
            break;
        case Command::List:
        case Command::Discover:
            result = Finish(ExitCode::Usage, QStringLiteral("not a dock operation"));
            break;
        }
        Close();
        return result;
    }

private:
    // --- link ----------------------------------------------------------------

    bool Connect()
    {
        if (FTarget.kind == DockTarget::Kind::Usb) {
            if (!FDevice) {
                FDevice = std::make_unique<TUSBDevice>();
                FDevice->SetUseWindowsMsgs(true);
                FDock.SetUSBDevice(FDevice.get());
                if (!FTarget.address.isEmpty())
                    FDevice->SetDeviceName(FTarget.address.toLatin1());
            }
        } else {
            FDock.EthernetAddress = FTarget.address;
        }
        FDock.EnableDock(true);
        if (!FDock.IsEnabled()) {
            // A connection still under way would come up later, unasked for: drop it.
            if (FTarget.kind == DockTarget::Kind::Tcp) {
                FDock.ControlSocket->Close();
                FDock.DataSocket->Close();
            }
            return false;
        }
        if (FDevice)
            FDevice->SetHalted(false);
        return true;
    }

    void Close()
    {
        if (FDock.IsEnabled())
            FDock.EnableDock(false);
    }

    void CheckInterrupt()
    {
        if (FInterrupted || !InterruptRequested())
            return;
        FInterrupted = true;
        FSink.Mute();
        // Closing the link ends every wait of the component: nothing more is sent.
        Close();
    }

    // --- reporting ------------------------------------------------------------

    Event NewEvent(Event::Kind kind) const
    {
        Event e;
        e.kind = kind;
        e.dock = FName;
        return e;
    }

    void Stage(const QString& stage, const QString& text)
    {
        FStage = stage;
        FStageText = text;
        FStageClock.invalidate();
        Event e = NewEvent(Event::Kind::Stage);
        e.stage = stage;
        e.text = text;
        FOutput.Post(e);
    }

    void Info(const QString& text, const QJsonObject& data = {})
    {
        Event e = NewEvent(Event::Kind::Info);
        e.text = text;
        e.data = data;
        FOutput.Post(e);
    }

    JobResult Finish(ExitCode code, const QString& text, const QString& detail = {}, const QJsonObject& data = {})
    {
        JobResult r{FName, code, text, detail, data};
        Event e = NewEvent(Event::Kind::Result);
        e.code = code;
        e.text = text;
        e.detail = detail;
        e.data = data;
        FOutput.Post(e);
        return r;
    }

    void OnCommandSent(const QByteArray& data)
    {
        const QByteArray code = data.left(3);
        if (code == "LKR")
            FKernelPiece2 = true;
        else if (code == "LDK")
            FKernelPiece2 = false;
        else if (code == "RST" && FStage == QLatin1String("write"))
            Stage(QStringLiteral("reset"), QStringLiteral("Resetting the dock"));
    }

    void OnProgress(int total, int remain)
    {
        if (total <= 0 || (FStage != QLatin1String("kernel") && FStage != QLatin1String("write")))
            return;
        qint64 done = qint64(total) - remain;
        qint64 whole = total;
        // Over Ethernet each kernel piece reports on its own; show the whole kernel.
        if (FStage == QLatin1String("kernel") && total != TVeltronaKV5Dock::KernelSize) {
            whole = TVeltronaKV5Dock::KernelSize;
            if (FKernelPiece2)
                done += TVeltronaKV5Dock::KernelPiece1Size;
        }
        done = std::clamp<qint64>(done, 0, whole);
        if (done == FLastBytes && whole == FLastTotal)
            return;
        FLastBytes = done;
        FLastTotal = whole;
        Event e = NewEvent(Event::Kind::Progress);
        e.stage = FStage;
        e.text = FStageText;
        e.bytes = done;
        e.total = whole;
        // The rate counts from the first progress of the stage, so that the
        // pauses and commands before the data leave it alone.
        if (!FStageClock.isValid()) {
            FStageClock.start();
            FRateBase = done;
        }
        const double seconds = FStageClock.elapsed() / 1000.0;
        e.rate = seconds > 0.05 ? (done - FRateBase) / seconds : 0;
        e.remaining = e.rate > 0 ? (whole - done) / e.rate : -1;
        FOutput.Post(e);
    }

    // --- reading the dock's firmware ------------------------------------------

    struct DockFirmware {
        bool haveVersion = false;
        bool haveDate = false;
        int version = 0;
        QByteArray date;
    };

    DockFirmware ReadFirmware()
    {
        DockFirmware f;
        f.haveVersion = FDock.GetConfiguration();
        if (f.haveVersion)
            f.version = FDock.Configuration.FlashVersion;
        QByteArray date;
        f.haveDate = FDock.GetFlashDateTime(date);
        if (f.haveDate)
            f.date = date;
        return f;
    }

    static QJsonObject FirmwareData(const QString& prefix, int version, const QByteArray& date)
    {
        return QJsonObject{{prefix + QStringLiteral("Version"), version},
                           {prefix + QStringLiteral("VersionText"), FileVersionText(version)},
                           {prefix + QStringLiteral("Date"), QString::fromLatin1(date)}};
    }

    static QJsonObject Merged(QJsonObject a, const QJsonObject& b)
    {
        for (auto it = b.begin(); it != b.end(); ++it)
            a.insert(it.key(), it.value());
        return a;
    }

    // --- operations -----------------------------------------------------------

    JobResult Info()
    {
        Stage(QStringLiteral("read"), QStringLiteral("Reading the dock's firmware"));
        const DockFirmware f = ReadFirmware();
        if (!f.haveVersion || !f.haveDate)
            return Failed(QStringLiteral("The dock did not answer the firmware query."),
                          QStringLiteral("the dock may be busy; try again"));
        const QString text = QStringLiteral("Current dock flash version is %1 , %2")
                                 .arg(DockVersionText(f.version), QString::fromLatin1(f.date));
        return Finish(ExitCode::Done, text, {}, FirmwareData(QStringLiteral("dock"), f.version, f.date));
    }

    JobResult ClearEeprom()
    {
        Stage(QStringLiteral("read"), QStringLiteral("Reading the configuration"));
        if (!FDock.GetConfiguration())
            return Failed(QStringLiteral("The dock did not send its configuration."),
                          QStringLiteral("nothing was written"));
        FDock.Configuration.Word10 = 0;
        FDock.Configuration.Long12 = 0;
        FDock.Configuration.Long16 = 0;
        Stage(QStringLiteral("write"), QStringLiteral("Writing the configuration"));
        if (!FDock.SetConfiguration())
            return Failed(QStringLiteral("The dock did not acknowledge the configuration write."),
                          QStringLiteral("read it back with 'kv5flash info' and try again"));
        return Finish(ExitCode::Done, QStringLiteral("EEProm Cleared!"));
    }

    JobResult SetTime()
    {
        const QDateTime now = QDateTime::currentDateTime();
        Stage(QStringLiteral("set-time"), QStringLiteral("Setting the clock"));
        if (!FDock.SetDateTime(ToTDateTime(now)))
            return Failed(QStringLiteral("The dock did not acknowledge the clock setting."));
        return Finish(ExitCode::Done,
                      QStringLiteral("Dock clock set to %1").arg(now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
    }

    JobResult TestEmail()
    {
        std::optional<bool> delivered;
        platform::AssignHandler(&FDock, &TVeltronaKV5Dock::OnEmailDelivered, &FDock,
                                [&delivered](QObject*, bool ok) { delivered = ok; });
        Stage(QStringLiteral("test-email"), QStringLiteral("Requesting a test e-mail"));
        if (!FDock.SendTestEmail())
            return Failed(QStringLiteral("The dock did not accept the test e-mail request."));
        platform::WaitUntil(platform::Paced(FOptions.emailReportWaitMs), 50,
                            [&] { return delivered.has_value() || !FDock.IsEnabled(); });
        if (!delivered.has_value())
            return Finish(ExitCode::Done, QStringLiteral("The dock accepted the test e-mail request."),
                          QStringLiteral("it has not reported the delivery yet"));
        if (!*delivered)
            return Failed(QStringLiteral("The dock could not deliver the test e-mail."),
                          QStringLiteral("check the dock's e-mail settings"));
        return Finish(ExitCode::Done, QStringLiteral("The dock sent the test e-mail."));
    }

    JobResult Failed(const QString& text, const QString& detail = {})
    {
        if (FInterrupted)
            return Finish(ExitCode::Interrupted, QStringLiteral("Interrupted"), detail);
        return Finish(ExitCode::DockFailed, text, detail);
    }

    bool PreUploadCheck(QString* why) { return !FOptions.preUploadCheck || FOptions.preUploadCheck(FDock, why); }

    JobResult DryRun()
    {
        const FirmwareFile& file = *FOptions.firmware;
        Stage(QStringLiteral("read"), QStringLiteral("Reading the dock's firmware"));
        const DockFirmware f = ReadFirmware();
        if (!f.haveVersion || !f.haveDate)
            return Failed(QStringLiteral("The dock did not answer the firmware query."),
                          QStringLiteral("the dock may be busy; try again"));
        QString why;
        if (!PreUploadCheck(&why))
            return Failed(QStringLiteral("The upload would be refused."), why);

        const bool usb = FTarget.kind == DockTarget::Kind::Usb;
        const QJsonObject data = Merged(
            Merged(FirmwareData(QStringLiteral("dock"), f.version, f.date),
                   FirmwareData(QStringLiteral("file"), file.version, file.date)),
            QJsonObject{{QStringLiteral("fileSha256"), QString::fromLatin1(file.sha256.toHex())},
                        {QStringLiteral("fileBytes"), double(file.bytes.size())},
                        {QStringLiteral("kernel"), usb ? QStringLiteral("KERNEL") : QStringLiteral("KV5TCPKERNEL")}});
        Info(QStringLiteral("The dock runs firmware %1 dated %2.")
                 .arg(FileVersionText(f.version), QString::fromLatin1(f.date)));
        Info(QStringLiteral("The file %1 holds firmware %2 dated %3 (%4 bytes, type marker 8C A0, SHA-256 %5).")
                 .arg(file.path, FileVersionText(file.version), QString::fromLatin1(file.date),
                      Grouped(qint64(file.bytes.size())), QString::fromLatin1(file.sha256.toHex())));
        Info(QStringLiteral("An upload would load the boot kernel %1 (%2 bytes: LDK, PGR, LKR), erase the flash "
                            "(ERS), write %3 bytes, reset the dock (RST) and then confirm the new version and date.")
                 .arg(usb ? QStringLiteral("KERNEL") : QStringLiteral("KV5TCPKERNEL"))
                 .arg(Grouped(TVeltronaKV5Dock::KernelSize))
                 .arg(Grouped(qint64(file.bytes.size()))));
        if (f.version == file.version && f.date == file.date)
            Info(QStringLiteral("The dock already runs this firmware."));
        return Finish(ExitCode::Done, QStringLiteral("Dry run: nothing was sent that changes the dock"), {}, data);
    }

    JobResult Upload()
    {
        const FirmwareFile& file = *FOptions.firmware;
        Stage(QStringLiteral("read"), QStringLiteral("Reading the dock's firmware"));
        const DockFirmware before = ReadFirmware();
        if (FInterrupted)
            return Interrupted(false);
        if (before.haveVersion && before.haveDate)
            Info(QStringLiteral("The dock runs firmware %1 dated %2; uploading %3 dated %4.")
                     .arg(FileVersionText(before.version), QString::fromLatin1(before.date),
                          FileVersionText(file.version), QString::fromLatin1(file.date)));
        QString why;
        if (!PreUploadCheck(&why))
            return Failed(QStringLiteral("Upload refused."), why + QStringLiteral("; nothing was sent"));

        FDock.FlashFileName = file.path;
        Stage(QStringLiteral("kernel"), QStringLiteral("Loading Kernel"));
        if (!FDock.LoadKernel()) {
            if (FInterrupted)
                return Interrupted(true);
            return Failed(QStringLiteral("Failed to Load Kernel!"),
                          QStringLiteral("the dock's firmware is unchanged; try the upload again"));
        }
        Stage(QStringLiteral("write"), QStringLiteral("Writing Flash"));
        if (!FDock.ProgramFlash()) {
            if (FInterrupted)
                return Interrupted(true);
            return Failed(QStringLiteral("Flash Upload Failed!"),
                          QStringLiteral("the dock needs a new upload before it is used"));
        }
        const QJsonObject fileData =
            Merged(FirmwareData(QStringLiteral("file"), file.version, file.date),
                   QJsonObject{{QStringLiteral("fileSha256"), QString::fromLatin1(file.sha256.toHex())}});
        if (!FOptions.confirm)
            return Finish(ExitCode::Done, QStringLiteral("Flash Upload Completed"),
                          QStringLiteral("not confirmed (--no-confirm)"), fileData);
        return Confirm(fileData);
    }

    JobResult Interrupted(bool sending)
    {
        Close();
        if (!sending)
            return Finish(ExitCode::Interrupted, QStringLiteral("Interrupted"),
                          QStringLiteral("the link is closed; nothing that changes the dock was sent"));
        return Finish(ExitCode::Interrupted, QStringLiteral("Upload interrupted"),
                      QStringLiteral("the link is closed; the dock needs a new upload before it is used"));
    }

    // After "RST" the dock restarts: wait for it to come back and check that it
    // runs the file's firmware.
    JobResult Confirm(const QJsonObject& fileData)
    {
        const FirmwareFile& file = *FOptions.firmware;
        Stage(QStringLiteral("confirm"), QStringLiteral("Waiting for the dock to restart"));
        QDeadlineTimer deadline(FOptions.confirmTimeoutMs);
        DockFirmware after;
        bool reached = false;
        while (!FInterrupted) {
            // Give the dock a moment to go down before the first attempt.
            platform::WaitUntil(platform::Paced(ReconnectPauseMs), 50, [this] { return FInterrupted; });
            if (FInterrupted || deadline.hasExpired())
                break;
            if (Connect()) {
                reached = true;
                after = ReadFirmware();
                if (after.haveVersion && after.haveDate)
                    break;
                Close();
            }
        }
        Close();
        if (FInterrupted)
            return Finish(ExitCode::Interrupted, QStringLiteral("Interrupted"),
                          QStringLiteral("the firmware was written but not confirmed; check with 'kv5flash info'"),
                          fileData);
        const QString seconds = QString::number((FOptions.confirmTimeoutMs + 999) / 1000);
        if (!after.haveVersion || !after.haveDate)
            return Finish(ExitCode::NotConfirmed, QStringLiteral("Upload not confirmed"),
                          reached ? QStringLiteral("the dock came back but did not report its firmware within %1 s; "
                                                   "check with 'kv5flash info'")
                                        .arg(seconds)
                                  : QStringLiteral("the dock did not come back within %1 s; check it and read its "
                                                   "firmware with 'kv5flash info'")
                                        .arg(seconds),
                          fileData);
        const QJsonObject data = Merged(fileData, FirmwareData(QStringLiteral("dock"), after.version, after.date));
        if (after.version != file.version || after.date != file.date)
            return Finish(ExitCode::NotConfirmed, QStringLiteral("Upload not confirmed"),
                          QStringLiteral("the dock reports firmware %1 dated %2, the file holds %3 dated %4; "
                                         "upload again")
                              .arg(FileVersionText(after.version), QString::fromLatin1(after.date),
                                   FileVersionText(file.version), QString::fromLatin1(file.date)),
                          data);
        return Finish(ExitCode::Done, QStringLiteral("Flash Upload Completed"),
                      QStringLiteral("the dock runs firmware %1 dated %2")
                          .arg(FileVersionText(after.version), QString::fromLatin1(after.date)),
                      data);
    }

    DockTarget FTarget;
    const JobOptions& FOptions;
    Output& FOutput;
    QString FName;
    DockMessageSink FSink;
    // Declared before the dock: the dock lets go of it first.
    std::unique_ptr<TUSBDevice> FDevice;
    TVeltronaKV5Dock FDock;
    bool FInterrupted = false;
    bool FKernelPiece2 = false;
    QString FStage;
    QString FStageText;
    QElapsedTimer FStageClock;  // from the stage's first progress
    qint64 FRateBase = 0;       // bytes done at that moment
    qint64 FLastBytes = -1;
    qint64 FLastTotal = -1;
};

}  // namespace

std::atomic<bool>& InterruptRequested()
{
    static std::atomic<bool> requested{false};
    return requested;
}

JobResult RunDockJob(const DockTarget& target, const JobOptions& options, Output& output)
{
    DockJob job(target, options, output);
    return job.Run();
}

QList<JobResult> RunDockJobs(const QList<DockTarget>& targets, const JobOptions& options, Output& output)
{
    // The results are handed over under a lock of our own: the thread checker
    // does not see the ordering QThread::wait() gives.
    std::mutex lock;
    std::vector<JobResult> results(static_cast<std::size_t>(targets.size()));
    std::vector<std::unique_ptr<QThread>> threads;
    for (qsizetype i = 0; i < targets.size(); ++i) {
        const auto slot = static_cast<std::size_t>(i);
        threads.emplace_back(QThread::create([&results, &lock, &targets, &options, &output, slot, i] {
            JobResult result = RunDockJob(targets[i], options, output);
            const std::lock_guard<std::mutex> guard(lock);
            results[slot] = std::move(result);
        }));
        threads.back()->start();
    }
    for (const auto& thread : threads)
        thread->wait();
    const std::lock_guard<std::mutex> guard(lock);
    return QList<JobResult>(results.begin(), results.end());
}

QStringList ListUsbDocks()
{
    QStringList list;
    GetUSBDeviceList(VeltronaKV5InterfaceGuid, list);
    return list;
}

}  // namespace kv5cli
