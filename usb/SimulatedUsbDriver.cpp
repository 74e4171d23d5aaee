#include "usb/SimulatedUsbDriver.h"

#include "platform/SharedLook.h"
#include "platform/Trace.h"
#include "usb/DockDescriptors.h"
#include "usb/SimulatedUsbProtocol.h"
#include "usb/USB.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kv5usb {

namespace {

constexpr int kDefaultPacketSize = 64;

// Writes to an OUT pipe are combined into messages of up to this many bytes
// (64 full-speed packets) ...
constexpr std::size_t kCombineBytes = 4096;
// ... which go out this long after their first byte at the latest.
constexpr int kDefaultCombineDelayMs = 1;
// An IN pipe found empty is looked at again after this long (a USB frame),
// unless a wait has seen it readable since.
constexpr auto kInFrame = std::chrono::milliseconds(1);
// The send buffer of an OUT pipe's connection: room for the largest message,
// and for not much more than that of the host's writes the device has not
// taken (the kernel doubles what it is given).
constexpr int kOutSendBufferBytes = (kv5usb::simusb::MaxMessageBytes + 16 * 1024) / 2;

using Clock = std::chrono::steady_clock;

// Why the calling thread's last OpenPipe failed, in words.
thread_local QString tLastOpenError;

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

// What a device folder's "guid" file says: the interface class it names
// (null when the file is missing or unreadable), and whether a publisher
// holds it locked, which only a publisher alive does.
struct GuidFile {
    QUuid Class;
    bool Held = false;
};

GuidFile ReadGuidFile(const QString& Folder)
{
    GuidFile Read;
    const QByteArray Path = QFile::encodeName(Folder + QLatin1Char('/') + QLatin1String(kv5usb::simusb::GuidFileName));
    FdGuard Fd(::open(Path.constData(), O_RDONLY | O_CLOEXEC));
    if (Fd.Get() < 0)
        return Read;
    char Text[128];
    ssize_t Got = -1;
    do
        Got = ::read(Fd.Get(), Text, sizeof Text);
    while (Got < 0 && errno == EINTR);
    if (Got <= 0)
        return Read;
    const QByteArray Line = QByteArray(Text, Got).split('\n').first().trimmed();
    Read.Class = QUuid::fromString(QString::fromLatin1(Line));
    struct flock Lock { };
    Lock.l_type = F_WRLCK;
    Lock.l_whence = SEEK_SET;
    Read.Held = ::fcntl(Fd.Get(), F_OFD_GETLK, &Lock) == 0 && Lock.l_type != F_UNLCK;
    return Read;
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

// The state of one published device as this driver has met it: once a pipe
// found it hung up, it is gone for good (a device published again under the
// name is another device).
struct DeviceLink {
    QString Name;
    DeviceId Id;
    std::atomic<bool> Gone{false};
    // The OUT pipe of the device whose combined bytes have not gone yet, if
    // any: a write to another of its pipes sends them first.
    std::atomic<UsbDriver::Handle> Combining{UsbDriver::InvalidHandle};
};

struct Pipe {
    int Fd = -1;  // never changes while the pipe exists; closed with it
    UsbDriver::Handle Self = UsbDriver::InvalidHandle;
    bool In = false;
    int Number = 0;
    int PacketSize = kDefaultPacketSize;
    std::shared_ptr<DeviceLink> Link;
    std::atomic<bool> Closed{false};

    // Guarded by M, which also keeps the reads (the writes) of one pipe in order.
    std::mutex M;
    // IN pipes: the transfer being read.
    std::unique_ptr<char[]> Rx;  // room for the largest message, not cleared: written before it is read
    qsizetype RxSize = 0;
    qsizetype RxAt = 0;
    bool RxHeld = false;           // Rx holds a transfer not read to its end
    bool EndOwed = false;          // a transfer of whole packets: one read of 0 bytes follows its bytes
    Clock::time_point LastLook{};  // the last look at the socket
    // IN pipes: a message may be waiting (a wait saw the socket readable, or
    // the last look found one): the next read looks, whenever it comes.
    std::atomic<bool> MaybeWaiting{true};
    // OUT pipes: written bytes combined into the next message.
    std::vector<char> Tx;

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
    std::atomic<int> OpenAnswerTimeoutMs{DefaultOpenAnswerTimeoutMs};
    std::atomic<int> CombineDelayMs{kDefaultCombineDelayMs};

    // Readers (the polling threads' reads, writes and waits, many devices at
    // once) share it; opening, closing and the device records take it alone.
    std::shared_mutex Mutex;
    std::map<Handle, std::shared_ptr<Pipe>> Pipes;
    std::map<QString, std::shared_ptr<DeviceLink>> Links;  // by device name
    Handle NextHandle = 0x100;

    // The waits under way: each one's event, and the flag that ends it; in
    // shards by flag, so that the polling threads of many devices, each
    // beginning and ending waits all the time, seldom meet on a lock.
    struct Waiter {
        int Event = -1;
        const std::atomic<bool>* Wake = nullptr;
    };
    struct WaitShard {
        std::mutex Mutex;
        std::vector<Waiter> Waiters;
        // Events of waits that have ended, for the next ones (closed with the
        // driver). A wake-up that came too late for its wait only makes the
        // next wait with that event return early, which a wait allows.
        std::vector<int> SpareEvents;
    };
    static constexpr std::size_t WaitShards = 16;
    std::array<WaitShard, WaitShards> Waits;

    WaitShard& ShardOf(const std::atomic<bool>& Wake)
    {
        return Waits[(reinterpret_cast<std::uintptr_t>(&Wake) / alignof(std::max_align_t)) % WaitShards];
    }

    // Listing. Threads that list at once (every dock of a run, as it starts)
    // share one look at the root folder, as long as it began after they asked.
    struct Scan {
        struct Device {
            QUuid Class;
            QByteArray Path;  // its interface path for that class
        };
        std::uint32_t Error = 0;  // the class cannot be listed: this error
        std::vector<Device> Live;
    };
    std::mutex ScanMutex;
    platform::SharedLook Scans;  // guarded by ScanMutex, as LastScan
    Scan LastScan;
    Scan ScanRoot();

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
        const QUuid Guid = ReadGuidFile(Folder(Name)).Class;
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

    // A failed open: the last error and its reason, and a trace line.
    UsbDriver::Handle OpenFailed(std::uint32_t Error, const QString& Reason) const
    {
        tLastOpenError = Reason;
        if (!Reason.isEmpty())
            platform::Trace(QStringLiteral("SimulatedUsbDriver - ") + Reason);
        SetLastUsbError(Error);
        return UsbDriver::InvalidHandle;
    }

    // Waits for the device's answer to the connection Fd of pipe Number of
    // device Name, bounded by the open-answer time-out. True when the pipe is
    // ours, with its endpoint in Found; otherwise false, the open failed.
    bool AwaitOpenAnswer(int Fd, const QString& Name, int Number, Endpoint& Found) const
    {
        const QString Pipe = QStringLiteral("pipe %1 of \"%2\"").arg(Number).arg(Name);
        const int TimeoutMs = OpenAnswerTimeoutMs.load();
        const Clock::time_point Deadline = After(TimeoutMs);
        char Answer[kv5usb::simusb::OpenAnswerHeaderBytes + kv5usb::simusb::MaxReasonBytes + 1];
        for (;;) {
            pollfd Wait{Fd, POLLIN, 0};
            const int Ready = ::poll(&Wait, 1, MsLeft(Deadline));
            if (Ready < 0 && errno == EINTR)
                continue;
            if (Ready < 0) {
                OpenFailed(USB_ERROR_GEN_FAILURE, Pipe + QStringLiteral(": poll failed"));
                return false;
            }
            if (Ready == 0) {
                OpenFailed(USB_ERROR_SEM_TIMEOUT,
                           Pipe + QStringLiteral(" did not answer the open within %1 ms").arg(TimeoutMs));
                return false;
            }
            char Control[CMSG_SPACE(sizeof(ucred))];
            iovec Into{Answer, sizeof Answer};
            msghdr Message{};
            Message.msg_iov = &Into;
            Message.msg_iovlen = 1;
            Message.msg_control = Control;
            Message.msg_controllen = sizeof Control;
            const ssize_t Got = ::recvmsg(Fd, &Message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (Got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            // The end of the connection carries no credentials; every message does.
            if (Got < 0 || (Got == 0 && Message.msg_controllen == 0)) {
                // Hung up without a word: the device is going, or it is not
                // one that answers.
                const int Probe = Connect(DeviceSocket(Name), false, Clock::now());
                const bool Present = Probe >= 0 || errno == EAGAIN;
                if (Probe >= 0)
                    ::close(Probe);
                if (Present)
                    OpenFailed(USB_ERROR_ACCESS_DENIED, Pipe + QStringLiteral(" was closed without an answer"));
                else
                    OpenFailed(USB_ERROR_FILE_NOT_FOUND, Pipe + QStringLiteral(" has gone"));
                return false;
            }
            const kv5usb::simusb::OpenAnswer Read =
                kv5usb::simusb::ReadOpenAnswer(Answer, (Message.msg_flags & MSG_TRUNC) != 0 ? sizeof Answer : Got);
            if (!Read.Valid) {
                OpenFailed(USB_ERROR_GEN_FAILURE,
                           Read.Version != 0 && Read.Version != kv5usb::simusb::ProtocolVersion
                               ? Pipe
                                   + QStringLiteral(" answered in protocol version %1; this program speaks %2")
                                         .arg(Read.Version)
                                         .arg(kv5usb::simusb::ProtocolVersion)
                               : Pipe + QStringLiteral(" gave no valid answer to the open (%1 bytes)").arg(Got));
                return false;
            }
            if (Read.Error != 0) {
                OpenFailed(Read.Error,
                           Pipe + QStringLiteral(" refused: ")
                               + (Read.Reason.isEmpty() ? QStringLiteral("no reason given") : Read.Reason));
                return false;
            }
            Found.In = Read.In;
            Found.PacketSize = Read.PacketSize > 0 ? Read.PacketSize : kDefaultPacketSize;
            return true;
        }
    }

    // --- combined writes -------------------------------------------------------

    enum class Outcome { Gone, Waiting, Failed, Done };  // what became of combined bytes

    // Sends P's combined bytes as one message, with P.M held. Block: waits for
    // room until Deadline (else returns Waiting when the device has not taken
    // the earlier messages yet). A device that hung up has gone: the bytes go
    // with it.
    Outcome SendCombinedLocked(Pipe& P, bool Block, Clock::time_point Deadline)
    {
        while (!P.Tx.empty()) {
            const ssize_t Count = ::send(P.Fd, P.Tx.data(), P.Tx.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (Count >= 0) {
                P.Tx.clear();
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
                P.Tx.clear();
                Handle Self = P.Self;
                P.Link->Combining.compare_exchange_strong(Self, InvalidHandle);
                return Outcome::Gone;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return Outcome::Failed;
            if (!Block || P.Closed.load())
                return Outcome::Waiting;
            const int Left = MsLeft(Deadline);
            if (Left == 0)
                return Outcome::Waiting;
            pollfd Room{P.Fd, POLLOUT, 0};
            (void)::poll(&Room, 1, Left);
        }
        Handle Self = P.Self;
        P.Link->Combining.compare_exchange_strong(Self, InvalidHandle);
        return Outcome::Done;
    }

    // Sends what pipe H combined, if anything, without waiting: not while
    // another thread writes to it (that write sends them), nor while the
    // device takes nothing (the flushing thread tries again).
    void SendCombinedNow(Handle H)
    {
        const std::shared_ptr<Pipe> P = FindPipe(H);
        if (P == nullptr)
            return;
        std::unique_lock Lock(P->M, std::try_to_lock);
        if (Lock.owns_lock() && SendCombinedLocked(*P, false, Clock::now()) == Outcome::Gone)
            MarkGone(*P, "write");
    }

    // The flushing thread: sends combined bytes the combine delay after their first
    // byte, when no write or wait of their pipe's device has sent them before.
    std::mutex FlushMutex;
    std::condition_variable FlushWake;
    std::deque<std::pair<Clock::time_point, std::weak_ptr<Pipe>>> FlushDue;  // by time
    bool FlushStop = false;
    std::thread Flusher;

    void FlushLater(const std::shared_ptr<Pipe>& P, Clock::time_point Due)
    {
        {
            std::lock_guard Lock(FlushMutex);
            if (FlushStop)
                return;
            if (!Flusher.joinable())
                Flusher = std::thread([this] { FlushLoop(); });
            FlushDue.emplace_back(Due, P);
        }
        FlushWake.notify_one();
    }

    void FlushLoop()
    {
        std::unique_lock Lock(FlushMutex);
        while (!FlushStop) {
            if (FlushDue.empty()) {
                FlushWake.wait(Lock);
                continue;
            }
            const Clock::time_point Due = FlushDue.front().first;
            if (Clock::now() < Due) {
                FlushWake.wait_until(Lock, Due);
                continue;
            }
            const std::shared_ptr<Pipe> P = FlushDue.front().second.lock();
            FlushDue.pop_front();
            if (P == nullptr)
                continue;
            Lock.unlock();
            bool Again = false;
            {
                std::unique_lock PipeLock(P->M, std::try_to_lock);
                if (!PipeLock.owns_lock()) {
                    Again = true;  // a write under way: once more, a moment later
                } else if (!P->Tx.empty() && !P->Closed.load()) {
                    const Outcome Result = SendCombinedLocked(*P, false, Clock::now());
                    Again = Result == Outcome::Waiting;
                    if (Result == Outcome::Gone)
                        MarkGone(*P, "write");
                }
            }
            Lock.lock();
            if (Again && !FlushStop)
                FlushDue.emplace_back(After(CombineDelayMs.load()), P);
        }
    }

    void StopFlushing()
    {
        {
            std::lock_guard Lock(FlushMutex);
            FlushStop = true;
        }
        FlushWake.notify_all();
        if (Flusher.joinable())
            Flusher.join();
    }

    // The device of P hung up: it has gone, for every pipe of it.
    void MarkGone(Pipe& P, const char* During)
    {
        if (!P.Link->Gone.exchange(true))
            platform::Trace(
                QStringLiteral("SimulatedUsbDriver - device \"%1\" hung up pipe %2 during a %3: it has gone")
                    .arg(P.Link->Name)
                    .arg(P.Number)
                    .arg(QLatin1String(During)));
    }

    std::shared_ptr<Pipe> FindPipe(Handle H)
    {
        std::shared_lock Lock(Mutex);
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
        MarkGone(P, During);
        SetLastUsbError(USB_ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }

    // A wait begins: its event (-1 when none can be made) is in place for
    // wake-ups before the caller looks at Wake.
    int StartWait(const std::atomic<bool>& Wake)
    {
        WaitShard& Shard = ShardOf(Wake);
        std::lock_guard Lock(Shard.Mutex);
        int Event = -1;
        if (!Shard.SpareEvents.empty()) {
            Event = Shard.SpareEvents.back();
            Shard.SpareEvents.pop_back();
        } else {
            Event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (Event < 0)
                return -1;
        }
        Shard.Waiters.push_back({Event, &Wake});
        return Event;
    }

    void EndWait(const std::atomic<bool>& Wake, int Event)
    {
        WaitShard& Shard = ShardOf(Wake);
        std::lock_guard Lock(Shard.Mutex);
        std::erase_if(Shard.Waiters, [Event](const Waiter& W) { return W.Event == Event; });
        Shard.SpareEvents.push_back(Event);
    }

    ~State()
    {
        for (WaitShard& Shard : Waits) {
            for (const int Event : Shard.SpareEvents)
                ::close(Event);
        }
    }

    // Ends the waits whose flag is set. A wait whose flag is clear would look
    // at it and go on waiting: it is left alone, so that one device's wake-up
    // does not stir the polling threads of all the others.
    void WakeAll()
    {
        const std::uint64_t One = 1;
        for (WaitShard& Shard : Waits) {
            std::lock_guard Lock(Shard.Mutex);
            for (const Waiter& W : Shard.Waiters) {
                if (W.Wake->load())
                    (void)!::write(W.Event, &One, sizeof One);
            }
        }
    }
};

SimulatedUsbDriver::SimulatedUsbDriver(const QString& Root)
    : FState(std::make_unique<State>())
{
    FState->Root = Root.isEmpty() ? kv5usb::simusb::RootFolder() : QDir::cleanPath(Root);
}

SimulatedUsbDriver::~SimulatedUsbDriver()
{
    FState->StopFlushing();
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

void SimulatedUsbDriver::SetCombineDelayMs(int Ms)
{
    FState->CombineDelayMs.store(std::max(Ms, 0));
}

void SimulatedUsbDriver::SetOpenAnswerTimeoutMs(int Ms)
{
    FState->OpenAnswerTimeoutMs.store(std::max(Ms, 0));
}

QString SimulatedUsbDriver::LastOpenError()
{
    return tLastOpenError;
}

// --- listing -------------------------------------------------------------------

// One look at the root folder: the devices published there that are alive,
// with their classes, by name. Callers take the devices of their class.
SimulatedUsbDriver::State::Scan SimulatedUsbDriver::State::ScanRoot()
{
    Scan Found;
    const QByteArray RootPath = QFile::encodeName(Root);
    // The root itself, not what a link in its place points to.
    struct stat St { };
    if (::lstat(RootPath.constData(), &St) != 0) {
        if (errno != ENOENT)  // else: nothing published yet
            Found.Error = errno == EACCES ? USB_ERROR_ACCESS_DENIED : USB_ERROR_GEN_FAILURE;
        return Found;
    }
    if (!S_ISDIR(St.st_mode)) {
        Found.Error = USB_ERROR_GEN_FAILURE;
        return Found;
    }
    if (St.st_uid != ::geteuid() || (St.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        platform::Trace(
            QStringLiteral("SimulatedUsbDriver - \"%1\" is not a folder of this user's alone: not listed").arg(Root));
        Found.Error = USB_ERROR_ACCESS_DENIED;
        return Found;
    }

    QStringList Names = QDir(Root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    std::sort(Names.begin(), Names.end());
    std::map<QString, DeviceId> Present;
    for (const QString& Name : Names) {
        if (!kv5usb::simusb::IsValidDeviceName(Name))
            continue;
        DeviceId Id;
        if (!IdOf(DeviceSocket(Name), Id))
            continue;
        Present.emplace(Name, Id);
        const GuidFile Guid = ReadGuidFile(Folder(Name));
        if (Guid.Class.isNull())
            continue;
        {
            std::shared_lock Lock(Mutex);
            if (IsGoneLocked(Name, Id))
                continue;
        }
        // A guid file its publisher holds shows it alive. Otherwise a
        // connection taken (or merely queued: the listener is alive but busy)
        // does; a refused one shows a stale folder.
        if (!Guid.Held) {
            const int Probe = Connect(DeviceSocket(Name), false, Clock::now());
            if (Probe < 0 && errno != EAGAIN)
                continue;
            if (Probe >= 0)
                ::close(Probe);
        }
        Found.Live.push_back({Guid.Class, PathFor(Name, Guid.Class)});
    }

    // Devices known gone whose folder has gone too, or has been taken by
    // another device, need no remembering.
    std::lock_guard Lock(Mutex);
    std::erase_if(Links, [&Present](const auto& Entry) {
        const auto It = Present.find(Entry.first);
        return Entry.second->Gone.load() && (It == Present.end() || !(It->second == Entry.second->Id));
    });
    return Found;
}

bool SimulatedUsbDriver::ListInterfaces(const QUuid& Guid, QList<QByteArray>& Paths)
{
    Paths.clear();
    std::unique_lock<std::mutex> Lock(FState->ScanMutex);
    // A look that begins after this call does: one under way began earlier
    // and may have missed a device published since.
    FState->Scans.AwaitFresh(
        Lock, [] { return false; },
        [this](std::unique_lock<std::mutex>& Guard) {
            Guard.unlock();
            State::Scan Found = FState->ScanRoot();
            Guard.lock();
            FState->LastScan = std::move(Found);
        });
    const State::Scan& Found = FState->LastScan;
    if (Found.Error != 0) {
        SetLastUsbError(Found.Error);
        return false;
    }
    for (const State::Scan::Device& Device : Found.Live) {
        if (Device.Class == Guid)
            Paths.append(QByteArray(Device.Path.constData(), Device.Path.size()));  // a copy of the caller's own
    }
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
        std::shared_lock Lock(FState->Mutex);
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
    if (Number < 0 || !FState->Find(DevicePath, Name, Id))
        return FState->OpenFailed(USB_ERROR_FILE_NOT_FOUND, QString());
    {
        std::shared_lock Lock(FState->Mutex);
        if (FState->IsGoneLocked(Name, Id))
            return FState->OpenFailed(USB_ERROR_FILE_NOT_FOUND, QString());
    }

    // The device answers the connection at once: the pipe is ours (with its
    // direction and packet size), or it is not, and why.
    const Clock::time_point Deadline = After(FState->RequestTimeoutMs.load());
    FdGuard Fd(Connect(FState->SocketPath(Name, kv5usb::simusb::PipeSocketName(Number)), true, Deadline));
    if (Fd.Get() < 0) {
        const int Error = errno;
        return FState->OpenFailed(ConnectError(Error),
                                  QStringLiteral("pipe %1 of \"%2\" cannot be connected: %3")
                                      .arg(Number)
                                      .arg(Name, QString::fromLocal8Bit(std::strerror(Error))));
    }
    Endpoint Found;
    if (!FState->AwaitOpenAnswer(Fd.Get(), Name, Number, Found))
        return InvalidHandle;
    if (!Found.In) {
        // Not much more than a message of the host's writes waits for the
        // device: a device that stops taking them is soon felt.
        const int Bytes = kOutSendBufferBytes;
        (void)::setsockopt(Fd.Get(), SOL_SOCKET, SO_SNDBUF, &Bytes, sizeof Bytes);
    }

    auto Opening = std::make_shared<Pipe>();
    Opening->Fd = Fd.Release();
    Opening->In = Found.In;
    Opening->Number = Number;
    Opening->PacketSize = Found.PacketSize;
    if (Opening->In)
        Opening->Rx.reset(new char[kv5usb::simusb::MaxMessageBytes]);

    std::lock_guard Lock(FState->Mutex);
    std::shared_ptr<DeviceLink>& Link = FState->Links[Name];
    if (Link == nullptr || !(Link->Id == Id)) {
        Link = std::make_shared<DeviceLink>();
        Link->Name = Name;
        Link->Id = Id;
    }
    Opening->Link = Link;
    const Handle H = FState->NextHandle++;
    Opening->Self = H;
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
        // Looked at again once per frame, or at once when a wait saw it
        // readable or the last look found a message.
        const Clock::time_point Now = Clock::now();
        if (!P->MaybeWaiting.exchange(false) && Now - P->LastLook < kInFrame)
            return true;
        P->LastLook = Now;
        // The next transfer, if one has come: one message.
        char Control[CMSG_SPACE(sizeof(ucred))];
        iovec Into{P->Rx.get(), kv5usb::simusb::MaxMessageBytes};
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
        P->MaybeWaiting.store(true);  // another may have come behind it
        P->RxSize = Got;
        P->RxAt = 0;
        P->EndOwed = Got % P->PacketSize == 0;
    }
    if (P->RxAt < P->RxSize) {
        const auto Count = static_cast<std::uint32_t>(std::min<qsizetype>(Length, P->RxSize - P->RxAt));
        if (Count > 0)
            std::memcpy(Data, P->Rx.get() + P->RxAt, Count);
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
        std::shared_lock Lock(FState->Mutex);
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

    // The device's thread waits: nothing more comes to combine with what its
    // pipes hold, which goes now.
    for (std::size_t i = 0; i < Held.size(); ++i) {
        if (i == 0 || Held[i]->Link != Held[i - 1]->Link) {
            const Handle Combining = Held[i]->Link->Combining.load();
            if (Combining != InvalidHandle)
                FState->SendCombinedNow(Combining);
        }
    }
    const int Event = FState->StartWait(Wake);
    if (Event < 0)
        return UsbDriver::WaitForInput(Pipes, Count, Wake, TimeoutMs);
    // Looked at after the event is in place: a wake-up from now on reaches it.
    int Ready = 1;
    if (!Wake.load()) {
        std::vector<pollfd> Watch;
        Watch.reserve(Held.size() + 1);
        for (const auto& P : Held)
            Watch.push_back({P->Fd, POLLIN, 0});
        Watch.push_back({Event, POLLIN, 0});
        do
            Ready = ::poll(Watch.data(), Watch.size(), MsLeft(Deadline));
        while (Ready < 0 && errno == EINTR);
        if (Ready > 0 && Watch.back().revents != 0) {
            std::uint64_t Signals = 0;
            (void)!::read(Event, &Signals, sizeof Signals);
        }
        for (std::size_t i = 0; Ready > 0 && i < Held.size(); ++i) {
            if (Watch[i].revents != 0)
                Held[i]->MaybeWaiting.store(true);
        }
    }
    FState->EndWait(Wake, Event);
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
    // The device takes the writes to its pipes in the order they were made:
    // what another of its pipes combined goes first.
    const Handle Other = P->Link->Combining.load();
    if (Other != InvalidHandle && Other != PipeHandle)
        FState->SendCombinedNow(Other);

    const auto Count = std::min<std::uint32_t>(Length, kv5usb::simusb::MaxMessageBytes);
    const Clock::time_point Deadline = After(FState->WriteTimeoutMs.load());
    std::lock_guard Lock(P->M);
    auto Failure = [&P, this](State::Outcome Result) {
        if (Result == State::Outcome::Gone || P->Link->Gone.load())
            return FState->Failed(*P, "write");
        SetLastUsbError(P->Closed.load()                        ? USB_ERROR_INVALID_HANDLE
                            : Result == State::Outcome::Waiting ? USB_ERROR_SEM_TIMEOUT
                                                                : USB_ERROR_GEN_FAILURE);
        return false;
    };
    // Combined bytes that leave no room go first, waiting for room as a
    // write does; when the device does not take them, this write fails and
    // they stay.
    if (!P->Tx.empty() && P->Tx.size() + Count > kCombineBytes) {
        const State::Outcome Result = FState->SendCombinedLocked(*P, true, Deadline);
        if (Result != State::Outcome::Done)
            return Failure(Result);
    }
    if (Count <= kCombineBytes) {
        const bool First = P->Tx.empty();
        P->Tx.insert(P->Tx.end(), Data, Data + Count);
        Written = Count;
        if (First) {
            P->Link->Combining.store(PipeHandle);
            FState->FlushLater(P, After(FState->CombineDelayMs.load()));
        }
        return true;
    }
    // A long write is a message of its own.
    P->Tx.assign(Data, Data + Count);
    const State::Outcome Result = FState->SendCombinedLocked(*P, true, Deadline);
    if (Result != State::Outcome::Done) {
        P->Tx.clear();  // not written: the caller has it still
        return Failure(Result);
    }
    Written = Count;
    return true;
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
    // What it combined goes first, when it can at once (not while a write on
    // it waits for the device to take something). Then shut down now (the
    // device sees the pipe free, a wait or write on it in another thread
    // ends); the descriptor itself is closed with the last call that still
    // uses it.
    {
        std::unique_lock Lock(Closing->M, std::try_to_lock);
        if (Lock.owns_lock())
            (void)FState->SendCombinedLocked(*Closing, false, Clock::now());
    }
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
