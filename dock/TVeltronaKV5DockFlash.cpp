// Firmware file, boot kernel and flash programming.
#include "dock/TVeltronaKV5Dock.h"

#include "dock/DockLink.h"
#include "dock/FlashFileHeader.h"
#include "dock/TKernelImages.h"

#include "platform/MessageSink.h"
#include "platform/Pacing.h"
#include "platform/Wait.h"

#include <QElapsedTimer>
#include <QFile>

namespace {

// Up to Limit bytes from the start of a file; empty when it cannot be read.
QByteArray ReadFileStart(const QString& FileName, qint64 Limit)
{
    QFile File(FileName);
    if (!File.open(QIODevice::ReadOnly))
        return {};
    return File.read(Limit);
}

// The longest a drain waits for the next event before it looks at the queue again.
constexpr int DrainSliceMs = 5;

// Waits about Passes x Ms while the GUI keeps processing its events.
void Settle(int Passes, int Ms)
{
    platform::WaitUntil(platform::Paced(Passes * Ms), Ms, [] { return false; });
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
    if (!ExecuteExpecting(ackNone, "LDK"))
        return false;

    // The kernel for this link; never a stand-in for a dock that is not simulated.
    const QByteArray Kernel = TKernelImages().ForDock(*this).Image;
    if (Kernel.isEmpty()) {
        platform::ShowMessage(QStringLiteral("No Kernel data loaded!"));
        return false;
    }
    const int Total = static_cast<int>(Kernel.size());

    SendUserData(Kernel.left(KernelPiece1Size));
    const bool Piece1Drained = DrainUserData(Total, 10);
    if (!IsEnabled() || !Piece1Drained)
        return false;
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
    if (!DrainUserData(Total, 100))
        Result = false;  // the device took nothing for 20 s: the piece never went out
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
    const QByteArray Image = ReadFileStart(FlashFileName, FlashFileReadLimit);
    if (Image.size() != FlashFileSize) {
        platform::ShowMessage(QStringLiteral("Invalid file size!"));
        return false;
    }
    // The marker is checked in the very bytes that will be sent.
    if (!FlashFileHeader::Read(Image).HasKv5Marker()) {
        platform::ShowMessage(QStringLiteral("Invalid file type (not for Veltrona KV5)!"));
        return false;
    }

    const FlashModeScope Scope(FlashMode);
    Settle(1, 1000);

    if (!ExecuteExpecting(ackNone, "ERS")) {
        platform::ShowMessage(QStringLiteral("Failed to erase flash!"));
        return false;
    }

    FlashAckCount = 0;
    const bool Sent = SendUserData(Image);

    // A transfer that stalls is not a failure by itself: "RST" decides.
    DrainUserData(FlashFileSize, 100);

    // The dock acknowledges every 128 image bytes with one byte; wait about
    // 20 s at most for all of them, and no longer than they take to come.
    platform::WaitUntil(platform::Paced(200 * 100), platform::Paced(100),
                        [this] { return FlashAckCount >= FlashAcksExpected || !IsEnabled(); });

    emit OnFlashProgress(this, FlashFileSize, UserDataBufferCount());
    if (!IsEnabled())
        return false;
    if (!Sent) {
        platform::ShowMessage(QStringLiteral("Programming Error"));
        return false;
    }

    // The dock takes its time to answer "RST": the time-out is raised for this
    // command alone and restored afterwards, whatever the outcome.
    const int SavedTimeOut = ReadTimerInterval();
    SetTimerInterval(SavedTimeOut + platform::Paced(ResetExtraTimeOut));
    const bool Reset = ExecuteExpecting(ackNone, "RST");
    SetTimerInterval(SavedTimeOut);
    if (Reset)
        EnableDock(false);
    return Reset;
}
