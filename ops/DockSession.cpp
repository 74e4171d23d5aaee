/*
 * Drives a dock component through its maintenance operations and turns what happens into an
 * OperationResult. An operation enters its stages through Enter, which records them and tells the
 * observer, and ends through helpers that choose the outcome and its wording. Connect has to come
 * before the operations that ask the dock something, since those do not open the link themselves.
 * During an upload the dock's step and progress signals reach the result through FRunning, which
 * is null at other times. Abort sets a flag that nothing here clears again, so that a failure
 * after it is reported as an interruption.
 */
#include "ops/DockSession.h"

#include "dock/FlashImage.h"
#include "dock/KernelImages.h"
#include "dock/TVeltronaKV5Dock.h"
#include "platform/Events.h"
#include "platform/Pacing.h"
#include "platform/Wait.h"
#include "usb/TUSBDevice.h"

#include <QDate>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace ops {

namespace {

// A restarted dock is looked for after a short pause, then again after
// pauses that double up to half a second: it is found within a moment of
// coming back, and a refused connect costs next to nothing.
constexpr int FirstPollPauseMs = 50;
constexpr int LongestPollPauseMs = 500;
// What a dock says before it has gone down is not yet the new firmware
// speaking: it counts once the dock was seen unreachable, or after this long.
constexpr int RestartPauseMs = 1000;
// Other firmware from a dock that was seen down and back is its answer; one
// never seen down may not have restarted yet and is asked this often.
constexpr int OtherFirmwareReads = 3;

// Stands in when the caller gives no observer, so that FObserver can be called without a null
// check. It overrides nothing and so relies on OperationObserver having a body for each of its
// methods.
class QuietObserver final : public OperationObserver { };

// One instance, made at the first call and shared by the sessions without an observer; it adds no
// state of its own to share.
QuietObserver& Quiet()
{
    static QuietObserver Observer;
    return Observer;
}

// Whole days come from the date and the fraction from the milliseconds since midnight: 1 January
// 1900 at 12:00 gives 2 + 43200000 / 86400000 = 2.5. Date and time are taken as Moment carries
// them, with no change of time zone.
TDateTime ToTDateTime(const QDateTime& Moment)
{
    const qint64 Days = QDate(1899, 12, 30).daysTo(Moment.date());
    return double(Days) + double(Moment.time().msecsSinceStartOfDay()) / 86400000.0;
}

// Trimmed so that a trailing line end or zero byte does not get into the middle of a message.
// Latin-1 gives one character for each byte, so odd bytes cannot make the conversion fail.
QString DateText(const QByteArray& Date)
{
    return QString::fromLatin1(DockFirmware::TrimmedDate(Date));
}

}  // namespace

namespace {

// One row of the table below. The pointers refer to string literals, which live as long as the
// program.
struct StageText {
    Stage S;
    const char* Name;
    const char* Caption;
};

// Every stage's name (for scripts) and caption (for a person).
constexpr StageText StageTexts[] = {
    {Stage::Connect, "connect", "Connecting"},
    {Stage::Read, "read", "Reading the dock's firmware"},
    {Stage::Kernel, "kernel", "Loading Kernel"},
    {Stage::Erase, "erase", "Erasing Flash"},
    {Stage::Write, "write", "Writing Flash"},
    {Stage::Reset, "reset", "Resetting the dock"},
    {Stage::Confirm, "confirm", "Waiting for the dock to restart"},
    {Stage::Configure, "configure", "Writing the configuration"},
    {Stage::SetTime, "set-time", "Setting the clock"},
    {Stage::TestEmail, "test-email", "Requesting a test e-mail"},
};

// Gives nullptr for a stage without a row, which StageName and StageCaption turn into an empty
// string. A new Stage therefore needs a row here; the compiler does not ask for one.
const StageText* TextOf(Stage S)
{
    for (const StageText& T : StageTexts)
        if (T.S == S)
            return &T;
    return nullptr;
}

}  // namespace

QString StageName(Stage S)
{
    const StageText* T = TextOf(S);
    return T != nullptr ? QString::fromLatin1(T->Name) : QString();
}

QString StageCaption(Stage S)
{
    const StageText* T = TextOf(S);
    return T != nullptr ? QString::fromLatin1(T->Caption) : QString();
}

// The switch has no default, so that a compiler can warn when a new Outcome is not handled; a
// value outside the enumeration ends in the null string at the bottom.
QString OutcomeName(Outcome O)
{
    switch (O) {
    case Outcome::Done:
        return QStringLiteral("done");
    case Outcome::Failed:
        return QStringLiteral("failed");
    case Outcome::Unreachable:
        return QStringLiteral("unreachable");
    case Outcome::BadFile:
        return QStringLiteral("bad-file");
    case Outcome::NotConfirmed:
        return QStringLiteral("not-confirmed");
    case Outcome::Interrupted:
        return QStringLiteral("interrupted");
    }
    return {};
}

// Walks back from the end and stops at the first byte worth keeping, so spaces inside the text
// stay: "Jan 5" followed by CR, LF and NUL comes out as its first 5 bytes. Empty text, or text of
// nothing but such bytes, gives an empty result.
QByteArray DockFirmware::TrimmedDate(const QByteArray& Date)
{
    qsizetype End = Date.size();
    while (End > 0) {
        const char C = Date.at(End - 1);
        if (C != '\0' && C != '\r' && C != '\n' && C != ' ')
            break;
        --End;
    }
    return Date.left(End);
}

// Firmware that was not fully read matches nothing, so a silent dock is not taken for one that is
// up to date. Both dates are trimmed, because either side may carry the trailing bytes.
bool DockFirmware::Matches(int FileVersion, const QByteArray& FileDate) const
{
    return Known && Version == FileVersion && TrimmedDate(Date) == TrimmedDate(FileDate);
}

// FContext is the receiver of both connections: they end with it, so the lambdas cannot run on a
// destroyed session. Dock and Observer are not owned here and must outlive the session.
DockSession::DockSession(TVeltronaKV5Dock& Dock, OperationObserver* Observer)
    : FDock(Dock)
    , FObserver(Observer != nullptr ? Observer : &Quiet())
{
    QObject::connect(&FDock, &TVeltronaKV5Dock::OnUploadStep, &FContext,
                     [this](QObject*, int Step) { UploadStepReached(Step); });
    QObject::connect(&FDock, &TVeltronaKV5Dock::OnFlashProgress, &FContext,
                     [this](QObject*, int Total, int Remain) { FlashProgress(Total, Remain); });
}

DockSession::~DockSession() = default;

// The part after the point is padded to two digits: 105 gives "1.05" and 1203 gives "12.03".
QString DockSession::FileVersionText(int Version)
{
    return QStringLiteral("%1.%2").arg(Version / 100).arg(Version % 100, 2, 10, QLatin1Char('0'));
}

// Without the padding of FileVersionText: 105 gives "1.5" here. Info uses this form; the other
// messages use the padded one.
QString DockSession::DockVersionText(int Version)
{
    return QStringLiteral("%1.%2").arg(Version / 100).arg(Version % 100);
}

// Announcing the same stage twice in a row adds it to the list once, though the observer is told
// each time. Clearing FStageDone lets FlashProgress count from zero again in the new stage.
void DockSession::Enter(OperationResult& Result, Stage S)
{
    FStage = S;
    FStageDone = 0;
    if (Result.Stages.isEmpty() || Result.Stages.last() != S)
        Result.Stages << S;
    FObserver->StageStarted(S);
}

// Abort makes waiting commands fail, so after it a failure says nothing about the dock and is
// replaced by the interruption, with Text and Detail dropped. An operation that got as far as Done
// keeps that outcome.
OperationResult DockSession::Finish(OperationResult Result, Outcome O, const QString& Text, const QString& Detail)
{
    if (FAborted && O != Outcome::Done)
        return Interrupted(std::move(Result));
    Result.Result = O;
    Result.Text = Text;
    Result.Detail = Detail;
    return Result;
}

// Passing marks a failure that may go away by itself: the dock did not refuse the command. Finish
// has to run first, since it may turn the failure into an interruption, which is not marked.
OperationResult DockSession::CommandFailed(OperationResult Result, const QString& Text, const QString& Detail)
{
    Result = Finish(std::move(Result), Outcome::Failed, Text, Detail);
    Result.Passing = Result.Result == Outcome::Failed && !FDock.CommandRefused;
    return Result;
}

// Closes the link and words the result by how far the work had come. That rests on DockChanged
// being set before a changing command goes out, not after its reply.
OperationResult DockSession::Interrupted(OperationResult Result)
{
    Close();
    Result.Result = Outcome::Interrupted;
    if (!Result.DockChanged) {
        Result.Text = QStringLiteral("Interrupted");
        Result.Detail = QStringLiteral("the link is closed; nothing that changes the dock was sent");
    } else if (Result.Stages.contains(Stage::Confirm)) {
        Result.Text = QStringLiteral("Interrupted");
        Result.Detail = QStringLiteral("the firmware was written but not confirmed; read the dock's firmware to check");
    } else if (Result.Stages.contains(Stage::Kernel)) {
        Result.Text = QStringLiteral("Upload interrupted");
        Result.Detail = QStringLiteral("the link is closed; the dock needs a new upload before it is used");
    } else {
        Result.Text = QStringLiteral("Interrupted");
        Result.Detail = QStringLiteral("the link is closed; the dock may have taken part of the change");
    }
    return Result;
}

// The flag is set before the link is dropped, so that code woken by the drop already finds it and
// takes the interrupted path.
void DockSession::Abort()
{
    FAborted = true;
    // Ends a connect wait, and every command's wait, at once: nothing more is sent.
    FDock.AbortEnable();
}

bool DockSession::IsOpen() const
{
    return FDock.IsEnabled();
}

// Does nothing on a closed link, so paths that meet may each call it, as ConfirmFirmware and then
// Interrupted do.
void DockSession::Close()
{
    if (FDock.IsEnabled())
        FDock.EnableDock(false);
}

// EnableDock's success is read from IsEnabled afterwards. A session aborted earlier does not try
// to connect at all. An unreachable dock is marked Passing, unless an abort was the cause.
OperationResult DockSession::Connect()
{
    OperationResult Result;
    if (FAborted)
        return Interrupted(std::move(Result));
    Enter(Result, Stage::Connect);
    FDock.EnableDock(true);
    if (!FDock.IsEnabled()) {
        // A connection still under way would come up later, unasked for: drop it.
        FDock.AbortEnable();
        Result = Finish(std::move(Result), Outcome::Unreachable, QStringLiteral("Connection with dock failed!"),
                        QStringLiteral("check the address or cable, that the dock is on, and try again"));
        Result.Passing = Result.Result == Outcome::Unreachable;
        return Result;
    }
    if (TUSBDevice* Device = FDock.USBDevice())
        Device->SetHalted(false);
    FObserver->Connected();
    Result.Result = Outcome::Done;
    return Result;
}

// Known needs both answers; with only one of them the version stays 0 and the date empty. The
// version comes out of the configuration that GetConfiguration leaves in FDock.Configuration, so a
// call here also replaces what that field held.
DockFirmware DockSession::ReadFirmware()
{
    DockFirmware Firmware;
    // Both questions are asked whatever the first answer: each says something.
    const bool HaveVersion = FDock.GetConfiguration();
    QByteArray Date;
    const bool HaveDate = FDock.GetFlashDateTime(Date);
    if (HaveVersion && HaveDate) {
        Firmware.Known = true;
        Firmware.Version = FDock.Configuration.FlashVersion;
        Firmware.Date = Date;
    }
    return Firmware;
}

// False means that Before is not known. Callers differ in what follows: Info and DryRun stop,
// while Upload goes on without it.
bool DockSession::ReadBefore(OperationResult& Result)
{
    Enter(Result, Stage::Read);
    Result.Before = ReadFirmware();
    return Result.Before.Known;
}

OperationResult DockSession::NoFirmwareAnswer(OperationResult Result)
{
    return CommandFailed(std::move(Result), QStringLiteral("The dock did not answer the firmware query."),
                         QStringLiteral("the dock may be busy; try again"));
}

OperationResult DockSession::Info()
{
    OperationResult Result;
    if (!ReadBefore(Result))
        return NoFirmwareAnswer(std::move(Result));
    // Made before Result is given away, since a moved-from result may have lost its date.
    const QString Text = QStringLiteral("Current dock flash version is %1 , %2")
                             .arg(DockVersionText(Result.Before.Version), QString::fromLatin1(Result.Before.Date));
    return Finish(std::move(Result), Outcome::Done, Text);
}

// Asks the dock for its firmware and runs the same kernel check as Upload, so that a refusal shows
// before a real attempt. The findings go out as notes, and DockChanged stays false.
OperationResult DockSession::DryRun(const FlashImage& Image)
{
    OperationResult Result;
    if (!ReadBefore(Result))
        return NoFirmwareAnswer(std::move(Result));
    if (!CheckKernelBeforeUpload(FDock))
        return Finish(std::move(Result), Outcome::Failed, QStringLiteral("The upload would be refused."),
                      QStringLiteral("no boot kernel may be sent to this dock"));
    // A dock without a USB device is reached over Ethernet, and the link decides which kernel name
    // the note below gives.
    const bool Usb = FDock.USBDevice() != nullptr;
    FObserver->Note(QStringLiteral("The dock runs firmware %1 dated %2.")
                        .arg(FileVersionText(Result.Before.Version), DateText(Result.Before.Date)));
    FObserver->Note(QStringLiteral("The file %1 holds firmware %2 dated %3 (131,072 bytes, type marker 8C A0, "
                                   "SHA-256 %4).")
                        .arg(Image.Path(), FileVersionText(Image.Version()), QString::fromLatin1(Image.DateText()),
                             Image.Sha256Hex()));
    FObserver->Note(QStringLiteral("An upload would load the boot kernel %1 (4,096 bytes: LDK, PGR, LKR), erase the "
                                   "flash (ERS), write 131,072 bytes, reset the dock (RST) and then confirm the new "
                                   "version and date.")
                        .arg(Usb ? QStringLiteral("KERNEL") : QStringLiteral("KV5TCPKERNEL")));
    if (Result.Before.Matches(Image.Version(), Image.DateText()))
        FObserver->Note(QStringLiteral("The dock already runs this firmware."));
    return Finish(std::move(Result), Outcome::Done, QStringLiteral("Dry run: nothing was sent that changes the dock"));
}

// Called through the dock's signal while Upload is inside LoadKernel or ProgramFlash. Steps that
// come when no upload runs, or that have no stage here, are ignored.
void DockSession::UploadStepReached(int Step)
{
    if (FRunning == nullptr)
        return;
    switch (Step) {
    case TVeltronaKV5Dock::usKernel:
        // From here on the dock counts as changed, which decides what Interrupted tells the user.
        FRunning->DockChanged = true;
        Enter(*FRunning, Stage::Kernel);
        break;
    case TVeltronaKV5Dock::usErase:
        Enter(*FRunning, Stage::Erase);
        break;
    case TVeltronaKV5Dock::usWrite:
        Enter(*FRunning, Stage::Write);
        break;
    case TVeltronaKV5Dock::usReset:
        Enter(*FRunning, Stage::Reset);
        break;
    default:
        break;
    }
}

// Turns a Total and Remain pair into bytes done of the whole stage. Reports outside the kernel and
// write stages are dropped, and so is a Total of zero or less.
void DockSession::FlashProgress(int Total, int Remain)
{
    if (FRunning == nullptr || Total <= 0)
        return;
    qint64 Done = qint64(Total) - Remain;
    qint64 Whole = Total;
    if (FStage == Stage::Kernel) {
        // Over Ethernet each kernel piece reports on its own: shown as the whole kernel.
        Whole = TVeltronaKV5Dock::KernelSize;
        // The second piece is recognised by its size alone, which works as long as the two pieces
        // differ in size. If the first piece were 1,000 of 4,096 bytes, a report of Total 3,096
        // and Remain 96 would give 3,000 + 1,000 = 4,000 done.
        if (Total == TVeltronaKV5Dock::KernelSize - TVeltronaKV5Dock::KernelPiece1Size)
            Done += TVeltronaKV5Dock::KernelPiece1Size;
    } else if (FStage != Stage::Write) {
        return;
    }
    // Progress does not step back within a stage: a lower figure repeats the highest one so far.
    // The clamp takes care of a Remain that is negative or larger than Total.
    FStageDone = std::max(FStageDone, std::clamp<qint64>(Done, 0, Whole));
    FObserver->Progress(FStage, FStageDone, Whole);
}

// Optionally reads the dock first, then loads the kernel, programs the flash and confirms the
// restart. SkipCurrent needs the comparison and so forces the first read even when ReadBefore is
// off. A dock that does not answer that read is still uploaded to.
OperationResult DockSession::Upload(const FlashImage& Image, const UploadOptions& Options)
{
    OperationResult Result;
    if (Options.ReadBefore || Options.SkipCurrent) {
        const bool Known = ReadBefore(Result);
        // Looked at before the comparison, because an unanswered read may simply be the abort at
        // work, and the upload would otherwise go on.
        if (FAborted)
            return Interrupted(std::move(Result));
        if (Options.SkipCurrent && Result.Before.Matches(Image.Version(), Image.DateText())) {
            Result.AlreadyCurrent = true;
            return Finish(std::move(Result), Outcome::Done, QStringLiteral("Already current"),
                          QStringLiteral("the dock runs firmware %1 dated %2, the file's; nothing was sent")
                              .arg(FileVersionText(Result.Before.Version), DateText(Result.Before.Date)));
        }
        if (Known)
            FObserver->Note(QStringLiteral("The dock runs firmware %1 dated %2; uploading %3 dated %4.")
                                .arg(FileVersionText(Result.Before.Version), DateText(Result.Before.Date),
                                     FileVersionText(Image.Version()), QString::fromLatin1(Image.DateText())));
    }
    // No boot kernel that may go to this dock: it says why, and nothing is sent.
    if (!CheckKernelBeforeUpload(FDock))
        return Finish(std::move(Result), Outcome::Failed, QStringLiteral("Upload refused."),
                      QStringLiteral("no boot kernel may be sent to this dock; nothing was sent"));

    FRunning = &Result;
    // Clears FRunning on every way out. Result is local, so a signal that came after the return
    // would otherwise write through a dangling pointer.
    struct Done {
        OperationResult*& Running;
        ~Done() { Running = nullptr; }
    } const Clear{FRunning};

    // ProgramFlash has not been called yet at this point, hence the message that the firmware is
    // unchanged.
    if (!FDock.LoadKernel()) {
        if (FAborted)
            return Interrupted(std::move(Result));
        return CommandFailed(std::move(Result), QStringLiteral("Failed to Load Kernel!"),
                             QStringLiteral("the dock's firmware is unchanged; try the upload again"));
    }
    const bool Programmed = FDock.ProgramFlash(Image);
    Result.EraseErrors = FDock.FlashEraseErrors;
    Result.WriteErrors = FDock.FlashWriteErrors;
    Result.ResetAcknowledged = Programmed;
    if (FAborted)
        return Interrupted(std::move(Result));
    // ProgramFlash can fail in two ways. A missing reply to the reset alone passes this test and
    // is handled further down; any other failure ends here.
    if (!Programmed && !FDock.FlashResetUnacknowledged) {
        // A dock that reported erase or write errors said no to the image.
        const bool Reported = Result.EraseErrors + Result.WriteErrors > 0;
        Result = CommandFailed(std::move(Result), QStringLiteral("Flash Upload Failed!"),
                               QStringLiteral("the dock needs a new upload before it is used"));
        Result.Passing = Result.Passing && !Reported;
        return Result;
    }
    // Reported errors fail the upload even when every step was acknowledged. Past this point
    // neither count is above zero, so they need not be carried over into Confirmed.
    if (Result.EraseErrors + Result.WriteErrors > 0) {
        Close();
        return Finish(std::move(Result), Outcome::Failed, QStringLiteral("Flash Upload Failed!"),
                      QStringLiteral("the dock reported %1 erase and %2 write error(s) during the upload; upload "
                                     "again before the dock is used")
                          .arg(Result.EraseErrors)
                          .arg(Result.WriteErrors));
    }
    if (!Programmed) {
        // The whole image went out and was acknowledged, and only the reply to
        // "RST" is missing: a dock that restarts at once may take it with it.
        // Only the dock itself, once back, can tell whether the upload took.
        if (!Options.Confirm)
            return Finish(std::move(Result), Outcome::Failed, QStringLiteral("Flash Upload Failed!"),
                          QStringLiteral("the dock did not acknowledge the reset; read its firmware to see whether "
                                         "the upload took, and upload again if not"));
        // The link is closed first, so that the polling has to connect afresh; one left open could
        // pass for a dock that has come back.
        Close();
        OperationResult Confirmed = ConfirmFirmware(Image, Options.ConfirmTimeoutMs);
        // ConfirmFirmware starts a result of its own, so the earlier stages go in front of its
        // stage and the fields that Upload knows are filled in again.
        Confirmed.Stages = Result.Stages + Confirmed.Stages;
        Confirmed.Before = Result.Before;
        Confirmed.DockChanged = true;
        Confirmed.ResetAcknowledged = false;
        if (Confirmed.Result == Outcome::Done) {
            Confirmed.Detail += QStringLiteral("; the dock did not acknowledge the reset, but came back running the "
                                               "new firmware");
            return Confirmed;
        }
        if (Confirmed.Result == Outcome::Interrupted)
            return Confirmed;
        // NotConfirmed becomes Failed here: with neither a reply to the reset nor a matching
        // version there is no sign that the upload took. After an acknowledged reset the outcome
        // stays NotConfirmed.
        return Finish(std::move(Confirmed), Outcome::Failed, QStringLiteral("Flash Upload Failed!"),
                      QStringLiteral("the dock did not acknowledge the reset and %1; it needs a new upload before it "
                                     "is used")
                          .arg(Confirmed.Detail));
    }
    if (!Options.Confirm) {
        Result.Result = Outcome::Done;
        Result.Text = QStringLiteral("Flash Upload Completed");
        Result.Detail = QStringLiteral("the new firmware was not checked after the dock's restart");
        return Result;
    }
    OperationResult Confirmed = ConfirmFirmware(Image, Options.ConfirmTimeoutMs);
    Confirmed.Stages = Result.Stages + Confirmed.Stages;
    Confirmed.Before = Result.Before;
    Confirmed.DockChanged = true;
    Confirmed.ResetAcknowledged = true;
    return Confirmed;
}

// Polls the restarting dock: wait, connect, read the firmware, drop the link, and again with a
// longer pause. It ends on matching firmware, on other firmware that counts as the answer, on the
// time-out or on an abort. DockChanged is set at the start so that an interruption is worded as a
// written but unconfirmed upload.
OperationResult DockSession::ConfirmFirmware(const FlashImage& Image, int TimeoutMs)
{
    OperationResult Result;
    Result.DockChanged = true;
    Enter(Result, Stage::Confirm);
    // The time-out is a bound on the whole wait: when it runs out, the link
    // (or a connect still waiting) is closed, which ends whatever waits.
    const QDeadlineTimer Deadline(std::max(TimeoutMs, 0));
    bool TimedOut = false;
    // Declared after TimedOut and so destroyed before it: the handler, which holds a reference to
    // the flag, cannot run once the flag is gone.
    QTimer Bound;
    Bound.setSingleShot(true);
    QObject::connect(&Bound, &QTimer::timeout, &FContext, [this, &TimedOut] {
        TimedOut = true;
        FDock.AbortEnable();
    });
    Bound.start(std::max(TimeoutMs, 0));

    bool Reached = false;
    bool SeenDown = false;
    // Counts from the entry into this method, which stands in for the moment of the reset.
    QElapsedTimer SinceReset;
    SinceReset.start();
    // Never more than half the time there is: a short time-out still reads the dock.
    const int RestartPause = std::min(platform::Paced(RestartPauseMs), std::max(TimeoutMs, 0) / 2);
    int OtherReads = 0;
    // With unscaled pacing the pauses run 50, 100, 200, 400 and then 500 ms each time.
    int Pause = platform::Paced(FirstPollPauseMs);
    while (!FAborted && !TimedOut) {
        // A dock never seen down is read as soon as the restart pause is over.
        int Wait = Pause;
        // Shortens the wait to end with the restart pause: 750 ms into a pause of 1,000 with Pause
        // at 400, the wait is 250. The lower bound of 1 covers the clock passing the end between
        // the two readings.
        if (!SeenDown && SinceReset.elapsed() < RestartPause)
            Wait = std::min<int>(Wait, std::max<qint64>(1, RestartPause - SinceReset.elapsed()));
        // An abort and the time-out come as events: nothing to look at in between.
        platform::WaitUntil(Wait, Wait, [this, &TimedOut] { return FAborted || TimedOut; });
        Pause = std::min(Pause * 2, platform::Paced(LongestPollPauseMs));
        // Deadline is asked as well as TimedOut, since the timer can set the flag only when events
        // are processed.
        if (FAborted || TimedOut || Deadline.hasExpired())
            break;
        FDock.EnableDock(true);
        const bool Up = FDock.IsEnabled();
        // Stays true once a connect has failed, so the dock need not be down at the moment it is
        // read.
        SeenDown = SeenDown || !Up;
        // A dock that answers before either condition holds may still be running the old firmware.
        // It is not read; the link is dropped and the next round tries again.
        const bool Restarted = SeenDown || SinceReset.elapsed() >= RestartPause;
        if (Up && Restarted && !TimedOut && !FAborted) {
            if (TUSBDevice* Device = FDock.USBDevice())
                Device->SetHalted(false);
            Reached = true;
            const DockFirmware Read = ReadFirmware();
            if (Read.Known) {
                Result.After = Read;
                if (Read.Matches(Image.Version(), Image.DateText()))
                    break;
                // With SeenDown true the first differing answer ends the loop and the counter is
                // not touched. Otherwise the third such answer does. A read without a complete
                // answer counts for neither and leaves After as it was.
                if (SeenDown || ++OtherReads >= OtherFirmwareReads)
                    break;
            }
        }
        // Dropped before each new round, so that the next EnableDock makes a new connection and
        // shows whether the dock is down.
        FDock.AbortEnable();
    }
    // Stopped before the closing work, so that a late time-out cannot fire into it. The link is
    // closed whatever the ending, so a caller has to connect again even after a confirmed upload.
    Bound.stop();
    Close();
    if (FAborted)
        return Interrupted(std::move(Result));
    // Rounded up to whole seconds: 1,500 ms reads as 2 and 30,000 ms as 30.
    const QString Seconds = QString::number((TimeoutMs + 999) / 1000);
    if (!Result.After.Known)
        return Finish(std::move(Result), Outcome::NotConfirmed, QStringLiteral("Upload not confirmed"),
                      Reached ? QStringLiteral("the dock came back but did not report its firmware within %1 s; read "
                                               "its firmware to check")
                                    .arg(Seconds)
                              : QStringLiteral("the dock did not come back within %1 s; check it and read its "
                                               "firmware")
                                    .arg(Seconds));
    // After holds the last complete answer, so this also covers a dock that gave other firmware
    // and then fell silent until the time-out.
    if (!Result.After.Matches(Image.Version(), Image.DateText()))
        return Finish(std::move(Result), Outcome::NotConfirmed, QStringLiteral("Upload not confirmed"),
                      QStringLiteral("the dock reports firmware %1 dated %2, the file holds %3 dated %4; upload "
                                     "again")
                          .arg(FileVersionText(Result.After.Version), DateText(Result.After.Date),
                               FileVersionText(Image.Version()), QString::fromLatin1(Image.DateText())));
    Result.Confirmed = true;
    return Finish(std::move(Result), Outcome::Done, QStringLiteral("Flash Upload Completed"),
                  QStringLiteral("the dock runs firmware %1 dated %2")
                      .arg(FileVersionText(Result.After.Version), DateText(Result.After.Date)));
}

// Reads the whole configuration, zeroes three fields and writes it all back. Without a fresh read
// the write would put stale values into the other fields, so a failed read ends the operation.
OperationResult DockSession::ClearEeprom()
{
    OperationResult Result;
    Enter(Result, Stage::Read);
    if (!FDock.GetConfiguration())
        return CommandFailed(std::move(Result), QStringLiteral("The dock did not send its configuration."),
                             QStringLiteral("nothing was written"));
    FDock.Configuration.Word10 = 0;
    FDock.Configuration.Long12 = 0;
    FDock.Configuration.Long16 = 0;
    Enter(Result, Stage::Configure);
    // Set before the write, because a missing acknowledgement does not prove that the dock took
    // nothing.
    Result.DockChanged = true;
    if (!FDock.SetConfiguration())
        return CommandFailed(std::move(Result), QStringLiteral("The dock did not acknowledge the configuration write."),
                             QStringLiteral("read it back and try again"));
    return Finish(std::move(Result), Outcome::Done, QStringLiteral("EEProm Cleared!"));
}

// Sends the moment the caller passes in, without allowing for time spent since then. The dock
// counts as changed even if the reply fails to come, as the setting may have arrived.
OperationResult DockSession::SetTime(const QDateTime& Now)
{
    OperationResult Result;
    Enter(Result, Stage::SetTime);
    Result.DockChanged = true;
    if (!FDock.SetDateTime(ToTDateTime(Now)))
        return CommandFailed(std::move(Result), QStringLiteral("The dock did not acknowledge the clock setting."));
    return Finish(std::move(Result), Outcome::Done,
                  QStringLiteral("Dock clock set to %1").arg(Now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
}

OperationResult DockSession::TestEmail(int ReportWaitMs)
{
    OperationResult Result;
    // Three states: empty while the dock has not reported, then true or false as it reports.
    std::optional<bool> Delivered;
    // Connected before the request goes out, so that a report arriving together with the
    // acknowledgement is not missed. Being declared after Delivered, it is destroyed first, which
    // ends the connection while the variable it writes to still exists.
    QObject Receiver;
    QObject::connect(&FDock, &TVeltronaKV5Dock::OnEmailDelivered, &Receiver,
                     [&Delivered](QObject*, bool Ok) { Delivered = Ok; });
    Enter(Result, Stage::TestEmail);
    if (!FDock.SendTestEmail())
        return CommandFailed(std::move(Result), QStringLiteral("The dock did not accept the test e-mail request."));
    // Also ends when the link goes down, since no report can arrive after that.
    platform::WaitUntil(platform::Paced(ReportWaitMs), 50, [&] { return Delivered.has_value() || !FDock.IsEnabled(); });
    // The request itself was accepted, so a missing report counts as Done with a remark, whether
    // the time ran out or the link was lost.
    if (!Delivered.has_value())
        return Finish(std::move(Result), Outcome::Done, QStringLiteral("The dock accepted the test e-mail request."),
                      QStringLiteral("it has not reported the delivery yet"));
    if (!*Delivered)
        return Finish(std::move(Result), Outcome::Failed, QStringLiteral("The dock could not deliver the test e-mail."),
                      QStringLiteral("check the dock's e-mail settings"));
    return Finish(std::move(Result), Outcome::Done, QStringLiteral("The dock sent the test e-mail."));
}

}  // namespace ops
