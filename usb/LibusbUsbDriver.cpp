#include "usb/LibusbUsbDriver.h"

#include "platform/Trace.h"
#include "usb/DockDescriptors.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kv5usb {

namespace {

// The error code that stands for a libusb error.
std::uint32_t ErrorOf(int LibusbError)
{
    switch (LibusbError) {
    case LIBUSB_ERROR_ACCESS:
        return USB_ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_NO_DEVICE:
        return USB_ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_NOT_FOUND:
        return USB_ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_BUSY:
        return USB_ERROR_SHARING_VIOLATION;
    case LIBUSB_ERROR_TIMEOUT:
        return USB_ERROR_SEM_TIMEOUT;
    case LIBUSB_ERROR_INVALID_PARAM:
        return USB_ERROR_INVALID_PARAMETER;
    default:
        return USB_ERROR_GEN_FAILURE;
    }
}

// The configuration descriptor set as the dock driver returns it: the
// configuration descriptor, then every interface (alternate setting 0) with
// its endpoint descriptors; class-specific descriptors are left out.
QByteArray DescriptorSet(const libusb_config_descriptor& Config)
{
    QByteArray Set;
    auto Put = [&Set](std::initializer_list<int> Bytes) {
        for (int Byte : Bytes)
            Set.append(static_cast<char>(Byte & 0xFF));
    };
    Put({9, LIBUSB_DT_CONFIG, 0, 0, Config.bNumInterfaces, Config.bConfigurationValue, Config.iConfiguration,
         Config.bmAttributes, Config.MaxPower});
    for (int i = 0; i < Config.bNumInterfaces; ++i) {
        const libusb_interface& Interface = Config.interface[i];
        if (Interface.num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& Setting = Interface.altsetting[0];
        Put({9, LIBUSB_DT_INTERFACE, Setting.bInterfaceNumber, Setting.bAlternateSetting, Setting.bNumEndpoints,
             Setting.bInterfaceClass, Setting.bInterfaceSubClass, Setting.bInterfaceProtocol, Setting.iInterface});
        for (int e = 0; e < Setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& Endpoint = Setting.endpoint[e];
            Put({7, LIBUSB_DT_ENDPOINT, Endpoint.bEndpointAddress, Endpoint.bmAttributes, Endpoint.wMaxPacketSize,
                 Endpoint.wMaxPacketSize >> 8, Endpoint.bInterval});
        }
    }
    const auto Total = static_cast<int>(Set.size());
    Set[2] = static_cast<char>(Total & 0xFF);
    Set[3] = static_cast<char>((Total >> 8) & 0xFF);
    return Set;
}

// The device's configuration: the active one, else the first.
libusb_config_descriptor* ConfigOf(libusb_device* Dev)
{
    libusb_config_descriptor* Config = nullptr;
    if (libusb_get_active_config_descriptor(Dev, &Config) == LIBUSB_SUCCESS)
        return Config;
    if (libusb_get_config_descriptor(Dev, 0, &Config) == LIBUSB_SUCCESS)
        return Config;
    return nullptr;
}

struct DeviceRef {
    libusb_device* Dev = nullptr;
    DeviceRef() = default;
    explicit DeviceRef(libusb_device* D)
        : Dev(D != nullptr ? libusb_ref_device(D) : nullptr)
    { }
    DeviceRef(const DeviceRef& Other)
        : DeviceRef(Other.Dev)
    { }
    DeviceRef& operator=(const DeviceRef& Other)
    {
        if (this != &Other) {
            Reset();
            Dev = Other.Dev != nullptr ? libusb_ref_device(Other.Dev) : nullptr;
        }
        return *this;
    }
    ~DeviceRef() { Reset(); }
    void Reset()
    {
        if (Dev != nullptr)
            libusb_unref_device(Dev);
        Dev = nullptr;
    }
};

// A device opened for its pipes; shared by the pipe files of one device. The
// last pipe to go releases the interface and closes the device.
struct OpenDevice {
    libusb_device_handle* Handle = nullptr;
    int Interface = 0;

    ~OpenDevice()
    {
        if (Handle != nullptr) {
            libusb_release_interface(Handle, Interface);
            libusb_close(Handle);
        }
    }
};

// Where WaitForInput sleeps: every change a wait may be waiting for (bytes
// in, a transfer failed, a file closed, a wake-up) moves Generation on.
struct Waiters {
    std::mutex M;
    std::condition_variable Changed;
    std::uint64_t Generation = 0;

    void Bump()
    {
        {
            std::lock_guard Lock(M);
            ++Generation;
        }
        Changed.notify_all();
    }
};

// The receiving side of an open IN pipe: one transfer kept pending, the bytes
// it brought in, and what went wrong. Guarded by M; the transfer's callback
// runs on the driver's event thread.
struct InPipe {
    std::mutex M;
    std::condition_variable Done;  // the transfer is no longer pending
    libusb_transfer* Transfer = nullptr;
    std::vector<unsigned char> Buffer;
    std::deque<QByteArray> Queue;  // the packets received, one per transfer, empty ones included
    qsizetype Queued = 0;          // bytes in Queue
    bool Pending = false;
    bool Closing = false;
    bool Gone = false;
    bool Stalled = false;
    std::uint32_t Error = 0;  // a failed transfer's error, reported by the next read
    std::shared_ptr<Waiters> Notify;
    int PacketSize = 64;  // the endpoint's wMaxPacketSize

    // Something for a reader: bytes, a failure to report, or no transfer
    // pending (the next read submits one). With M held.
    bool ReadyLocked() const { return !Queue.empty() || Gone || Error != 0 || !Pending; }

    // Submits the transfer unless it is pending, closing or held off; with M held.
    void SubmitLocked()
    {
        if (Pending || Closing || Gone || Error != 0 || Queued > LibusbUsbDriver::QueueLimit
            || Queue.size() > std::size_t(LibusbUsbDriver::QueueLimit / 16))
            return;
        const int Result = libusb_submit_transfer(Transfer);
        if (Result == LIBUSB_SUCCESS)
            Pending = true;
        else if (Result == LIBUSB_ERROR_NO_DEVICE)
            Gone = true;
        else
            Error = ErrorOf(Result);
    }

    static void LIBUSB_CALL Completed(libusb_transfer* Transfer)
    {
        auto* Pipe = static_cast<InPipe*>(Transfer->user_data);
        std::unique_lock Lock(Pipe->M);
        Pipe->Pending = false;
        switch (Transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
        case LIBUSB_TRANSFER_TIMED_OUT: {
            // The bytes go to the queue in packets. A transfer that ended
            // short (a short or empty packet from the dock) ended the dock's
            // block: when its last packet is a whole one, an empty packet
            // follows it in the queue, so reads show where the block ended.
            // A transfer that filled its buffer, or that the time-out ended
            // in the middle of a block, leaves the block open.
            const int Length = std::max(Transfer->actual_length, 0);
            for (int At = 0; At < Length; At += Pipe->PacketSize) {
                const int Count = std::min(Pipe->PacketSize, Length - At);
                Pipe->Queue.emplace_back(reinterpret_cast<const char*>(Transfer->buffer) + At, Count);
            }
            Pipe->Queued += Length;
            if (Transfer->status == LIBUSB_TRANSFER_COMPLETED && Length < Transfer->length
                && Length % Pipe->PacketSize == 0)
                Pipe->Queue.emplace_back();
            Pipe->SubmitLocked();
            break;
        }
        case LIBUSB_TRANSFER_CANCELLED:
            break;
        case LIBUSB_TRANSFER_NO_DEVICE:
            Pipe->Gone = true;
            break;
        case LIBUSB_TRANSFER_STALL:
            Pipe->Stalled = true;
            Pipe->Error = USB_ERROR_GEN_FAILURE;
            break;
        default:  // error, overflow
            Pipe->Error = USB_ERROR_GEN_FAILURE;
            break;
        }
        const bool Ready = Pipe->ReadyLocked();
        const std::shared_ptr<Waiters> Notify = Pipe->Notify;
        Pipe->Done.notify_all();
        Lock.unlock();
        if (Ready && Notify != nullptr)
            Notify->Bump();
    }
};

struct File {
    DeviceRef Dev;
    std::shared_ptr<OpenDevice> Open;
    unsigned char Endpoint = 0;
    unsigned char Type = LIBUSB_TRANSFER_TYPE_BULK;
    std::shared_ptr<InPipe> In;  // IN pipes only
};

}  // namespace

struct LibusbUsbDriver::State {
    DockIdTable Table;
    libusb_context* Ctx = nullptr;
    QString Unavailable;
    std::thread Events;
    std::atomic<bool> Stop{false};
    std::shared_ptr<Waiters> Waits = std::make_shared<Waiters>();

    std::mutex Mutex;
    std::map<Handle, std::shared_ptr<File>> Files;
    std::map<libusb_device*, std::weak_ptr<OpenDevice>> Opened;
    std::vector<DeviceRef> Gone;  // devices seen gone that libusb may still list
    Handle NextHandle = 0x100;

    // The path of a dock, empty when Dev is not one (per the table).
    QByteArray PathOf(libusb_device* Dev) const
    {
        libusb_device_descriptor Desc{};
        if (libusb_get_device_descriptor(Dev, &Desc) != LIBUSB_SUCCESS)
            return {};
        const QUuid Guid = Table.InterfaceGuidOf(Desc.idVendor, Desc.idProduct);
        if (Guid.isNull())
            return {};
        std::uint8_t Ports[8] = {};
        const int PortCount = libusb_get_port_numbers(Dev, Ports, sizeof Ports);
        QByteArray Port = QByteArray::number(libusb_get_bus_number(Dev)) + '-';
        if (PortCount <= 0) {
            Port += '0';
        } else {
            for (int i = 0; i < PortCount; ++i)
                Port += (i > 0 ? "." : "") + QByteArray::number(Ports[i]);
        }
        return QByteArray("\\\\?\\usb#vid_") + QByteArray::number(Desc.idVendor, 16).rightJustified(4, '0') + "&pid_"
            + QByteArray::number(Desc.idProduct, 16).rightJustified(4, '0') + '#' + Port + '#'
            + Guid.toByteArray(QUuid::WithBraces).toLower();
    }

    // With Mutex held.
    bool IsGone(libusb_device* Dev) const
    {
        return std::any_of(Gone.begin(), Gone.end(), [Dev](const DeviceRef& G) { return G.Dev == Dev; });
    }

    void MarkGone(libusb_device* Dev)
    {
        std::lock_guard Lock(Mutex);
        if (!IsGone(Dev))
            Gone.emplace_back(Dev);
    }

    // The present docks with their paths; with Mutex held. Devices that libusb
    // no longer lists leave the gone list.
    std::vector<std::pair<DeviceRef, QByteArray>> PresentDocks(bool& Ok)
    {
        std::vector<std::pair<DeviceRef, QByteArray>> Docks;
        libusb_device** List = nullptr;
        const ssize_t Count = libusb_get_device_list(Ctx, &List);
        Ok = Count >= 0;
        if (!Ok)
            return Docks;
        std::vector<libusb_device*> Listed(List, List + Count);
        std::erase_if(Gone, [&Listed](const DeviceRef& G) {
            return std::find(Listed.begin(), Listed.end(), G.Dev) == Listed.end();
        });
        for (libusb_device* Dev : Listed) {
            if (IsGone(Dev))
                continue;
            QByteArray Path = PathOf(Dev);
            if (!Path.isEmpty())
                Docks.emplace_back(DeviceRef(Dev), std::move(Path));
        }
        libusb_free_device_list(List, 1);
        return Docks;
    }

    // The present dock at Path (compared without regard to case); with Mutex held.
    DeviceRef Find(const QByteArray& Path)
    {
        bool Ok = false;
        for (auto& [Dev, DockPath] : PresentDocks(Ok)) {
            if (DockPath.compare(Path, Qt::CaseInsensitive) == 0)
                return Dev;
        }
        return DeviceRef();
    }

    std::shared_ptr<File> FindFile(Handle H)
    {
        std::lock_guard Lock(Mutex);
        const auto It = Files.find(H);
        if (It == Files.end())
            return nullptr;
        return It->second;
    }

    // The pipe file behind H for a read (In) or a write, or nullptr with the
    // last error set: an unknown handle, the device file, a pipe of the other
    // direction, or no buffer for a non-empty transfer.
    std::shared_ptr<File> FindPipeFile(Handle H, bool In, const void* Data, std::uint32_t Length)
    {
        std::shared_ptr<File> Found = FindFile(H);
        if (Found == nullptr) {
            SetLastUsbError(USB_ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if ((Found->In != nullptr) != In || (Data == nullptr && Length > 0)) {
            SetLastUsbError(USB_ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return Found;
    }

    // Opens Dev for its pipes, or shares it with the pipes already open; with
    // Mutex held. Sets the last error on failure.
    std::shared_ptr<OpenDevice> OpenForPipes(libusb_device* Dev, int Interface, const QByteArray& Path)
    {
        if (auto It = Opened.find(Dev); It != Opened.end()) {
            if (auto Shared = It->second.lock())
                return Shared;
        }
        auto Opening = std::make_shared<OpenDevice>();
        Opening->Interface = Interface;
        int Result = libusb_open(Dev, &Opening->Handle);
        if (Result != LIBUSB_SUCCESS) {
            Opening->Handle = nullptr;
            if (Result == LIBUSB_ERROR_ACCESS)
                platform::Trace(
                    QStringLiteral("LibusbUsbDriver - no permission to open ") + QString::fromLatin1(Path)
                    + QStringLiteral(": install the udev rule for the dock's ids (see README, \"Real USB docks\")"));
            SetLastUsbError(ErrorOf(Result));
            return nullptr;
        }
        // A kernel driver that holds the interface is detached while we hold
        // it and attached again when it is released.
        libusb_set_auto_detach_kernel_driver(Opening->Handle, 1);
        Result = libusb_claim_interface(Opening->Handle, Interface);
        if (Result != LIBUSB_SUCCESS) {
            libusb_close(Opening->Handle);
            Opening->Handle = nullptr;
            SetLastUsbError(ErrorOf(Result));
            return nullptr;
        }
        std::erase_if(Opened, [](const auto& Entry) { return Entry.second.expired(); });
        Opened[Dev] = Opening;
        return Opening;
    }
};

LibusbUsbDriver::LibusbUsbDriver(DockIdTable Table)
    : FState(std::make_unique<State>())
{
    FState->Table = std::move(Table);
    const int Result = libusb_init(&FState->Ctx);
    if (Result != LIBUSB_SUCCESS) {
        FState->Ctx = nullptr;
        FState->Unavailable = QString::fromUtf8(libusb_strerror(Result));
        return;
    }
    FState->Events = std::thread([State = FState.get()] {
        while (!State->Stop.load()) {
            timeval Wait{0, 100000};
            libusb_handle_events_timeout_completed(State->Ctx, &Wait, nullptr);
        }
    });
}

LibusbUsbDriver::~LibusbUsbDriver()
{
    if (FState->Ctx == nullptr)
        return;
    std::vector<Handle> Open;
    {
        std::lock_guard Lock(FState->Mutex);
        for (const auto& Entry : FState->Files)
            Open.push_back(Entry.first);
    }
    for (Handle H : Open)
        ClosePipe(H);
    FState->Stop.store(true);
    libusb_interrupt_event_handler(FState->Ctx);
    FState->Events.join();
    {
        std::lock_guard Lock(FState->Mutex);
        FState->Gone.clear();
    }
    libusb_exit(FState->Ctx);
}

bool LibusbUsbDriver::IsAvailable() const
{
    return FState->Ctx != nullptr;
}

QString LibusbUsbDriver::UnavailableReason() const
{
    return FState->Unavailable;
}

const DockIdTable& LibusbUsbDriver::IdTable() const
{
    return FState->Table;
}

// --- listing and device information -----------------------------------------

bool LibusbUsbDriver::ListInterfaces(const QUuid& Guid, QList<QByteArray>& Paths)
{
    Paths.clear();
    if (FState->Ctx == nullptr) {
        SetLastUsbError(USB_ERROR_GEN_FAILURE);
        return false;
    }
    const QByteArray GuidText = Guid.toByteArray(QUuid::WithBraces).toLower();
    std::lock_guard Lock(FState->Mutex);
    bool Ok = false;
    auto Docks = FState->PresentDocks(Ok);
    if (!Ok) {
        SetLastUsbError(USB_ERROR_GEN_FAILURE);
        return false;
    }
    for (auto& Dock : Docks) {
        if (Dock.second.endsWith(GuidText))
            Paths.append(std::move(Dock.second));
    }
    return true;
}

UsbDriver::InfoResult LibusbUsbDriver::ReadDescriptorSet(const QByteArray& DevicePath, std::uint32_t Code,
                                                         std::uint8_t* Buffer, std::uint32_t Size,
                                                         std::uint32_t& Returned)
{
    Returned = 0;
    if (FState->Ctx == nullptr) {
        SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
        return InfoResult::OpenFailed;
    }
    DeviceRef Dev;
    {
        std::lock_guard Lock(FState->Mutex);
        Dev = FState->Find(DevicePath);
        if (Dev.Dev == nullptr) {
            SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
            return InfoResult::OpenFailed;
        }
        if (FState->IsGone(Dev.Dev)) {
            SetLastUsbError(USB_ERROR_DEVICE_NOT_CONNECTED);
            return InfoResult::RequestFailed;
        }
    }
    if (!CheckDescriptorRequest(Code, Buffer, Size))
        return InfoResult::RequestFailed;
    libusb_config_descriptor* Config = ConfigOf(Dev.Dev);
    if (Config == nullptr) {
        SetLastUsbError(USB_ERROR_GEN_FAILURE);
        return InfoResult::RequestFailed;
    }
    const QByteArray Set = DescriptorSet(*Config);
    libusb_free_config_descriptor(Config);
    Returned = CopyDescriptorSet(Set, Buffer, Size);
    return InfoResult::Read;
}

// --- pipes -------------------------------------------------------------------

UsbDriver::Handle LibusbUsbDriver::OpenPipe(const QByteArray& Path)
{
    if (FState->Ctx == nullptr) {
        SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
        return InvalidHandle;
    }
    std::lock_guard Lock(FState->Mutex);
    auto Opened = std::make_shared<File>();

    QByteArray DevicePath;
    const int Pipe = kv5usb::ParsePipePath(Path, DevicePath);
    DeviceRef PipeDev = Pipe >= 0 ? FState->Find(DevicePath) : DeviceRef();
    if (PipeDev.Dev == nullptr) {
        SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
        return InvalidHandle;
    }
    // Pipe n is the n-th endpoint of the first interface.
    libusb_config_descriptor* Config = ConfigOf(PipeDev.Dev);
    if (Config == nullptr || Config->bNumInterfaces < 1 || Config->interface[0].num_altsetting < 1
        || Pipe >= Config->interface[0].altsetting[0].bNumEndpoints) {
        if (Config != nullptr)
            libusb_free_config_descriptor(Config);
        SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
        return InvalidHandle;
    }
    const libusb_interface_descriptor& Setting = Config->interface[0].altsetting[0];
    const libusb_endpoint_descriptor& Endpoint = Setting.endpoint[Pipe];
    const int InterfaceNumber = Setting.bInterfaceNumber;
    Opened->Dev = PipeDev;
    Opened->Endpoint = Endpoint.bEndpointAddress;
    Opened->Type = (Endpoint.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_INTERRUPT ? LIBUSB_TRANSFER_TYPE_INTERRUPT
                                                                                    : LIBUSB_TRANSFER_TYPE_BULK;
    const int MaxPacket = std::max<int>(Endpoint.wMaxPacketSize & 0x7FF, 8);
    libusb_free_config_descriptor(Config);

    Opened->Open = FState->OpenForPipes(PipeDev.Dev, InterfaceNumber, Path);
    if (Opened->Open == nullptr)
        return InvalidHandle;

    if ((Opened->Endpoint & LIBUSB_ENDPOINT_IN) != 0) {
        auto In = std::make_shared<InPipe>();
        In->Notify = FState->Waits;
        In->Transfer = libusb_alloc_transfer(0);
        // One transfer takes a whole block of the dock (up to the size of
        // a pipe's read buffer): it ends with the block's short or empty
        // packet, or after InTimeoutMs with what has come so far.
        const int TransferSize = std::max(MaxPacket, (ReadTransferBytes / MaxPacket) * MaxPacket);
        In->PacketSize = MaxPacket;
        In->Buffer.resize(static_cast<std::size_t>(TransferSize));
        if (Opened->Type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
            libusb_fill_interrupt_transfer(In->Transfer, Opened->Open->Handle, Opened->Endpoint, In->Buffer.data(),
                                           TransferSize, &InPipe::Completed, In.get(), InTimeoutMs);
        else
            libusb_fill_bulk_transfer(In->Transfer, Opened->Open->Handle, Opened->Endpoint, In->Buffer.data(),
                                      TransferSize, &InPipe::Completed, In.get(), InTimeoutMs);
        std::lock_guard PipeLock(In->M);
        In->SubmitLocked();
        Opened->In = std::move(In);
    }

    const Handle H = FState->NextHandle++;
    FState->Files.emplace(H, std::move(Opened));
    return H;
}

bool LibusbUsbDriver::ReadPipe(Handle FileHandle, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read)
{
    Read = 0;
    const std::shared_ptr<File> Opened = FState->FindPipeFile(FileHandle, true, Data, Length);
    if (Opened == nullptr)
        return false;

    InPipe& Pipe = *Opened->In;
    std::unique_lock Lock(Pipe.M);
    if (!Pipe.Queue.empty()) {
        // One packet per read (the rest of it when Length is shorter): a
        // short packet, or an empty one, ends the device's block.
        QByteArray& Packet = Pipe.Queue.front();
        const auto Count = static_cast<std::uint32_t>(std::min<qsizetype>(Length, Packet.size()));
        if (Count > 0)
            std::memcpy(Data, Packet.constData(), Count);
        Pipe.Queued -= Count;
        if (Count == Packet.size())
            Pipe.Queue.pop_front();
        else
            Packet.remove(0, Count);
        Read = Count;
        Pipe.SubmitLocked();  // picks up again after the queue was held off
        return true;
    }
    if (Pipe.Gone) {
        Lock.unlock();
        FState->MarkGone(Opened->Dev.Dev);
        SetLastUsbError(USB_ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    if (Pipe.Error != 0) {
        // Reported once; the next read starts receiving again (a stall is
        // cleared first, outside the lock: it waits for the event thread).
        const std::uint32_t Error = std::exchange(Pipe.Error, 0);
        const bool Stalled = std::exchange(Pipe.Stalled, false);
        Lock.unlock();
        if (Stalled)
            libusb_clear_halt(Opened->Open->Handle, Opened->Endpoint);
        SetLastUsbError(Error);
        return false;
    }
    Pipe.SubmitLocked();
    if (Pipe.Gone) {
        Lock.unlock();
        FState->MarkGone(Opened->Dev.Dev);
        SetLastUsbError(USB_ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    return true;
}

bool LibusbUsbDriver::WritePipe(Handle FileHandle, const std::uint8_t* Data, std::uint32_t Length,
                                std::uint32_t& Written)
{
    Written = 0;
    const std::shared_ptr<File> Opened = FState->FindPipeFile(FileHandle, false, Data, Length);
    if (Opened == nullptr)
        return false;
    {
        std::lock_guard Lock(FState->Mutex);
        if (FState->IsGone(Opened->Dev.Dev)) {
            SetLastUsbError(USB_ERROR_DEVICE_NOT_CONNECTED);
            return false;
        }
    }
    if (Length == 0)
        return true;

    // libusb does not write through the buffer of an OUT transfer.
    auto* Bytes = const_cast<unsigned char*>(Data);
    int Moved = 0;
    const int Result = Opened->Type == LIBUSB_TRANSFER_TYPE_INTERRUPT
        ? libusb_interrupt_transfer(Opened->Open->Handle, Opened->Endpoint, Bytes, static_cast<int>(Length), &Moved,
                                    WriteTimeoutMs)
        : libusb_bulk_transfer(Opened->Open->Handle, Opened->Endpoint, Bytes, static_cast<int>(Length), &Moved,
                               WriteTimeoutMs);
    Written = static_cast<std::uint32_t>(std::max(Moved, 0));
    if (Result == LIBUSB_SUCCESS || (Result == LIBUSB_ERROR_TIMEOUT && Moved > 0))
        return true;
    if (Result == LIBUSB_ERROR_NO_DEVICE)
        FState->MarkGone(Opened->Dev.Dev);
    else if (Result == LIBUSB_ERROR_PIPE)
        libusb_clear_halt(Opened->Open->Handle, Opened->Endpoint);
    SetLastUsbError(ErrorOf(Result));
    return false;
}

bool LibusbUsbDriver::ClosePipe(Handle FileHandle)
{
    std::shared_ptr<File> Closing;
    {
        std::lock_guard Lock(FState->Mutex);
        const auto It = FState->Files.find(FileHandle);
        if (It == FState->Files.end()) {
            SetLastUsbError(USB_ERROR_INVALID_HANDLE);
            return false;
        }
        Closing = std::move(It->second);
        FState->Files.erase(It);
    }
    if (Closing->In != nullptr) {
        InPipe& Pipe = *Closing->In;
        std::unique_lock Lock(Pipe.M);
        Pipe.Closing = true;
        if (Pipe.Pending)
            libusb_cancel_transfer(Pipe.Transfer);
        // The event thread completes the cancellation; a device that has gone
        // may never report it, so the wait is bounded (the transfer is then
        // left to libusb rather than freed under it).
        const bool Finished = Pipe.Done.wait_for(Lock, std::chrono::seconds(2), [&Pipe] { return !Pipe.Pending; });
        if (Finished)
            libusb_free_transfer(Pipe.Transfer);
        Pipe.Transfer = nullptr;
        if (!Finished) {
            // Its callback may still come: the pipe and the open device stay
            // alive for the rest of the run rather than be freed under libusb.
            Lock.unlock();
            new std::shared_ptr<File>(std::move(Closing));
            return true;
        }
    }
    // The last pipe of the device releases it (OpenDevice's destructor),
    // outside the driver lock.
    Closing.reset();
    FState->Waits->Bump();  // a wait on this file ends
    return true;
}

bool LibusbUsbDriver::WaitForInput(const Handle* Files, std::size_t Count, const std::atomic<bool>& Wake, int TimeoutMs)
{
    Waiters& W = *FState->Waits;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
    for (;;) {
        std::uint64_t Seen = 0;
        {
            std::lock_guard Lock(W.M);
            Seen = W.Generation;
        }
        if (Wake.load())
            return true;
        for (std::size_t i = 0; i < Count; ++i) {
            const std::shared_ptr<File> Opened = FState->FindFile(Files[i]);
            if (Opened == nullptr || Opened->In == nullptr)
                return true;  // a read fails at once
            std::lock_guard PipeLock(Opened->In->M);
            if (Opened->In->ReadyLocked())
                return true;
        }
        std::unique_lock Lock(W.M);
        const auto Moved = [&W, Seen] { return W.Generation != Seen; };
        if (TimeoutMs < 0)
            W.Changed.wait(Lock, Moved);
        else if (!W.Changed.wait_until(Lock, Deadline, Moved))
            return false;
    }
}

void LibusbUsbDriver::WakeInputWaits()
{
    FState->Waits->Bump();
}

}  // namespace kv5usb
