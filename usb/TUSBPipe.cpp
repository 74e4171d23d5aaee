#include "usb/TUSBPipe.h"

#include "platform/Trace.h"
#include "platform/Wait.h"
#include "usb/USB.h"
#include "usb/UsbDriver.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

namespace {

QString Num(qint64 Value)
{
    return QString::number(Value);
}

QString Unsigned(std::uint32_t Value)
{
    return QString::number(Value);
}

}  // namespace

TUSBPipe::TUSBPipe(QObject* AOwner)
    : QObject(AOwner)
{ }

TUSBPipe::~TUSBPipe()
{
    Close();
}

QByteArray TUSBPipe::PipePath(const QByteArray& BasePath, int Number)
{
    return kv5usb::MakePipePath(BasePath, Number);
}

// --- open and close -------------------------------------------------------------

bool TUSBPipe::Open()
{
    const QPointer<TUSBPipe> Self(this);
    OpenAction();
    return !Self.isNull() && IsOpen();
}

void TUSBPipe::OpenAction()
{
    const GuiCallScope Scope(this);
    if (IsOpen())
        return;
    const int Number = PipeNumber();
    const Handle File = FOpenUSBDeviceFile(FDeviceName, Number);
    if (!Scope.Alive()) {
        // A handler of the open error destroyed the device, and this pipe with it.
        if (File != kv5usb::UsbDriver::InvalidHandle)
            kv5usb::CurrentUsbDriver().ClosePipe(File);
        return;
    }
    if (File == kv5usb::UsbDriver::InvalidHandle) {
        FOpened.store(false, std::memory_order_release);
        platform::Trace(QStringLiteral("TUSBPipe.OpenAction **ERROR** - FAILED TO OPEN Pipe ") + Num(PipeNumber()));
    } else {
        FHandle.store(File, std::memory_order_release);
        FOpened.store(true, std::memory_order_release);
    }
}

TUSBPipe::Handle TUSBPipe::FOpenUSBDeviceFile(const QByteArray& BasePath, int Number)
{
    const QByteArray Path = PipePath(BasePath, Number);
    const Handle File = kv5usb::CurrentUsbDriver().OpenPipe(Path);
    if (File != kv5usb::UsbDriver::InvalidHandle)
        return File;

    const std::uint32_t Error = kv5usb::GetLastUsbError();
    emit OnOpenError(this, PipeNumber(), static_cast<int>(Error), Path);
    QString Text = GetLastErrorText();
    if (!Text.isEmpty())
        Text.prepend(QStringLiteral(", "));
    platform::Trace(QStringLiteral("TUSBPipe.FOpenUSBDeviceFile - Failed to open pipe ") + Num(Number)
                    + QStringLiteral(": \"") + QString::fromLatin1(Path) + QLatin1Char('"') + Text);
    return kv5usb::UsbDriver::InvalidHandle;
}

void TUSBPipe::Close()
{
    // The exchanges make a close that races another close (owning thread and
    // polling thread) release the handle once.
    if (!FOpened.exchange(false, std::memory_order_acq_rel))
        return;
    platform::Sleep(0);
    const Handle File = FHandle.exchange(kv5usb::UsbDriver::InvalidHandle, std::memory_order_acq_rel);
    if (File != kv5usb::UsbDriver::InvalidHandle)
        kv5usb::CurrentUsbDriver().ClosePipe(File);
}

// --- GUI side of the buffers ----------------------------------------------------

int TUSBPipe::SendData(const QByteArray& Data, int Count, int TimeOutMs)
{
    const GuiCallScope Scope(this);
    const int Number = PipeNumber();
    const QString NotOpenText =
        QStringLiteral("TUSBPipe.SendData **ERROR** - Pipe ") + Num(Number) + QStringLiteral(" not open!");
    auto NotOpen = [this, &NotOpenText] {
        OnPumpingError();
        platform::Trace(NotOpenText);
        return -1;
    };

    if (!IsOpen())
        return NotOpen();
    // An earlier send still draining: keep the window working meanwhile. The
    // wait also ends when the pipe is closed under it (a disconnect, the dock
    // unplugged), since nothing would drain the slot any more, when the pipe
    // is destroyed under it (its device destroyed by a handler that ran here),
    // and when the caller's time is up (a halted device drains nothing).
    const QDeadlineTimer Deadline =
        TimeOutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(TimeOutMs, Qt::PreciseTimer);
    while (OutputBufferCount() > 0) {
        if (!IsOpen())
            return NotOpen();
        if (Deadline.hasExpired()) {
            platform::Trace(QStringLiteral("TUSBPipe.SendData **ERROR** - Pipe ") + Num(Number)
                            + QStringLiteral(", output still busy after ") + Num(TimeOutMs)
                            + QStringLiteral(" ms, nothing queued"));
            return -1;
        }
        platform::WaitForEvents(1);
        if (!Scope.Alive()) {
            platform::Trace(NotOpenText);
            return -1;
        }
    }
    if (!IsOpen())
        return NotOpen();

    // A copy of its own: the polling thread cuts chunks off the slot's buffer
    // in place, so it must not share its bytes with the caller's string.
    const qsizetype Size = std::min<qsizetype>(std::max(Count, 0), Data.size());
    FOutputBuffer = QByteArray(Data.constData(), Size);
    FOutputBufferCount.store(std::max(Count, 0), std::memory_order_release);
    if (FQueued)
        FQueued();
    return Count;
}

void TUSBPipe::GetData(QByteArray& Data)
{
    std::lock_guard Lock(FInputLock);
    FInputBufferCount.store(0, std::memory_order_release);
    Data = FInputBuffer;
    FInputBuffer.clear();
    FBlockEnds.clear();
}

void TUSBPipe::GetBlocks(QList<QByteArray>& Blocks)
{
    Blocks.clear();
    std::lock_guard Lock(FInputLock);
    qsizetype From = 0;
    for (const qsizetype End : FBlockEnds) {
        Blocks.append(QByteArray(FInputBuffer.constData() + From, End - From));
        From = End;
    }
    FBlockEnds.clear();
    FInputBuffer.remove(0, From);
    FInputBufferCount.store(static_cast<int>(FInputBuffer.size()), std::memory_order_release);
}

void TUSBPipe::ResetBuffers()
{
    {
        std::lock_guard Lock(FInputLock);
        FInputBuffer.clear();
        FBlockEnds.clear();
        FInputBufferCount.store(0, std::memory_order_release);
    }
    FOutputBuffer.clear();
    FOutputBufferCount.store(0, std::memory_order_release);
    FDiscardOutput.store(false);
}

// --- polling thread -------------------------------------------------------------

bool TUSBPipe::Pump()
{
    if (IsInput())
        return PullData();
    const int Count = FOutputBufferCount.load(std::memory_order_acquire);
    if (Count <= 0)
        return false;
    if (FDiscardOutput.exchange(false)) {
        FOutputBuffer.clear();
        FOutputBufferCount.store(0, std::memory_order_release);
        platform::Trace(QStringLiteral("TUSBPipe.Pump - Pipe=") + Num(PipeNumber()) + QStringLiteral(", ") + Num(Count)
                        + QStringLiteral(" queued bytes discarded"));
        return true;
    }
    // A chunk leaves the slot only as far as it was written: what a failed or
    // timed-out write did not move stays in front and is written again in the
    // next round, so the device gets every byte in order or the slot stops
    // draining (and whoever waits for it sees the stall).
    const int Chunk = static_cast<int>(std::min<qsizetype>(std::min(Count, MaxChunk), FOutputBuffer.size()));
    const int Sent = Chunk > 0 ? PushData(FOutputBuffer, Chunk) : 0;
    if (Chunk == 0) {
        // A count beyond the bytes handed over: nothing is left to write.
        FOutputBuffer.clear();
        FOutputBufferCount.store(0, std::memory_order_release);
        return true;
    }
    if (Sent <= 0)
        return false;
    FOutputBuffer.remove(0, Sent);
    FOutputBufferCount.store(Count - Sent, std::memory_order_release);
    return true;
}

void TUSBPipe::DiscardOutput()
{
    if (OutputBufferCount() > 0)
        FDiscardOutput.store(true);
}

bool TUSBPipe::PullData()
{
    QByteArray Data;
    const int N = RecvData(Data);
    if (N >= 0) {
        int Collected = 0;
        {
            std::lock_guard Lock(FInputLock);
            const qsizetype Base = FInputBuffer.size();
            // Copied, not shared: the bytes stay with the buffer's threads alone.
            FInputBuffer.append(Data.constData(), Data.size());
            for (const qsizetype End : FPollBlockEnds) {
                if (Base + End > (FBlockEnds.empty() ? 0 : FBlockEnds.back()))
                    FBlockEnds.push_back(Base + End);
            }
            Collected = static_cast<int>(FInputBuffer.size());
            FInputBufferCount.store(Collected, std::memory_order_release);
        }
        // Bytes not yet taken are announced again at every empty poll.
        if (N == 0 ? Collected > 0 : Collected >= InputTrigger())
            emit OnData(this, PipeNumber(), Collected);
        return N > 0;
    }
    OnPumpingError();
    platform::Trace(QStringLiteral("TUSBPipe.PullData **ERROR** - Pipe=") + Num(PipeNumber())
                    + QStringLiteral(", RecvData=") + Num(N));
    return false;
}

int TUSBPipe::RecvData(QByteArray& Data)
{
    if (!IsOpen()) {
        OnPumpingError();
        platform::Trace(QStringLiteral("TUSBPipe.RecvData **ERROR** - Pipe ") + Num(PipeNumber())
                        + QStringLiteral(" not open!"));
        return -1;
    }

    const Handle File = FHandle.load(std::memory_order_acquire);
    QByteArray Collected;
    QByteArray Piece;
    int Reads = 0;
    int N = 0;
    // A packet shorter than wMaxPacketSize, or a read that finds nothing,
    // ends the block the device was sending.
    FPollBlockEnds.clear();
    do {
        N = FReadUSBDevFile(File, Piece, MaxPacketSize());
        if (N < 0)
            OnPumpingError();
        Collected.append(Piece);
        ++Reads;
        if (N >= 0 && N < MaxPacketSize())
            FPollBlockEnds.push_back(Collected.size());
    } while (Collected.size() <= MaxPollLength && N > 0 && Reads < MaxPollReads);

    Data = Collected;
    if (Collected.size() > MaxPollLength || Reads >= MaxPollReads)
        platform::Trace(QStringLiteral("TUSBPipe.RecvData - Pipe=") + Num(PipeNumber())
                        + QStringLiteral(", Length/Packets=") + Num(Collected.size()) + QLatin1Char('/') + Num(Reads)
                        + QStringLiteral(" Length or packet count exceeded!"));
    if (N >= 0)
        return static_cast<int>(Collected.size());
    platform::Trace(QStringLiteral("TUSBPipe.RecvData - Pipe=") + Num(PipeNumber()) + QStringLiteral(", n=") + Num(N));
    return N;
}

int TUSBPipe::FReadUSBDevFile(Handle File, QByteArray& Data, int Length)
{
    std::array<std::uint8_t, TransferBufferSize> Buffer;
    const auto Wanted = static_cast<std::uint32_t>(std::clamp(Length, 0, TransferBufferSize));
    std::uint32_t Read = 0;
    bool Ok = false;
    bool Raised = false;
    QString RaisedText;
    try {
        Ok = kv5usb::CurrentUsbDriver().ReadPipe(File, Buffer.data(), Wanted, Read);
    } catch (const std::exception& E) {
        Raised = true;
        RaisedText = QString::fromLocal8Bit(E.what());
    } catch (...) {
        Raised = true;
        RaisedText = QStringLiteral("unknown exception");
    }

    if (Ok && !Raised) {
        Read = std::min(Read, Wanted);
        Data = QByteArray(reinterpret_cast<const char*>(Buffer.data()), static_cast<qsizetype>(Read));
        return static_cast<int>(Read);
    }

    const std::uint32_t Code = kv5usb::GetLastUsbError();
    QString Extra;
    if (Code != 0)
        Extra = QStringLiteral(", Error #") + Unsigned(Code) + QStringLiteral(", ") + GetLastErrorText();
    if (Raised)
        Extra += QStringLiteral(", EXCEPTION - ") + RaisedText;
    platform::Trace(QStringLiteral("TUSBPipe.FReadUSBDevFile Windows.ReadFile **ERROR** - Pipe=") + Num(PipeNumber())
                    + QStringLiteral(", Length=") + Num(Length) + Extra);
    OnPumpingError();
    Data.clear();
    return -1;
}

// A write that the driver reports as done but that moved no byte (a
// wMaxPacketSize of 0, a stalled endpoint) would be retried for ever within
// this call; the transfer ends there instead, with a trace line, and returns
// what was sent. Pump keeps the rest in the slot, as after a failed write.
int TUSBPipe::PushData(const QByteArray& Data, int Count)
{
    if (!IsOpen())
        return -1;
    const Handle File = FHandle.load(std::memory_order_acquire);
    const int Packet = MaxPacketSize();
    int Sent = 0;
    while (Sent < Count) {
        // A view of the slot's bytes: the write copies them, so no copy of its own per packet.
        const QByteArrayView Piece = QByteArrayView(Data).sliced(Sent, std::min(Count - Sent, Packet));
        const int W = FWriteUSBDeviceFile(File, Piece, static_cast<int>(Piece.size()));
        if (W < 0)
            break;
        if (W == 0) {
            platform::Trace(QStringLiteral("TUSBPipe.PushData **ERROR** - Pipe=") + Num(PipeNumber())
                            + QStringLiteral(", nothing written, Sent/Count=") + Num(Sent) + QLatin1Char('/')
                            + Num(Count));
            break;
        }
        Sent += W;
    }
    return Sent;
}

int TUSBPipe::FWriteUSBDeviceFile(Handle File, QByteArrayView Data, int Count)
{
    std::array<std::uint8_t, TransferBufferSize> Buffer;
    const auto Length = static_cast<std::uint32_t>(
        std::clamp<qsizetype>(std::min<qsizetype>(Count, Data.size()), 0, TransferBufferSize));
    if (Length > 0)
        std::memcpy(Buffer.data(), Data.constData(), Length);

    std::uint32_t Written = 0;
    bool Ok = false;
    QString RaisedText;
    try {
        Ok = kv5usb::CurrentUsbDriver().WritePipe(File, Buffer.data(), Length, Written);
    } catch (const std::exception& E) {
        Ok = false;
        RaisedText = QStringLiteral("EXCEPTION ") + QString::fromLocal8Bit(E.what());
    } catch (...) {
        Ok = false;
        RaisedText = QStringLiteral("EXCEPTION unknown exception");
    }

    if (Ok)
        return static_cast<int>(std::min(Written, Length));

    const std::uint32_t Code = kv5usb::GetLastUsbError();
    QString Extra;
    if (Code != 0)
        Extra = QStringLiteral(", Error #") + Unsigned(Code) + QStringLiteral(", ") + GetLastErrorText();
    Extra += RaisedText;
    platform::Trace(QStringLiteral("TUSBPipe.FWriteUSBDeviceFile Windows.WriteFile **ERROR** - Pipe=")
                    + Num(PipeNumber()) + QStringLiteral(", Length=") + Num(Count) + Extra);
    OnPumpingError();
    return -1;
}

void TUSBPipe::OnPumpingError()
{
    emit OnError(this, PipeNumber(), static_cast<int>(kv5usb::GetLastUsbError()));
    // The handler may have called the driver: report the code as it stands now.
    const std::uint32_t Code = kv5usb::GetLastUsbError();
    platform::Trace(QStringLiteral("TUSBPipe.OnPumpingError - Pipe=") + Num(PipeNumber()) + QStringLiteral(", ERROR ")
                    + Unsigned(Code) + QStringLiteral(", ") + GetLastErrorText());
}
