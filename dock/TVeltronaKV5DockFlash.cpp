// Firmware file, boot kernel and flash programming.
#include "dock/TVeltronaKV5Dock.h"

#include "dock/DockLink.h"
#include "dock/FlashFileHeader.h"
#include "dock/KernelImages.h"
#include "dock/RegularFile.h"

#include "platform/MessageSink.h"
#include "platform/Pacing.h"
#include "platform/Wait.h"

#include <QElapsedTimer>

namespace {

// Up to Limit bytes from the start of a file; empty when it cannot be read
// (also when it is not a regular file: nothing here waits on a pipe).
QByteArray ReadFileStart(const QString& FileName, qint64 Limit)
{
    return RegularFile::Read(FileName, Limit).Bytes;
}

// The longest a drain waits for the next event before it looks at the queue again.
constexpr int DrainSliceMs = 5;

// Waits about Passes x Ms while the GUI keeps processing its events: each
// event is handled as it comes, with no wake-up in between.
void Settle(int Passes, int Ms)
{
    const int Total = platform::Paced(Passes * Ms);
    platform::WaitUntil(Total, Total, [] { return false; });
}

// Clears the flash mode on every way out of programming.
class FlashModeScope {
public:
    explicit FlashModeScope(bool& Mode)
        : FMode(Mode)
    {
        FMode = true;
    }
    ~FlashModeScope() { FMode = false; }
    FlashModeScope(const FlashModeScope&) = delete;
    FlashModeScope& operator=(const FlashModeScope&) = delete;

private:
    bool& FMode;
};

// The header at the start of the firmware file, or an empty array (with the
// message shown) when the file gives no byte.
QByteArray ReadFlashHeader(const QString& FileName)
{
    QByteArray Header = ReadFileStart(FileName, FlashFileHeader::ReadSize);
    if (Header.isEmpty())
        platform::ShowMessage(QStringLiteral("No flash data loaded!"));
    return Header;
}

}  // namespace

// --- firmware file ----------------------------------------------------------

bool TVeltronaKV5Dock::ValidateFlashFile()
{
    const QByteArray Header = ReadFlashHeader(FlashFileName);
    return !Header.isEmpty() && FlashFileHeader::Read(Header).HasKv5Marker();
}

int TVeltronaKV5Dock::FlashFileVersion()
{
    return FlashFileHeader::Read(ReadFlashHeader(FlashFileName)).Version;
}

QByteArray TVeltronaKV5Dock::FlashFileDateTime()
{
    return FlashFileHeader::Read(ReadFlashHeader(FlashFileName)).DateText;
}

// --- boot kernel ------------------------------------------------------------

bool TVeltronaKV5Dock::LoadKernel()
{
    emit OnUploadStep(this, usKernel);
    if (!ExecuteExpecting(ackNone, "LDK"))
        return false;

    // The kernel for this link; never a stand-in for a dock that is not simulated.
    const QByteArray Kernel = KernelImages().ForDock(*this).Image;
    if (Kernel.isEmpty()) {
        platform::ShowMessage(QStringLiteral("No Kernel data loaded!"));
        return false;
    }
    const int Total = static_cast<int>(Kernel.size());

    SendUserData(Kernel.left(KernelPiece1Size));
    const bool Piece1Drained = DrainUserData(Total, 10);
    if (!IsEnabled() || !Piece1Drained) {
        FLink->DiscardUserData();
        return false;
    }
    Settle(101, 10);

    if (!ExecuteExpecting(ackNone, "PGR")) {
        platform::ShowMessage(QStringLiteral("Failed PGR!"));
        return false;
    }

    bool Loaded = false;
    for (int Attempt = 1; Attempt <= 3 && !Loaded; ++Attempt) {
        Loaded = ExecuteExpecting(ackNone, "LKR");
        if (!Loaded && Attempt < 3) {
            platform::ProcessMessages();
            platform::Sleep(platform::Paced(100));
        }
    }
    if (!Loaded)
        return false;

    bool Result = SendUserData(Kernel.mid(KernelPiece1Size));
    if (!DrainUserData(Total, 100)) {
        // The device took nothing for 20 s: the piece never went out whole,
        // and what is left of it must not reach the dock later.
        FLink->DiscardUserData();
        Result = false;
    }
    Settle(31, 100);
    // A link that went down while the piece drained did not deliver it: a USB
    // pipe queues the piece whole and its device notices the loss only later.
    if (!IsEnabled())
        Result = false;
    emit OnFlashProgress(this, Total, UserDataBufferCount());
    if (!Result)
        platform::ShowMessage(QStringLiteral("Kernel Loading Error"));
    return Result;
}

// --- flash programming ------------------------------------------------------

// A stall is measured in time, the same for a kernel piece polled every
// 10 ms as for the image polled every 100 ms: MaxStalledPolls polls of the
// image (about 20 s) without a byte leaving the queue. Between polls the
// events are served as they come, so that the dock's acknowledgements are
// taken from the link while the queue drains, and the wait ends as soon as
// the queue is empty.
bool TVeltronaKV5Dock::DrainUserData(int Total, int PollMs)
{
    const qint64 StallMs = platform::Paced(MaxStalledPolls * 100);
    QElapsedTimer Still;
    Still.start();
    int Previous = UserDataBufferCount();
    while (UserDataBufferCount() > 0 && IsEnabled()) {
        if (Still.elapsed() >= StallMs)
            return false;
        emit OnFlashProgress(this, Total, UserDataBufferCount());
        platform::WaitUntil(platform::Paced(PollMs), DrainSliceMs,
                            [this] { return UserDataBufferCount() == 0 || !IsEnabled(); });
        const int Current = UserDataBufferCount();
        if (Current != Previous) {
            Still.restart();
            Previous = Current;
        }
    }
    return true;
}

bool TVeltronaKV5Dock::ProgramFlash()
{
    FlashResetUnacknowledged = false;
    FlashImage::Problem Why;
    const std::optional<FlashImage> Image = FlashImage::Load(FlashFileName, &Why);
    if (!Image) {
        // A file that gives no byte fails the size rule here.
        platform::ShowMessage(Why.Fault == FlashImage::Problem::Kind::WrongType ? Why.Message
                                                                                : QStringLiteral("Invalid file size!"));
        return false;
    }
    return ProgramFlash(*Image);
}

bool TVeltronaKV5Dock::ProgramFlash(const FlashImage& Image)
{
    FlashResetUnacknowledged = false;
    FlashEraseErrors = 0;
    FlashWriteErrors = 0;
    const FlashModeScope Scope(FlashMode);
    emit OnUploadStep(this, usErase);
    Settle(1, 1000);

    if (!ExecuteExpecting(ackNone, "ERS")) {
        platform::ShowMessage(QStringLiteral("Failed to erase flash!"));
        return false;
    }

    FlashAckCount = 0;
    emit OnUploadStep(this, usWrite);
    bool Sent = SendUserData(Image.Bytes());

    // Every byte of the image must reach the dock, in order. A transfer that
    // stalled with bytes still queued did not deliver them: it is given up
    // (none of the rest goes out later) and fails before "RST", which would
    // otherwise have the dock start an image with a gap in it.
    const bool Delivered = DrainUserData(FlashFileSize, 100) && UserDataBufferCount() == 0;
    if (!Delivered && IsEnabled()) {
        FLink->DiscardUserData();
        Sent = false;
    }

    // The dock acknowledges every 128 image bytes with one byte; wait about
    // 20 s at most for all of them, and no longer than they take to come.
    if (Delivered) {
        emit OnUploadStep(this, usAcknowledge);
        platform::WaitUntil(platform::Paced(200 * 100), platform::Paced(100),
                            [this] { return FlashAckCount >= FlashAcksExpected || !IsEnabled(); });
    }

    emit OnFlashProgress(this, FlashFileSize, UserDataBufferCount());
    if (!IsEnabled())
        return false;
    if (!Sent) {
        platform::ShowMessage(QStringLiteral("Programming Error"));
        return false;
    }

    // The dock takes its time to answer "RST": the time-out is raised for this
    // command alone and restored afterwards, whatever the outcome.
    emit OnUploadStep(this, usReset);
    const int SavedTimeOut = ReadTimerInterval();
    SetTimerInterval(SavedTimeOut + platform::Paced(ResetExtraTimeOut));
    const bool Reset = ExecuteExpecting(ackNone, "RST");
    SetTimerInterval(SavedTimeOut);
    if (Reset)
        EnableDock(false);
    else
        // No reply, or a link that went down with it (a refusal is a reply:
        // the dock stayed where it was).
        FlashResetUnacknowledged = FlashAckCount >= FlashAcksExpected && (!IsEnabled() || CommandStatus != csFailed);
    return Reset;
}
