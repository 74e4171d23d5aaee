#include "testing/VirtualUsbBus.h"

#include "usb/DockDescriptors.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kv5usb {

namespace {

// Byte arrays cross into and out of the bus as deep copies. Qt shares their
// data between copies with a reference count that ThreadSanitizer cannot see
// inside the Qt library, so sharing data between the bus's mutex-guarded state
// and a caller's thread would look like a race.
QByteArray Detached(const QByteArray& Bytes)
{
    return QByteArray(Bytes.constData(), Bytes.size());
}

struct PipeState {
    bool In = false;
    QByteArray Queue;  // IN: bytes the device queued and the host has not read
    // IN: where the transfers queued with DeviceSendTransfer end, as offsets
    // into Queue; an end at 0 still to be read is a zero-length packet.
    std::deque<qsizetype> Ends;
    QByteArray Written;     // OUT: everything the host wrote
    bool Stalled = false;   // OUT: the device takes no write (SetPipeStalled)
    int StalledWrites = 0;  // OUT: writes that failed because of it
};

// The pipes of a descriptor set, as the dock driver numbers them.
std::vector<PipeState> PipesOf(const QByteArray& Descriptors)
{
    std::vector<PipeState> Pipes;
    for (const PipeEndpoint& Endpoint : PipeEndpointsOf(Descriptors)) {
        PipeState Pipe;
        Pipe.In = Endpoint.In;
        Pipes.push_back(std::move(Pipe));
    }
    return Pipes;
}

}  // namespace

struct VirtualUsbBus::State {
    struct Device {
        QUuid Guid;
        QByteArray Path;
        QByteArray Descriptors;
        bool Plugged = true;
        bool Leaving = false;  // unplugged once the host has read what is queued
        Faults F;
        int GoodReads = 0;  // successful reads of F.ReadFailsOnPipe since SetFaults
        OutHandler Handler;
        std::vector<PipeState> Pipes;

        PipeState* Pipe(int Number)
        {
            return Number >= 0 && Number < static_cast<int>(Pipes.size()) ? &Pipes[static_cast<std::size_t>(Number)]
                                                                          : nullptr;
        }

        bool InputQueued() const
        {
            return std::any_of(Pipes.begin(), Pipes.end(),
                               [](const PipeState& P) { return P.In && (!P.Queue.isEmpty() || !P.Ends.empty()); });
        }
    };

    struct OpenFile {
        std::shared_ptr<Device> Dev;
        int Pipe = -1;
    };

    std::mutex Mutex;
    // Signalled (with Mutex) whenever an input wait may be over.
    std::condition_variable InputChanged;
    // Signalled (with Mutex) whenever a write waiting on a stalled pipe may be over.
    std::condition_variable StallChanged;
    int StalledWriteWaitMs = 5;
    std::map<QByteArray, std::shared_ptr<Device>> Devices;  // the device last plugged at each path
    std::vector<QByteArray> Order;                          // plugged paths, in plug order
    std::map<Handle, OpenFile> Files;
    Handle NextHandle = 0x100;

    // With Mutex held.
    Device* Find(const QByteArray& Path)
    {
        const auto It = Devices.find(Path);
        return It != Devices.end() ? It->second.get() : nullptr;
    }

    Device* FindPlugged(const QByteArray& Path)
    {
        Device* Dev = Find(Path);
        return Dev != nullptr && Dev->Plugged ? Dev : nullptr;
    }

    // Takes the device off the bus: no longer listed, its handles fail. Returns
    // its handler, to be released once the lock is given up.
    OutHandler TakeOff(Device& Dev)
    {
        Dev.Plugged = false;
        Dev.Leaving = false;
        Order.erase(std::remove(Order.begin(), Order.end(), Dev.Path), Order.end());
        OutHandler Dropped = std::move(Dev.Handler);
        Dev.Handler = nullptr;
        InputChanged.notify_all();
        StallChanged.notify_all();
        return Dropped;
    }

    // The open file behind File, with the last error set when there is none or
    // when its device has been unplugged.
    OpenFile* Open(Handle File)
    {
        const auto It = Files.find(File);
        if (It == Files.end()) {
            SetLastUsbError(USB_ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (!It->second.Dev->Plugged) {
            SetLastUsbError(USB_ERROR_DEVICE_NOT_CONNECTED);
            return nullptr;
        }
        return &It->second;
    }

    // The open pipe behind File when it carries data the wanted way (In: device
    // to host), or nullptr with the last error set. Called under the lock.
    OpenFile* TransferPipe(Handle File, bool In, bool HaveBuffer)
    {
        OpenFile* Found = Open(File);
        if (Found == nullptr)
            return nullptr;
        if (Found->Dev->Pipe(Found->Pipe)->In != In || !HaveBuffer) {
            SetLastUsbError(USB_ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return Found;
    }

    Handle NewFile(const std::shared_ptr<Device>& Dev, int Pipe)
    {
        const Handle File = NextHandle++;
        Files.emplace(File, OpenFile{Dev, Pipe});
        return File;
    }
};

VirtualUsbBus::VirtualUsbBus()
    : FState(std::make_unique<State>())
{ }

VirtualUsbBus::~VirtualUsbBus() = default;

QByteArray VirtualUsbBus::DefaultDescriptors(std::uint16_t MaxPacket)
{
    return Kv5DockDescriptorSet(MaxPacket);
}

bool VirtualUsbBus::Plug(const QUuid& Guid, const QByteArray& Path, const QByteArray& Descriptors)
{
    OutHandler Dropped;  // released after the lock
    std::lock_guard Lock(FState->Mutex);
    if (State::Device* Old = FState->FindPlugged(Path)) {
        // A device on its way out is gone once another takes its place.
        if (!Old->Leaving)
            return false;
        Dropped = FState->TakeOff(*Old);
    }
    auto Dev = std::make_shared<State::Device>();
    Dev->Guid = Guid;
    Dev->Path = Detached(Path);
    Dev->Descriptors = Detached(Descriptors);
    Dev->Pipes = PipesOf(Dev->Descriptors);
    const QByteArray Key = Dev->Path;
    FState->Order.push_back(Key);
    FState->Devices[Key] = std::move(Dev);
    return true;
}

void VirtualUsbBus::Unplug(const QByteArray& Path)
{
    OutHandler Dropped;  // released after the lock, in case it holds something that calls back
    std::lock_guard Lock(FState->Mutex);
    if (State::Device* Dev = FState->FindPlugged(Path))
        Dropped = FState->TakeOff(*Dev);
}

void VirtualUsbBus::UnplugOnceRead(const QByteArray& Path)
{
    OutHandler Dropped;
    std::lock_guard Lock(FState->Mutex);
    State::Device* Dev = FState->FindPlugged(Path);
    if (Dev == nullptr)
        return;
    if (Dev->InputQueued())
        Dev->Leaving = true;
    else
        Dropped = FState->TakeOff(*Dev);
}

void VirtualUsbBus::SetPipeStalled(const QByteArray& Path, int Pipe, bool Stalled)
{
    std::lock_guard Lock(FState->Mutex);
    State::Device* Dev = FState->Find(Path);
    PipeState* P = Dev != nullptr ? Dev->Pipe(Pipe) : nullptr;
    if (P == nullptr || P->In)
        return;
    P->Stalled = Stalled;
    FState->StallChanged.notify_all();
}

bool VirtualUsbBus::IsPipeStalled(const QByteArray& Path, int Pipe) const
{
    std::lock_guard Lock(FState->Mutex);
    State::Device* Dev = FState->Find(Path);
    PipeState* P = Dev != nullptr ? Dev->Pipe(Pipe) : nullptr;
    return P != nullptr && P->Stalled;
}

void VirtualUsbBus::SetStalledWriteWait(int Ms)
{
    std::lock_guard Lock(FState->Mutex);
    FState->StalledWriteWaitMs = std::max(Ms, 0);
}

int VirtualUsbBus::StalledWrites(const QByteArray& Path, int Pipe) const
{
    std::lock_guard Lock(FState->Mutex);
    State::Device* Dev = FState->Find(Path);
    PipeState* P = Dev != nullptr ? Dev->Pipe(Pipe) : nullptr;
    return P != nullptr ? P->StalledWrites : 0;
}

bool VirtualUsbBus::IsPlugged(const QByteArray& Path) const
{
    std::lock_guard Lock(FState->Mutex);
    return FState->FindPlugged(Path) != nullptr;
}

void VirtualUsbBus::SetFaults(const QByteArray& Path, const Faults& F)
{
    std::lock_guard Lock(FState->Mutex);
    if (State::Device* Dev = FState->Find(Path)) {
        Dev->F = F;
        Dev->GoodReads = 0;
    }
}

void VirtualUsbBus::SetOutHandler(const QByteArray& Path, OutHandler Handler)
{
    OutHandler Old;
    {
        std::lock_guard Lock(FState->Mutex);
        State::Device* Dev = FState->Find(Path);
        if (Dev == nullptr)
            return;
        Old = std::exchange(Dev->Handler, std::move(Handler));
    }
}

void VirtualUsbBus::DeviceSend(const QByteArray& Path, int Pipe, const QByteArray& Bytes)
{
    Queue(Path, Pipe, Bytes, false);
}

void VirtualUsbBus::DeviceSendTransfer(const QByteArray& Path, int Pipe, const QByteArray& Bytes)
{
    Queue(Path, Pipe, Bytes, true);
}

void VirtualUsbBus::Queue(const QByteArray& Path, int Pipe, const QByteArray& Bytes, bool KeepEnd)
{
    std::lock_guard Lock(FState->Mutex);
    State::Device* Dev = FState->Find(Path);
    if (Dev == nullptr)
        return;
    PipeState* P = Dev->Pipe(Pipe);
    if (P != nullptr && P->In) {
        P->Queue.append(Bytes.constData(), Bytes.size());
        if (KeepEnd)
            P->Ends.push_back(P->Queue.size());
        FState->InputChanged.notify_all();
    }
}

qsizetype VirtualUsbBus::Pending(const QByteArray& Path, int Pipe) const
{
    std::lock_guard Lock(FState->Mutex);
    State::Device* Dev = FState->Find(Path);
    PipeState* P = Dev != nullptr ? Dev->Pipe(Pipe) : nullptr;
    return P != nullptr ? P->Queue.size() : 0;
}

QByteArray VirtualUsbBus::Written(const QByteArray& Path, int Pipe) const
{
    std::lock_guard Lock(FState->Mutex);
    State::Device* Dev = FState->Find(Path);
    PipeState* P = Dev != nullptr ? Dev->Pipe(Pipe) : nullptr;
    return P != nullptr ? Detached(P->Written) : QByteArray();
}

int VirtualUsbBus::OpenPipeCount(const QByteArray& Path) const
{
    std::lock_guard Lock(FState->Mutex);
    State::Device* Dev = FState->Find(Path);
    if (Dev == nullptr)
        return 0;
    return static_cast<int>(std::count_if(FState->Files.begin(), FState->Files.end(), [Dev](const auto& Entry) {
        return Entry.second.Dev.get() == Dev && Entry.second.Pipe >= 0;
    }));
}

// --- listing and device information -----------------------------------------

bool VirtualUsbBus::ListInterfaces(const QUuid& Guid, QList<QByteArray>& Paths)
{
    Paths.clear();
    std::lock_guard Lock(FState->Mutex);
    for (const QByteArray& Path : FState->Order) {
        const State::Device* Dev = FState->Find(Path);
        if (Dev->F.EnumerationFails) {
            Paths.clear();
            SetLastUsbError(USB_ERROR_GEN_FAILURE);
            return false;
        }
        if (Dev->Guid == Guid && !Dev->F.DetailUnreadable)
            Paths.append(Detached(Path));
    }
    return true;
}

UsbDriver::InfoResult VirtualUsbBus::ReadDescriptorSet(const QByteArray& DevicePath, std::uint32_t Code,
                                                       std::uint8_t* Buffer, std::uint32_t Size,
                                                       std::uint32_t& Returned)
{
    Returned = 0;
    std::lock_guard Lock(FState->Mutex);
    const State::Device* Dev = FState->FindPlugged(DevicePath);
    if (Dev == nullptr) {
        SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
        return InfoResult::OpenFailed;
    }
    if (Dev->F.DeviceOpenFails) {
        SetLastUsbError(USB_ERROR_ACCESS_DENIED);
        return InfoResult::OpenFailed;
    }
    if (!CheckDescriptorRequest(Code, Buffer, Size))
        return InfoResult::RequestFailed;
    if (Dev->F.IoControlFails) {
        SetLastUsbError(USB_ERROR_GEN_FAILURE);
        return InfoResult::RequestFailed;
    }
    const QByteArray& Set = Dev->Descriptors;
    Returned = CopyDescriptorSet(Set, Buffer, Size);
    return InfoResult::Read;
}

// --- pipes -------------------------------------------------------------------

UsbDriver::Handle VirtualUsbBus::OpenPipe(const QByteArray& Path)
{
    std::lock_guard Lock(FState->Mutex);
    QByteArray DevicePath;
    const int Pipe = kv5usb::ParsePipePath(Path, DevicePath);
    if (Pipe >= 0) {
        auto It = FState->Devices.find(DevicePath);
        if (It != FState->Devices.end() && It->second->Plugged && It->second->Pipe(Pipe) != nullptr) {
            if (It->second->F.PipeOpenFails == Pipe) {
                SetLastUsbError(USB_ERROR_ACCESS_DENIED);
                return InvalidHandle;
            }
            return FState->NewFile(It->second, Pipe);
        }
    }
    SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
    return InvalidHandle;
}

bool VirtualUsbBus::ReadPipe(Handle File, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read)
{
    Read = 0;
    OutHandler Dropped;  // released after the lock
    std::lock_guard Lock(FState->Mutex);
    State::OpenFile* Open = FState->TransferPipe(File, true, Data != nullptr || Length == 0);
    if (Open == nullptr)
        return false;
    State::Device& Dev = *Open->Dev;
    PipeState& Pipe = *Dev.Pipe(Open->Pipe);
    if (Dev.Leaving && !Dev.InputQueued()) {
        // The host has everything the device sent before it went.
        Dropped = FState->TakeOff(Dev);
        return true;
    }
    if (Dev.F.ReadFailsOnPipe == Open->Pipe) {
        if (Dev.GoodReads >= Dev.F.ReadFailsAfter) {
            SetLastUsbError(Dev.F.ReadError);
            return false;
        }
        ++Dev.GoodReads;
    }
    const qsizetype Limit = Pipe.Ends.empty() ? Pipe.Queue.size() : Pipe.Ends.front();
    if (Limit == 0 && !Pipe.Ends.empty()) {
        Pipe.Ends.pop_front();  // the zero-length packet that ends a transfer of whole packets
        return true;
    }
    const auto Count = static_cast<std::uint32_t>(std::min<qsizetype>(Length, Limit));
    if (Count > 0) {
        std::memcpy(Data, Pipe.Queue.constData(), Count);
        Pipe.Queue.remove(0, Count);
        for (qsizetype& End : Pipe.Ends)
            End -= Count;
    }
    // A short read ends the transfer it finished.
    if (!Pipe.Ends.empty() && Pipe.Ends.front() == 0 && Count < Length)
        Pipe.Ends.pop_front();
    Read = Count;
    return true;
}

bool VirtualUsbBus::WritePipe(Handle File, const std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Written)
{
    Written = 0;
    OutHandler Handler;
    QByteArray Bytes;
    int PipeNumber = -1;
    {
        std::unique_lock Lock(FState->Mutex);
        State::OpenFile* Open = FState->TransferPipe(File, false, Data != nullptr || Length == 0);
        if (Open == nullptr)
            return false;
        // Held on to: the handle may be closed while the write waits.
        const std::shared_ptr<State::Device> Held = Open->Dev;
        State::Device& Dev = *Held;
        PipeNumber = Open->Pipe;
        PipeState& Pipe = *Dev.Pipe(PipeNumber);
        if (Pipe.Stalled) {
            const auto Wait = std::chrono::milliseconds(FState->StalledWriteWaitMs);
            FState->StallChanged.wait_for(Lock, Wait, [&] { return !Pipe.Stalled || !Dev.Plugged; });
            if (!Dev.Plugged) {
                SetLastUsbError(USB_ERROR_DEVICE_NOT_CONNECTED);
                return false;
            }
            if (Pipe.Stalled) {
                ++Pipe.StalledWrites;
                SetLastUsbError(USB_ERROR_SEM_TIMEOUT);
                return false;
            }
        }
        if (Dev.F.WriteFailsOnPipe == PipeNumber) {
            SetLastUsbError(Dev.F.WriteError);
            return false;
        }
        std::uint32_t Count = Length;
        if (Dev.F.ShortWritePipe == PipeNumber)
            Count = std::min(Count, static_cast<std::uint32_t>(std::max(Dev.F.ShortWriteBytes, 0)));
        Written = Count;
        if (Count == 0)
            return true;
        Bytes = QByteArray(reinterpret_cast<const char*>(Data), Count);
        Pipe.Written.append(Bytes.constData(), Bytes.size());
        Handler = Dev.Handler;
    }
    if (Handler)
        Handler(PipeNumber, Bytes);
    return true;
}

bool VirtualUsbBus::ClosePipe(Handle File)
{
    std::shared_ptr<State::Device> Last;  // a device that only this handle kept is released after the lock
    std::lock_guard Lock(FState->Mutex);
    const auto It = FState->Files.find(File);
    if (It == FState->Files.end()) {
        SetLastUsbError(USB_ERROR_INVALID_HANDLE);
        return false;
    }
    Last = std::move(It->second.Dev);
    FState->Files.erase(It);
    FState->InputChanged.notify_all();
    return true;
}

bool VirtualUsbBus::WaitForInput(const Handle* Pipes, std::size_t Count, const std::atomic<bool>& Wake, int TimeoutMs)
{
    std::unique_lock Lock(FState->Mutex);
    auto Ready = [&] {
        if (Wake.load())
            return true;
        for (std::size_t i = 0; i < Count; ++i) {
            const auto It = FState->Files.find(Pipes[i]);
            if (It == FState->Files.end() || !It->second.Dev->Plugged)
                return true;  // a read fails at once
            const PipeState* Pipe = It->second.Dev->Pipe(It->second.Pipe);
            if (Pipe != nullptr && Pipe->In && (!Pipe->Queue.isEmpty() || !Pipe->Ends.empty()))
                return true;
        }
        return false;
    };
    return FState->InputChanged.wait_for(Lock, std::chrono::milliseconds(std::max(TimeoutMs, 0)), Ready);
}

void VirtualUsbBus::WakeInputWaits()
{
    {
        // Taken so that a waiter between its look at Wake and its sleep cannot miss this.
        std::lock_guard Lock(FState->Mutex);
    }
    FState->InputChanged.notify_all();
}

}  // namespace kv5usb
