#include "usb/TUSBDevice.h"

#include "platform/MessageSink.h"
#include "platform/Pacing.h"
#include "platform/Trace.h"
#include "platform/Wait.h"
#include "usb/TUSBDevThread.h"
#include "usb/TUSBPipe.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

// Byte counts of the TPacketSize rows.
constexpr int PacketSizeBytes[] = {0, 64, 128, 256, 512, 1024};

constexpr int InterfaceNumEndpoints = 4;  // offset of bNumEndpoints in an interface descriptor

// Pipe and count (or pipe and error code) travel together in one atomic slot,
// so the owning thread never sees the pipe of one event with the count of another.
std::uint64_t PackSlot(int Pipe, int Value)
{
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(Pipe)) << 32) | static_cast<std::uint32_t>(Value);
}

int SlotPipe(std::uint64_t Slot)
{
    return static_cast<int>(static_cast<std::uint32_t>(Slot >> 32));
}

int SlotValue(std::uint64_t Slot)
{
    return static_cast<int>(static_cast<std::uint32_t>(Slot));
}

// Shows an exception that escaped an event handler, as the application's
// default error report would.
void ReportException(const std::exception_ptr& Error)
{
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& E) {
        platform::ShowMessage(QString::fromLocal8Bit(E.what()));
    } catch (...) {
        platform::ShowMessage(QStringLiteral("Unknown exception"));
    }
}

}  // namespace

// The posted pipe-data notification (on Windows, WM_USER + 1 to a hidden window)
// and the wake-up of a blocking hand-over. Both go to the device only.
const QEvent::Type TUSBDevice::PipeDataEvent = static_cast<QEvent::Type>(QEvent::User + 1);
const QEvent::Type TUSBDevice::HandOverEvent = static_cast<QEvent::Type>(QEvent::User + 2);

TUSBDevice::TUSBDevice(QObject* AOwner)
    : QObject(AOwner)
{
    FThread = std::make_unique<TUSBDevThread>(this);
    FThread->start();
}

TUSBDevice::~TUSBDevice()
{
    // The thread first: once it has ended nothing else touches the pipes.
    FThread.reset();
    ClosePipes();
    FreePipes();
}

bool TUSBDevice::OnGuiThread() const
{
    return QThread::currentThread() == thread();
}

// --- device list and device choice ----------------------------------------------

QByteArray TUSBDevice::DeviceName() const
{
    std::lock_guard Lock(FListLock);
    return FDeviceName;
}

QStringList TUSBDevice::DeviceList() const
{
    std::lock_guard Lock(FListLock);
    return FDeviceList;
}

void TUSBDevice::SetDeviceType(TDeviceType Value)
{
    FDeviceType = Value;
    {
        std::lock_guard Lock(FListLock);
        FInterfaceGuid = InterfaceGuidOfDeviceType(static_cast<int>(Value));
    }
    UpdateDeviceList();
}

// Runs on the owning thread and, during the presence check, on the polling
// thread. The list lock is held for the whole rebuild (the driver never calls
// back into the device), so a rebuild that started earlier cannot put an
// older list over a newer one. Present tells whether DeviceName is listed.
bool TUSBDevice::RebuildDeviceList(bool& Present)
{
    std::lock_guard Lock(FListLock);
    const int Result = GetUSBDeviceList(FInterfaceGuid, FDeviceList);
    Present = FDeviceList.contains(QString::fromLatin1(FDeviceName), Qt::CaseInsensitive);
    return Result == 0;
}

bool TUSBDevice::UpdateDeviceList()
{
    bool Present = false;
    return RebuildDeviceList(Present);
}

void TUSBDevice::SetDeviceName(const QByteArray& Value)
{
    {
        std::lock_guard Lock(FListLock);
        FDeviceName = Value;
    }
    // A descriptor set without an interface cannot give pipes either.
    if (!GetDeviceInfo() || FInfo.Interfaces[1] == TUSBDeviceInfo::Empty) {
        platform::ShowMessage(QStringLiteral("Device Info not found!"));
        return;
    }
    if (FDescriptors[static_cast<std::size_t>(FInfo.Interfaces[1] + InterfaceNumEndpoints)] <= MaxPipes - 1)
        CreatePipes();
    else
        platform::ShowMessage(QStringLiteral("Error too many pipes!"));
}

bool TUSBDevice::GetDeviceInfo()
{
    return GetUSBDeviceInfo(DeviceName(), FDescriptors, FInfo);
}

// --- pipes ------------------------------------------------------------------------

TUSBPipe* TUSBDevice::Pipes(int Index) const
{
    if (Index < 0 || Index >= std::min(PipeCount(), MaxPipes))
        return nullptr;
    return FPipes[static_cast<std::size_t>(Index)].load(std::memory_order_acquire);
}

int TUSBDevice::ReceiveSizeFor(const TUSBPipe* Pipe) const
{
    return FReceiveSize != 0 ? FReceiveSize : Pipe->MaxPacketSize();
}

void TUSBDevice::CreatePipes()
{
    // Pipes are replaced only while no round runs: a connected device is
    // disconnected first.
    if (IsConnected())
        Disconnect();
    if (!WaitForRoundEnd())
        return;
    ClosePipes();
    FreePipes();

    const QByteArray Name = DeviceName();
    const int Count = FDescriptors[static_cast<std::size_t>(FInfo.Interfaces[1] + InterfaceNumEndpoints)];
    for (int i = 0; i < Count && i < MaxPipes; ++i) {
        auto* Pipe = new TUSBPipe(this);
        Pipe->SetDeviceName(Name);
        // An endpoint the walk did not reach (a truncated set) stays all zero.
        UsbEndpointDescriptor Endpoint{};
        const int At = FInfo.Endpoints[static_cast<std::size_t>(i)];
        if (At != TUSBDeviceInfo::Empty
            && At + static_cast<int>(Endpoint.size()) <= static_cast<int>(FDescriptors.size()))
            std::copy_n(FDescriptors.begin() + At, Endpoint.size(), Endpoint.begin());
        Pipe->SetEndpointDescriptor(Endpoint);
        Pipe->SetPipeNumber(i);
        Pipe->SetReceiveSize(ReceiveSizeFor(Pipe));
        // The pipe raises these on the polling thread; the handlers carry them
        // over to the owning thread themselves.
        connect(Pipe, &TUSBPipe::OnData, this, &TUSBDevice::PipeDataHandler, Qt::DirectConnection);
        connect(Pipe, &TUSBPipe::OnError, this, &TUSBDevice::PipeErrorHandler, Qt::DirectConnection);
        connect(Pipe, &TUSBPipe::OnOpenError, this, &TUSBDevice::PipeOpenErrorHandler, Qt::DirectConnection);
        Pipe->SetQueuedHandler([this] { Nudge(); });
        FPipes[static_cast<std::size_t>(i)].store(Pipe, std::memory_order_release);
        FPipeCount.store(i + 1, std::memory_order_release);
    }
}

// Either thread: the polling thread when it completes a disconnect, the GUI
// thread when it replaces the pipes or the device is destroyed.
void TUSBDevice::ClosePipes()
{
    const int Count = std::min(PipeCount(), MaxPipes);
    if (Count <= 0)
        return;
    FIsConnected.store(false);
    for (int i = 0; i < Count; ++i) {
        if (TUSBPipe* Pipe = FPipes[static_cast<std::size_t>(i)].load(std::memory_order_acquire))
            Pipe->Close();
    }
    Nudge();
}

// owning thread. The pipes leave their slots at once; they are deleted as soon as
// no round can still hold them (a round that a handler on the owning thread
// interrupted, see WaitForRoundEnd).
void TUSBDevice::FreePipes()
{
    FPipeCount.store(0, std::memory_order_release);
    for (auto& Slot : FPipes) {
        if (TUSBPipe* Pipe = Slot.exchange(nullptr, std::memory_order_acq_rel))
            FRetiredPipes.push_back(Pipe);
    }
    PurgeRetiredPipes();
}

void TUSBDevice::PurgeRetiredPipes()
{
    if (FRetiredPipes.empty() || FInRound.load())
        return;
    // A pipe whose SendData or OpenAction is still running further down the
    // owning thread's stack stays until a later purge (or the device's end).
    std::vector<TUSBPipe*> Busy;
    for (TUSBPipe* Pipe : FRetiredPipes) {
        if (Pipe->InGuiCall())
            Busy.push_back(Pipe);
        else
            delete Pipe;
    }
    FRetiredPipes.swap(Busy);
}

// owning thread: waits, serving events, until a round that is still running on a
// disconnected device has ended (the polling thread closing the pipes of a
// disconnect). No new round starts while the device is not connected. Inside
// a blocking hand-over the round cannot end before the handler returns, so
// there it does not wait.
bool TUSBDevice::WaitForRoundEnd()
{
    const QPointer<TUSBDevice> Self(this);
    while (FInRound.load() && !FIsConnected.load() && FHandOverDepth == 0) {
        platform::WaitForEvents(1);
        if (Self.isNull())
            return false;
    }
    return true;
}

// --- connect and disconnect -----------------------------------------------------

bool TUSBDevice::Connect()
{
    if (IsConnected()) {
        platform::ShowMessage(QStringLiteral("USBDevice already Connected!"));
        return true;
    }
    if (PipeCount() == 0) {
        platform::ShowMessage(QStringLiteral("Device has no pipes!"));
        return false;
    }
    // The handlers that run inside this call (the waits, an open error) may
    // destroy the device: it is not touched again once they have.
    const QPointer<TUSBDevice> Self(this);
    if (!WaitForRoundEnd())
        return false;
    PurgeRetiredPipes();
    // A request left over from a disconnect that the polling thread completed
    // meanwhile would end the next connection at once.
    FDisconnecting.store(false);
    FHalted.store(true);
    // A new connection starts clean: what an earlier one left in the output
    // slots (the rest of an upload cut short by an unplug) must not reach the
    // dock, nor its unread input the application.
    for (int i = 0; i < PipeCount(); ++i) {
        if (TUSBPipe* Pipe = Pipes(i))
            Pipe->ResetBuffers();
    }

    int Failed = 0;
    for (int i = 0; i < PipeCount(); ++i) {
        TUSBPipe* Pipe = Pipes(i);
        if (Pipe != nullptr && !Pipe->Open())
            ++Failed;
        if (Self.isNull())
            return false;
    }
    if (Failed == 0) {
        platform::ProcessMessages();
        if (Self.isNull())
            return false;
        platform::Sleep(platform::Paced(ConnectSettleMs));
        FIsConnected.store(true);
    }
    return IsConnected();
}

// The GUI-side wait serves events for at most DisconnectWaitPasses passes, each
// waiting up to 1 ms for the next event rather than spinning; it ends as soon
// as the polling thread has started closing the pipes (IsConnected false).
// Called inside a blocking hand-over, it returns at once: the polling thread is
// waiting for that very handler and completes the request after it.
void TUSBDevice::Disconnect()
{
    if (!IsConnected())
        return;
    const bool Requested = Disconnecting();
    if (!Requested) {
        // Disconnecting before Halted: a halted device's first round then sees the request.
        FDisconnecting.store(true);
        FHalted.store(false);
        Nudge();
    }
    // A request the polling thread made itself (it found the device gone) is
    // waited for as well: the thread may be handing the removal over to this
    // thread, and only completes the close once that has been served.
    if (!OnGuiThread() || FHandOverDepth > 0)
        return;
    // A handler run by the wait may destroy the device.
    const QPointer<TUSBDevice> Self(this);
    for (int Pass = 0; Pass < DisconnectWaitPasses && Disconnecting() && IsConnected(); ++Pass) {
        platform::WaitForEvents(1);
        if (Self.isNull())
            return;
    }
}

void TUSBDevice::SetHalted(bool Value)
{
    FHalted.store(Value);
    Nudge();
}

void TUSBDevice::Nudge()
{
    {
        std::lock_guard Lock(FWakeLock);
        FWake.store(true);
    }
    FWakeChanged.notify_all();
    kv5usb::CurrentUsbDriver().WakeInputWaits();
}

void TUSBDevice::WaitWhileIdle(int Ms)
{
    std::unique_lock Lock(FWakeLock);
    FWakeChanged.wait_for(Lock, std::chrono::milliseconds(Ms), [this] { return FWake.load(); });
    FWake.store(false);
}

// --- receive size -------------------------------------------------------------------

TPacketSize TUSBDevice::ReceiveBufferSize() const
{
    for (int Row = szAuto; Row <= sz1024; ++Row) {
        if (PacketSizeBytes[Row] == FReceiveSize)
            return static_cast<TPacketSize>(Row);
    }
    return szAuto;
}

void TUSBDevice::SetReceiveBufferSize(TPacketSize Value)
{
    const int Row = static_cast<int>(Value);
    if (Row < szAuto || Row > sz1024)
        return;
    FReceiveSize = PacketSizeBytes[Row];
    for (int i = 0; i < PipeCount(); ++i) {
        if (TUSBPipe* Pipe = Pipes(i))
            Pipe->SetReceiveSize(ReceiveSizeFor(Pipe));
    }
}

// --- polling thread -------------------------------------------------------------------

bool TUSBDevice::ThreadCall(bool& Moved)
{
    Moved = false;
    auto Requested = [this] {
        if (!Disconnecting())
            return false;
        platform::Trace(QStringLiteral("TUSBDevice.ThreadCall ***DISCONNECTING!***"));
        return true;
    };
    for (int i = 0; i < std::min(PipeCount(), MaxPipes); ++i) {
        if (Requested())
            return true;
        // The pipes were closed or replaced under this round (by a handler on
        // the owning thread while the round waited in a hand-over).
        if (!IsConnected())
            return false;
        if (TUSBPipe* Pipe = FPipes[static_cast<std::size_t>(i)].load(std::memory_order_acquire))
            Moved = Pipe->Pump() || Moved;
    }
    return Requested();
}

void TUSBDevice::PipeDataHandler(QObject* /*Sender*/, int Pipe, int Count)
{
    FDataSlot.store(PackSlot(Pipe, Count));
    if (UseWindowsMsgs())
        PostPipeData(Pipe);
    else
        Synchronize(&TUSBDevice::DoPipeData);
}

// One notification is outstanding at a time: while the owning thread has not
// handled it, later announcements only update the slot. The bytes are not
// lost: a pipe announces what it holds again at every poll until it is taken.
void TUSBDevice::PostPipeData(int Pipe)
{
    if (Pipe >= 0 && Pipe < MaxPipes)
        FAnnouncedPipes.fetch_or(1U << Pipe);
    if (!FPipeDataPosted.exchange(true))
        PostToGui(PipeDataEvent);
}

// The event object is made here and read and freed on the owning thread; the
// counter carries the ordering between the two threads (the queue of posted
// events does that too, but inside Qt, where the thread sanitizer cannot see it).
void TUSBDevice::PostToGui(QEvent::Type Type)
{
    auto* Event = new QEvent(Type);
    FEventsPosted.fetch_add(1, std::memory_order_release);
    QCoreApplication::postEvent(this, Event);
}

// Whichever thread the pipe reported on: the polling thread for transfers,
// the owning thread for SendData on a closed pipe.
void TUSBDevice::PipeErrorHandler(QObject* /*Sender*/, int Pipe, int Error)
{
    bool Present = false;
    if (!RebuildDeviceList(Present)) {
        FErrorSlot.store(PackSlot(Pipe, Error));
        Synchronize(&TUSBDevice::DoPipeError);
        return;
    }
    if (Present)
        return;
    Disconnect();
    Synchronize(&TUSBDevice::DoDeviceRemoved);
}

// owning thread: pipes are opened by Connect.
void TUSBDevice::PipeOpenErrorHandler(QObject* /*Sender*/, int Pipe, int Error, const QByteArray& PipePath)
{
    FErrorSlot.store(PackSlot(Pipe, Error));
    FSlotPipePath = PipePath;
    Synchronize(&TUSBDevice::DoOpenPipeError);
}

// --- hand-over to the owning thread ------------------------------------------------------

void TUSBDevice::Synchronize(GuiMethod Method)
{
    if (OnGuiThread()) {
        (this->*Method)();
        return;
    }
    std::unique_lock Lock(FSyncLock);
    if (FDestroying)
        return;
    FSyncMethod = Method;
    FSyncState = HandOverState::Pending;
    Lock.unlock();
    PostToGui(HandOverEvent);
    Lock.lock();
    FSyncDone.wait(Lock, [this] { return FSyncState == HandOverState::Done || FDestroying; });
    FSyncMethod = nullptr;
    FSyncState = HandOverState::Idle;
}

void TUSBDevice::ServeHandOver()
{
    GuiMethod Method = nullptr;
    {
        std::lock_guard Lock(FSyncLock);
        if (FSyncState != HandOverState::Pending || FDestroying)
            return;
        Method = FSyncMethod;
        FSyncState = HandOverState::Running;
    }
    ++FHandOverDepth;
    std::exception_ptr Error;
    const QPointer<TUSBDevice> Self(this);
    try {
        (this->*Method)();
    } catch (...) {
        Error = std::current_exception();
    }
    if (Self.isNull()) {
        // The handler destroyed the device, which released the polling thread.
        if (Error)
            ReportException(Error);
        return;
    }
    --FHandOverDepth;
    {
        std::lock_guard Lock(FSyncLock);
        FSyncState = HandOverState::Done;
    }
    FSyncDone.notify_all();
    // Reported once the polling thread has been released.
    if (Error)
        ReportException(Error);
}

void TUSBDevice::AbandonHandOvers()
{
    {
        std::lock_guard Lock(FSyncLock);
        FDestroying = true;
    }
    FSyncDone.notify_all();
}

bool TUSBDevice::event(QEvent* Event)
{
    FEventsPosted.load(std::memory_order_acquire);  // see PostToGui
    if (Event->type() == PipeDataEvent) {
        // Cleared first, so that data announced while the handlers run is
        // notified again.
        FPipeDataPosted.store(false);
        // Every pipe announced since the last notification gets its event,
        // with the count it holds now: an announcement that only updated the
        // slot (another pipe's notification still pending) is not lost, also
        // when the polling thread does not poll again soon (idle, or the
        // device disconnected).
        const unsigned Announced = FAnnouncedPipes.exchange(0);
        const QPointer<TUSBDevice> Self(this);
        for (int Pipe = 0; Pipe < MaxPipes && !Self.isNull(); ++Pipe) {
            if ((Announced & (1U << Pipe)) == 0)
                continue;
            // Bytes an earlier handler has taken already are not announced again.
            const TUSBPipe* Source = Pipes(Pipe);
            const int Count = Source != nullptr ? Source->InputBufferCount() : 0;
            if (Count <= 0)
                continue;
            FDataSlot.store(PackSlot(Pipe, Count));
            try {
                DoPipeData();
            } catch (...) {
                ReportException(std::current_exception());
            }
        }
        return true;
    }
    if (Event->type() == HandOverEvent) {
        ServeHandOver();
        return true;
    }
    return QObject::event(Event);
}

void TUSBDevice::DoPipeData()
{
    const std::uint64_t Slot = FDataSlot.load();
    emit DebugOnPipeData(this, SlotPipe(Slot), SlotValue(Slot));
    emit OnPipeData(this, SlotPipe(Slot), SlotValue(Slot));
}

void TUSBDevice::DoPipeError()
{
    const std::uint64_t Slot = FErrorSlot.load();
    emit OnPipeError(this, SlotPipe(Slot), SlotValue(Slot));
}

void TUSBDevice::DoOpenPipeError()
{
    const std::uint64_t Slot = FErrorSlot.load();
    emit OnOpenPipeError(this, SlotPipe(Slot), SlotValue(Slot), FSlotPipePath);
}

void TUSBDevice::DoDeviceRemoved()
{
    emit OnDeviceRemoved(this);
}
