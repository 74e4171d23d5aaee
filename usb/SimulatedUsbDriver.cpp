#include "usb/SimulatedUsbDriver.h"

#include "platform/Trace.h"
#include "usb/DockDescriptors.h"
#include "usb/SimulatedUsbProtocol.h"
#include "usb/USB.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kv5usb {

namespace {

constexpr int kDefaultPacketSize = 64;

using Clock = std::chrono::steady_clock;

// Milliseconds left until Deadline, rounded up, never below 0.
int MsLeft(Clock::time_point Deadline)
{
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(Left, 0, 24LL * 3600 * 1000));
}

Clock::time_point After(int Ms)
{
    return Clock::now() + std::chrono::milliseconds(std::max(Ms, 0));
}

// Closes a descriptor when it leaves scope, unless released.
class FdGuard {
public:
    explicit FdGuard(int Fd)
        : FFd(Fd)
    { }
    ~FdGuard()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int Get() const { return FFd; }
    int Release() { return std::exchange(FFd, -1); }

private:
    int FFd;
};

// Which published device a socket file belongs to: a device published again
// under the same name has a new "device" socket file.
struct DeviceId {
    dev_t Dev = 0;
    ino_t Ino = 0;
    timespec Changed{};

    bool operator==(const DeviceId& Other) const
    {
        return Dev == Other.Dev && Ino == Other.Ino && Changed.tv_sec == Other.Changed.tv_sec
            && Changed.tv_nsec == Other.Changed.tv_nsec;
    }
};

bool IdOf(const QByteArray& SocketPath, DeviceId& Id)
{
    struct stat St { };
    if (::stat(SocketPath.constData(), &St) != 0 || !S_ISSOCK(St.st_mode))
        return false;
    Id.Dev = St.st_dev;
    Id.Ino = St.st_ino;
    Id.Changed = St.st_ctim;
    return true;
}

// The error code for a socket that could not be connected.
std::uint32_t ConnectError(int Errno)
{
    switch (Errno) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
    case ENAMETOOLONG:
        return USB_ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return USB_ERROR_ACCESS_DENIED;
    case EAGAIN:
        return USB_ERROR_SEM_TIMEOUT;
    default:
        return USB_ERROR_GEN_FAILURE;
    }
}

// A non-blocking, close-on-exec socket connected to the socket file Path, or
// -1 with errno set. A listener whose queue is full is tried again until
// Deadline. With PassCredentials every message received carries the
// sender's credentials, which tells an empty message from the end of the
// connection (both read as 0 bytes).
int Connect(const QByteArray& Path, bool PassCredentials, Clock::time_point Deadline)
{
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    if (static_cast<std::size_t>(Path.size()) >= sizeof Address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(Address.sun_path, Path.constData(), static_cast<std::size_t>(Path.size()));
    for (;;) {
        FdGuard Fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (Fd.Get() < 0)
            return -1;
        const int On = 1;
        if (PassCredentials && ::setsockopt(Fd.Get(), SOL_SOCKET, SO_PASSCRED, &On, sizeof On) != 0)
            return -1;
        if (::connect(Fd.Get(), reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0) {
            // Only a device this user publishes is spoken to: whatever else
            // the root folder may have been made to hold, another user's
            // socket never gets a byte (nor a stand-in kernel).
            ucred Peer{};
            socklen_t PeerSize = sizeof Peer;
            if (::getsockopt(Fd.Get(), SOL_SOCKET, SO_PEERCRED, &Peer, &PeerSize) != 0 || Peer.uid != ::geteuid()) {
                errno = EACCES;
                return -1;
            }
            return Fd.Release();
        }
        const int Error = errno;
        if (Error == EINTR)
            continue;
        if (Error == EAGAIN && Clock::now() < Deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        errno = Error;
        return -1;
    }
}

// The interface class a device folder names in its "guid" file; null when
// the file is missing or unreadable.
QUuid GuidOf(const QString& Folder)
{
    QFile File(Folder + QLatin1Char('/') + QLatin1String(kv5usb::simusb::GuidFileName));
    if (!File.open(QIODevice::ReadOnly))
        return {};
    return QUuid::fromString(QString::fromLatin1(File.readLine(128).trimmed()));
}

QByteArray PathFor(const QString& Name, const QUuid& Guid)
{
    return kv5usb::simusb::InterfacePath(Name, Guid.toString(QUuid::WithBraces));
}

// What a pipe's endpoint descriptor says.
struct Endpoint {
    bool In = false;
    int PacketSize = kDefaultPacketSize;
};

// Endpoint Number of descriptor set Set, false when it has no such pipe.
bool EndpointOf(const QByteArray& Set, int Number, Endpoint& Found)
{
    const std::vector<PipeEndpoint> Pipes = PipeEndpointsOf(Set);
    if (Number < 0 || Number >= static_cast<int>(Pipes.size()))
        return false;
    const PipeEndpoint& Pipe = Pipes[static_cast<std::size_t>(Number)];
    Found.In = Pipe.In;
    Found.PacketSize = Pipe.PacketSize > 0 ? Pipe.PacketSize : kDefaultPacketSize;
    return true;
}

// The state of one published device as this driver has met it: once a pipe
// found it hung up, it is gone for good (a device published again under the
// name is another device).
struct DeviceLink {
    QString Name;
    DeviceId Id;
    std::atomic<bool> Gone{false};
};

struct Pipe {
    int Fd = -1;  // never changes while the pipe exists; closed with it
    bool In = false;
    int Number = 0;
    int PacketSize = kDefaultPacketSize;
    std::shared_ptr<DeviceLink> Link;
    std::atomic<bool> Closed{false};

    // IN pipes: the transfer being read. Guarded by M, which also keeps the
    // reads of one pipe in order.
    std::mutex M;
    std::vector<char> Rx;
    qsizetype RxSize = 0;
    qsizetype RxAt = 0;
    bool RxHeld = false;   // Rx holds a transfer not read to its end
    bool EndOwed = false;  // a transfer of whole packets: one read of 0 bytes follows its bytes

    ~Pipe()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
};

}  // namespace

struct SimulatedUsbDriver::State {
    QString Root;
    std::atomic<int> WriteTimeoutMs{DefaultWriteTimeoutMs};
    std::atomic<int> RequestTimeoutMs{DefaultRequestTimeoutMs};
    std::atomic<int> RefusalWaitMs{DefaultRefusalWaitMs};

    std::mutex Mutex;
    std::map<Handle, std::shared_ptr<Pipe>> Pipes;
    std::map<QString, std::shared_ptr<DeviceLink>> Links;  // by device name
    Handle NextHandle = 0x100;

    std::mutex WaitMutex;
    std::vector<int> WaitEvents;  // the events of the waits under way

    QString Folder(const QString& Name) const { return Root + QLatin1Char('/') + Name; }
    QByteArray SocketPath(const QString& Name, const QString& Socket) const
    {
        return QFile::encodeName(Folder(Name) + QLatin1Char('/') + Socket);
    }
    QByteArray DeviceSocket(const QString& Name) const
    {
        return SocketPath(Name, QLatin1String(kv5usb::simusb::DeviceSocketName));
    }

    // With Mutex held.
    bool IsGoneLocked(const QString& Name, const DeviceId& Id) const
    {
        const auto It = Links.find(Name);
        return It != Links.end() && It->second->Gone.load() && It->second->Id == Id;
    }

    // The published device DevicePath names: its name and the identity of its
    // device socket. False when the path is not of this driver's form, or no
    // device of its class is published under the name.
    bool Find(const QByteArray& DevicePath, QString& Name, DeviceId& Id) const
    {
        Name = kv5usb::simusb::NameOfInterfacePath(DevicePath);
        if (Name.isEmpty())
            return false;
        const QUuid Guid = GuidOf(Folder(Name));
        return !Guid.isNull() && PathFor(Name, Guid) == DevicePath && IdOf(DeviceSocket(Name), Id);
    }

    // Asks device Name for its descriptor set with I/O control Code, at most
    // Size bytes. 0 with the bytes in Set, or the error code; Opened tells
    // whether the device took the connection.
    std::uint32_t Request(const QString& Name, std::uint32_t Code, std::uint32_t Size, QByteArray& Set,
                          bool& Opened) const
    {
        Opened = false;
        const Clock::time_point Deadline = After(RequestTimeoutMs.load());
        FdGuard Fd(Connect(DeviceSocket(Name), false, Deadline));
        if (Fd.Get() < 0)
            return ConnectError(errno);
        Opened = true;

        char Message[kv5usb::simusb::RequestSize];
        kv5usb::simusb::PutLe32(Message, Code);
        kv5usb::simusb::PutLe32(Message + 4, Size);
        // The request fits an empty socket buffer: it is sent at once.
        ssize_t Sent = -1;
        do
            Sent = ::send(Fd.Get(), Message, sizeof Message, MSG_NOSIGNAL);
        while (Sent < 0 && errno == EINTR);
        if (Sent != static_cast<ssize_t>(sizeof Message))
            return Sent < 0 && (errno == EPIPE || errno == ECONNRESET) ? USB_ERROR_DEVICE_NOT_CONNECTED
                                                                       : USB_ERROR_GEN_FAILURE;

        std::vector<char> Answer(4 + std::min<std::size_t>(Size, kv5usb::simusb::MaxMessageBytes));
        for (;;) {
            pollfd Wait{Fd.Get(), POLLIN, 0};
            const int Ready = ::poll(&Wait, 1, MsLeft(Deadline));
            if (Ready < 0 && errno == EINTR)
                continue;
            if (Ready < 0)
                return USB_ERROR_GEN_FAILURE;
            if (Ready == 0)
                return USB_ERROR_SEM_TIMEOUT;
            const ssize_t Got = ::recv(Fd.Get(), Answer.data(), Answer.size(), MSG_DONTWAIT);
            if (Got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (Got == 0 || (Got < 0 && (errno == ECONNRESET || errno == EPIPE)))
                return USB_ERROR_DEVICE_NOT_CONNECTED;  // it hung up without an answer
            if (Got < 4)
                return USB_ERROR_GEN_FAILURE;
            const std::uint32_t Error = kv5usb::simusb::GetLe32(Answer.data());
            if (Error != 0)
                return Error;
            Set = QByteArray(Answer.data() + 4, std::min<qsizetype>(Got - 4, Size));
            return 0;
        }
    }

    std::shared_ptr<Pipe> FindPipe(Handle H)
    {
        std::lock_guard Lock(Mutex);
        const auto It = Pipes.find(H);
        return It != Pipes.end() ? It->second : nullptr;
    }

    // The open pipe behind H when it carries data the wanted way (In: device
    // to host), or nullptr with the last error set.
    std::shared_ptr<Pipe> TransferPipe(Handle H, bool In, bool HaveBuffer)
    {
        std::shared_ptr<Pipe> P = FindPipe(H);
        if (P == nullptr || P->Closed.load()) {
            SetLastUsbError(USB_ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (P->In != In || !HaveBuffer) {
            SetLastUsbError(USB_ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (P->Link->Gone.load()) {
            SetLastUsbError(USB_ERROR_DEVICE_NOT_CONNECTED);
            return nullptr;
        }
        return P;
    }

    // The connection of P ended or failed under a read or write: closed by
    // this side (error 6), else the device has gone (1167).
    bool Failed(Pipe& P, const char* During)
    {
        if (P.Closed.load()) {
            SetLastUsbError(USB_ERROR_INVALID_HANDLE);
            return false;
        }
        if (!P.Link->Gone.exchange(true))
            platform::Trace(
                QStringLiteral("SimulatedUsbDriver - device \"%1\" hung up pipe %2 during a %3: it has gone")
                    .arg(P.Link->Name)
                    .arg(P.Number)
                    .arg(QLatin1String(During)));
        SetLastUsbError(USB_ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }

    void WakeAll()
    {
        const std::uint64_t One = 1;
        std::lock_guard Lock(WaitMutex);
        for (const int Event : WaitEvents)
            (void)!::write(Event, &One, sizeof One);
    }
};

SimulatedUsbDriver::SimulatedUsbDriver(const QString& Root)
    : FState(std::make_unique<State>())
{
    FState->Root = Root.isEmpty() ? kv5usb::simusb::RootFolder() : QDir::cleanPath(Root);
}

SimulatedUsbDriver::~SimulatedUsbDriver()
{
    std::map<Handle, std::shared_ptr<Pipe>> Open;
    {
        std::lock_guard Lock(FState->Mutex);
        Open.swap(FState->Pipes);
    }
    for (auto& Entry : Open) {
        Entry.second->Closed.store(true);
        ::shutdown(Entry.second->Fd, SHUT_RDWR);
    }
}

QString SimulatedUsbDriver::Root() const
{
    return FState->Root;
}

void SimulatedUsbDriver::SetWriteTimeoutMs(int Ms)
{
    FState->WriteTimeoutMs.store(std::max(Ms, 0));
}

void SimulatedUsbDriver::SetRequestTimeoutMs(int Ms)
{
    FState->RequestTimeoutMs.store(std::max(Ms, 0));
}

void SimulatedUsbDriver::SetRefusalWaitMs(int Ms)
{
    FState->RefusalWaitMs.store(std::max(Ms, 0));
}

// --- listing -------------------------------------------------------------------

bool SimulatedUsbDriver::ListInterfaces(const QUuid& Guid, QList<QByteArray>& Paths)
{
    Paths.clear();
    const QByteArray RootPath = QFile::encodeName(FState->Root);
    // The root itself, not what a link in its place points to.
    struct stat St { };
    if (::lstat(RootPath.constData(), &St) != 0) {
        if (errno == ENOENT)
            return true;  // nothing published yet
        SetLastUsbError(errno == EACCES ? USB_ERROR_ACCESS_DENIED : USB_ERROR_GEN_FAILURE);
        return false;
    }
    if (!S_ISDIR(St.st_mode)) {
        SetLastUsbError(USB_ERROR_GEN_FAILURE);
        return false;
    }
    if (St.st_uid != ::geteuid() || (St.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        platform::Trace(QStringLiteral("SimulatedUsbDriver - \"%1\" is not a folder of this user's alone: not listed")
                            .arg(FState->Root));
        SetLastUsbError(USB_ERROR_ACCESS_DENIED);
        return false;
    }

    QStringList Names = QDir(FState->Root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    std::sort(Names.begin(), Names.end());
    std::map<QString, DeviceId> Present;
    for (const QString& Name : Names) {
        if (!kv5usb::simusb::IsValidDeviceName(Name))
            continue;
        DeviceId Id;
        if (!IdOf(FState->DeviceSocket(Name), Id))
            continue;
        Present.emplace(Name, Id);
        if (GuidOf(FState->Folder(Name)) != Guid)
            continue;
        {
            std::lock_guard Lock(FState->Mutex);
            if (FState->IsGoneLocked(Name, Id))
                continue;
        }
        // A connection taken (or merely queued: the listener is alive but
        // busy) shows a living publisher; a refused one, a stale folder.
        const int Probe = Connect(FState->DeviceSocket(Name), false, Clock::now());
        if (Probe < 0 && errno != EAGAIN)
            continue;
        if (Probe >= 0)
            ::close(Probe);
        Paths.append(PathFor(Name, Guid));
    }

    // Devices known gone whose folder has gone too, or has been taken by
    // another device, need no remembering.
    std::lock_guard Lock(FState->Mutex);
    std::erase_if(FState->Links, [&Present](const auto& Entry) {
        const auto It = Present.find(Entry.first);
        return Entry.second->Gone.load() && (It == Present.end() || !(It->second == Entry.second->Id));
    });
    return true;
}

// --- device information -------------------------------------------------------------

UsbDriver::InfoResult SimulatedUsbDriver::ReadDescriptorSet(const QByteArray& DevicePath, std::uint32_t Code,
                                                            std::uint8_t* Buffer, std::uint32_t Size,
                                                            std::uint32_t& Returned)
{
    Returned = 0;
    QString Name;
    DeviceId Id;
    if (!FState->Find(DevicePath, Name, Id)) {
        SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
        return InfoResult::OpenFailed;
    }
    {
        std::lock_guard Lock(FState->Mutex);
        if (FState->IsGoneLocked(Name, Id)) {
            SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
            return InfoResult::OpenFailed;
        }
    }
    if (Buffer == nullptr && Size > 0) {
        SetLastUsbError(USB_ERROR_INVALID_PARAMETER);
        return InfoResult::RequestFailed;
    }
    QByteArray Set;
    bool Opened = false;
    const std::uint32_t Error = FState->Request(Name, Code, Size, Set, Opened);
    if (Error != 0) {
        SetLastUsbError(Error);
        return Opened ? InfoResult::RequestFailed : InfoResult::OpenFailed;
    }
    if (!Set.isEmpty())
        std::memcpy(Buffer, Set.constData(), static_cast<std::size_t>(Set.size()));
    Returned = static_cast<std::uint32_t>(Set.size());
    return InfoResult::Read;
}

// --- pipes ----------------------------------------------------------------------

UsbDriver::Handle SimulatedUsbDriver::OpenPipe(const QByteArray& PipePath)
{
    QByteArray DevicePath;
    const int Number = ParsePipePath(PipePath, DevicePath);
    QString Name;
    DeviceId Id;
    if (Number < 0 || !FState->Find(DevicePath, Name, Id)) {
        SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
        return InvalidHandle;
    }
    {
        std::lock_guard Lock(FState->Mutex);
        if (FState->IsGoneLocked(Name, Id)) {
            SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
            return InvalidHandle;
        }
    }

    // The pipe is connected before the descriptor request: a device that
    // turns the connection away (the pipe is taken) has done so by the time
    // it answers, or very soon after.
    const Clock::time_point Deadline = After(FState->RequestTimeoutMs.load());
    FdGuard Fd(Connect(FState->SocketPath(Name, kv5usb::simusb::PipeSocketName(Number)), true, Deadline));
    if (Fd.Get() < 0) {
        SetLastUsbError(ConnectError(errno));
        return InvalidHandle;
    }
    QByteArray Set;
    bool Opened = false;
    const std::uint32_t Error = FState->Request(Name, IOCTL_GET_DEVICE_INFO, USB_DESCRIPTOR_BUFFER_SIZE, Set, Opened);
    if (Error != 0) {
        SetLastUsbError(Error);
        return InvalidHandle;
    }
    Endpoint Found;
    if (!EndpointOf(Set, Number, Found)) {
        SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
        return InvalidHandle;
    }
    pollfd Hangup{Fd.Get(), POLLRDHUP, 0};
    int Ready = 0;
    do
        Ready = ::poll(&Hangup, 1, FState->RefusalWaitMs.load());
    while (Ready < 0 && errno == EINTR);
    if (Ready > 0 && (Hangup.revents & (POLLHUP | POLLRDHUP)) != 0) {
        // Turned away: taken by another host, unless the device is going.
        const int Probe = Connect(FState->DeviceSocket(Name), false, Clock::now());
        const bool Present = Probe >= 0 || errno == EAGAIN;
        if (Probe >= 0)
            ::close(Probe);
        platform::Trace(
            QStringLiteral("SimulatedUsbDriver - pipe %1 of \"%2\" %3")
                .arg(Number)
                .arg(Name, Present ? QStringLiteral("is taken by another host") : QStringLiteral("has gone")));
        SetLastUsbError(Present ? USB_ERROR_ACCESS_DENIED : USB_ERROR_FILE_NOT_FOUND);
        return InvalidHandle;
    }

    auto Opening = std::make_shared<Pipe>();
    Opening->Fd = Fd.Release();
    Opening->In = Found.In;
    Opening->Number = Number;
    Opening->PacketSize = Found.PacketSize;
    if (Opening->In)
        Opening->Rx.resize(kv5usb::simusb::MaxMessageBytes);

    std::lock_guard Lock(FState->Mutex);
    std::shared_ptr<DeviceLink>& Link = FState->Links[Name];
    if (Link == nullptr || !(Link->Id == Id)) {
        Link = std::make_shared<DeviceLink>();
        Link->Name = Name;
        Link->Id = Id;
    }
    Opening->Link = Link;
    const Handle H = FState->NextHandle++;
    FState->Pipes.emplace(H, std::move(Opening));
    return H;
}

bool SimulatedUsbDriver::ReadPipe(Handle PipeHandle, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read)
{
    Read = 0;
    const std::shared_ptr<Pipe> P = FState->TransferPipe(PipeHandle, true, Data != nullptr || Length == 0);
    if (P == nullptr)
        return false;
    std::lock_guard Lock(P->M);
    if (!P->RxHeld) {
        // The next transfer, if one has come: one message.
        char Control[CMSG_SPACE(sizeof(ucred))];
        iovec Into{P->Rx.data(), P->Rx.size()};
        msghdr Message{};
        Message.msg_iov = &Into;
        Message.msg_iovlen = 1;
        Message.msg_control = Control;
        Message.msg_controllen = sizeof Control;
        const ssize_t Got = ::recvmsg(P->Fd, &Message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (Got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return true;  // nothing waiting
            if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN)
                return FState->Failed(*P, "read");
            SetLastUsbError(USB_ERROR_GEN_FAILURE);
            return false;
        }
        // Every message carries the sender's credentials; the end of the
        // connection carries none.
        if (Got == 0 && Message.msg_controllen == 0)
            return FState->Failed(*P, "read");
        if ((Message.msg_flags & MSG_TRUNC) != 0)
            platform::Trace(
                QStringLiteral("SimulatedUsbDriver - pipe %1 of \"%2\": a transfer longer than %3 bytes was cut")
                    .arg(P->Number)
                    .arg(P->Link->Name)
                    .arg(kv5usb::simusb::MaxMessageBytes));
        P->RxHeld = true;
        P->RxSize = Got;
        P->RxAt = 0;
        P->EndOwed = Got % P->PacketSize == 0;
    }
    if (P->RxAt < P->RxSize) {
        const auto Count = static_cast<std::uint32_t>(std::min<qsizetype>(Length, P->RxSize - P->RxAt));
        if (Count > 0)
            std::memcpy(Data, P->Rx.data() + P->RxAt, Count);
        P->RxAt += Count;
        if (P->RxAt == P->RxSize && !P->EndOwed)
            P->RxHeld = false;
        Read = Count;
        return true;
    }
    // The read of 0 bytes that ends a transfer of whole packets (or is an
    // empty transfer).
    P->RxHeld = false;
    P->EndOwed = false;
    return true;
}

bool SimulatedUsbDriver::WaitForInput(const Handle* Pipes, std::size_t Count, const std::atomic<bool>& Wake,
                                      int TimeoutMs)
{
    const Clock::time_point Deadline = After(TimeoutMs);
    std::vector<std::shared_ptr<Pipe>> Held;
    Held.reserve(Count);
    {
        std::lock_guard Lock(FState->Mutex);
        for (std::size_t i = 0; i < Count; ++i) {
            const auto It = FState->Pipes.find(Pipes[i]);
            if (It == FState->Pipes.end())
                return true;  // a read fails at once
            Held.push_back(It->second);
        }
    }
    for (const auto& P : Held) {
        if (P->Closed.load() || !P->In || P->Link->Gone.load())
            return true;  // a read fails at once
        std::lock_guard Lock(P->M);
        if (P->RxHeld)
            return true;  // the rest of a transfer (or its ending read) waits
    }

    FdGuard Event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (Event.Get() < 0)
        return UsbDriver::WaitForInput(Pipes, Count, Wake, TimeoutMs);
    {
        std::lock_guard Lock(FState->WaitMutex);
        FState->WaitEvents.push_back(Event.Get());
    }
    // Looked at after the event is in place: a wake-up from now on reaches it.
    int Ready = 1;
    if (!Wake.load()) {
        std::vector<pollfd> Watch;
        Watch.reserve(Held.size() + 1);
        for (const auto& P : Held)
            Watch.push_back({P->Fd, POLLIN, 0});
        Watch.push_back({Event.Get(), POLLIN, 0});
        do
            Ready = ::poll(Watch.data(), Watch.size(), MsLeft(Deadline));
        while (Ready < 0 && errno == EINTR);
    }
    {
        std::lock_guard Lock(FState->WaitMutex);
        std::erase(FState->WaitEvents, Event.Get());
    }
    return Ready != 0;
}

bool SimulatedUsbDriver::WritePipe(Handle PipeHandle, const std::uint8_t* Data, std::uint32_t Length,
                                   std::uint32_t& Written)
{
    Written = 0;
    const std::shared_ptr<Pipe> P = FState->TransferPipe(PipeHandle, false, Data != nullptr || Length == 0);
    if (P == nullptr)
        return false;
    if (Length == 0)
        return true;
    const auto Count = std::min<std::uint32_t>(Length, kv5usb::simusb::MaxMessageBytes);
    const Clock::time_point Deadline = After(FState->WriteTimeoutMs.load());
    for (;;) {
        const ssize_t Sent = ::send(P->Fd, Data, Count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (Sent >= 0) {
            Written = static_cast<std::uint32_t>(Sent);
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
            return FState->Failed(*P, "write");
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetLastUsbError(USB_ERROR_GEN_FAILURE);
            return false;
        }
        // The device has not taken the earlier messages yet: wait for room.
        const int Left = MsLeft(Deadline);
        if (Left == 0) {
            SetLastUsbError(USB_ERROR_SEM_TIMEOUT);
            return false;
        }
        pollfd Room{P->Fd, POLLOUT, 0};
        (void)::poll(&Room, 1, Left);
        if (P->Closed.load()) {
            SetLastUsbError(USB_ERROR_INVALID_HANDLE);
            return false;
        }
    }
}

bool SimulatedUsbDriver::ClosePipe(Handle PipeHandle)
{
    std::shared_ptr<Pipe> Closing;
    {
        std::lock_guard Lock(FState->Mutex);
        const auto It = FState->Pipes.find(PipeHandle);
        if (It == FState->Pipes.end()) {
            SetLastUsbError(USB_ERROR_INVALID_HANDLE);
            return false;
        }
        Closing = std::move(It->second);
        FState->Pipes.erase(It);
    }
    // Shut down now (the device sees the pipe free, a wait or write on it in
    // another thread ends); the descriptor itself is closed with the last
    // call that still uses it.
    Closing->Closed.store(true);
    ::shutdown(Closing->Fd, SHUT_RDWR);
    FState->WakeAll();
    return true;
}

void SimulatedUsbDriver::WakeInputWaits()
{
    FState->WakeAll();
}

bool SimulatedUsbDriver::IsSimulated(const QByteArray& DevicePath) const
{
    return !kv5usb::simusb::NameOfInterfacePath(DevicePath).isEmpty();
}

}  // namespace kv5usb
