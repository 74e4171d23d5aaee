#include "sim/SocketUsbDevicePort.h"

#include "usb/DockDescriptors.h"
#include "usb/SimulatedUsbProtocol.h"
#include "usb/USB.h"
#include "usb/UsbDriver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 8;
// Messages read from one host before the others get a turn.
constexpr int kReadsPerTurn = 64;
constexpr int kReadAll = 1 << 30;
// How long a pipe waits before it sends again when the system is short of
// buffers (ENOBUFS), which poll() does not wait out.
constexpr auto kNoBuffersPause = std::chrono::milliseconds(10);
// The send buffer a pipe's connection gets at least: a few of the largest
// messages, each with the kernel's bookkeeping.
constexpr int kSendBufferBytes = 4 * (kv5usb::simusb::MaxMessageBytes + 1024);
// How often a port on its way off the bus looks whether its hosts have read
// what it sent (nothing wakes it when they do).
constexpr int kLeavingPollMs = 1;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool fillAddress(const QString& path, sockaddr_un& address)
{
    const QByteArray native = QFile::encodeName(path);
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (native.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
    return true;
}

// A listening socket at path, or -1 with errno set.
int listenAt(const QString& path)
{
    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(fd, kListenBacklog) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

enum class Probe { Live, Dead, Unknown };

// Whether a publisher still serves the device socket at path.
Probe probeDevice(const QString& path, int& error)
{
    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        error = ENAMETOOLONG;
        return Probe::Unknown;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return Probe::Unknown;
    }
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    error = result == 0 ? 0 : errno;
    ::close(fd);
    if (result == 0 || error == EAGAIN || error == EINPROGRESS)
        return Probe::Live;  // EAGAIN: its backlog is full, but it listens
    if (error == ECONNREFUSED || error == ENOENT || error == ENOTSOCK)
        return Probe::Dead;
    return Probe::Unknown;
}

// True when the host has read every message sent on a connected socket (or
// the socket cannot tell).
bool hostReadAll(int fd)
{
    int unread = 0;
    return ::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0;
}

// True when the peer of a connected socket has closed its end.
bool peerHungUp(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// Closes a connection so that its host reads end of file: a connection
// closed with unread bytes gives its host a reset instead.
void closeCleanly(int& fd)
{
    if (fd < 0)
        return;
    char sink[4096];
    // Bounded: a host that keeps writing cannot hold the close up.
    for (int i = 0; i < 1024; ++i) {
        const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got < 0 || (got == 0 && peerHungUp(fd)))
            break;
    }
    closeFd(fd);
}

// Gives a pipe's connection room for the largest message: a smaller send
// buffer fails such a message with EMSGSIZE. False when the system does not
// allow enough (net.core.wmem_max).
bool ensureSendBuffer(int fd)
{
    auto current = [fd] {
        int bytes = 0;
        socklen_t size = sizeof bytes;
        return ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, &size) == 0 ? bytes : 0;
    };
    if (current() >= kSendBufferBytes)
        return true;
    // The kernel doubles what it is given, for its bookkeeping.
    const int asked = kSendBufferBytes / 2;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &asked, sizeof asked) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
    return current() >= kv5usb::simusb::MaxMessageBytes + 1024;
}

}  // namespace

struct SocketUsbDevicePort::Impl {
    struct Pipe {
        bool in = false;
        int packetSize = 0;  // wMaxPacketSize, as the open answer gives it
        int listenFd = -1;
        int hostFd = -1;                // the port's thread only, while it runs
        bool strayReported = false;     // the same
        Clock::time_point pausedUntil;  // the same: no sends before this
        // Guarded by mutex.
        bool hostConnected = false;
        bool overflowed = false;       // the host stopped reading: to be dropped
        std::deque<QByteArray> queue;  // whole transfers
        qsizetype sentOfFront = 0;     // bytes of queue.front() already sent
        qsizetype queuedBytes = 0;     // bytes not yet sent

        // A host came or went: nothing queued for the one before reaches the next.
        void startSessionLocked(bool connected)
        {
            hostConnected = connected;
            overflowed = false;
            queue.clear();
            sentOfFront = 0;
            queuedBytes = 0;
        }
    };
    struct Request {
        int fd = -1;
        Clock::time_point deadline;
    };

    QString name;
    QString rootSetting;
    QString folder;  // set by plug(), owner thread
    QString error;   // owner thread

    // Fixed while the thread runs.
    QByteArray descriptors;
    std::vector<Pipe> pipes;
    int deviceFd = -1;
    int wakeFd = -1;
    int guidFd = -1;  // the guid file, locked while the device is served

    std::vector<Request> requests;  // the port's thread only, while it runs

    std::mutex mutex;  // guards the Pipe fields so marked
    std::mutex handlerMutex;
    OutHandler outHandler;
    ConnectionHandler connectionHandler;

    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> plugged{false};
    std::atomic<qint64> dropped{0};
    std::atomic<bool> folderRemoved{false};
    // Bit n set: OUT pipe n is not read (setReading). Kept across plugs.
    std::atomic<std::uint64_t> unread{0};
    // unplugOnceSent(): the thread takes nothing more and sends what is
    // queued; sentAll once the hosts have read all of it.
    std::atomic<bool> leaving{false};
    std::atomic<bool> sentAll{false};
    bool bufferReported = false;  // the port's thread only
    QString failure;              // guarded by mutex: why the thread stopped serving

    // --- owner thread ------------------------------------------------------
    bool prepareRoot(const QString& root);
    bool takeName(const QString& path);
    bool build(const QString& temporary, const QUuid& guid);
    void closeConnections();
    void closeAll();
    void removeFolder(const QString& path) const;
    void wake() const;

    // --- the port's thread ---------------------------------------------------
    void run();
    void acceptOn(int index);
    void acceptRequests();
    void serveRequest(Request& request);
    bool isReading(int index) const;
    void readHost(int index, int most);
    void checkSentAll();
    void dropHost(int index);
    void flush(int index);
    void deliver(int index, const QByteArray& bytes);
    void reportConnection(int index, bool connected);
};

// --- publishing -------------------------------------------------------------

bool SocketUsbDevicePort::Impl::prepareRoot(const QString& root)
{
    const QByteArray native = QFile::encodeName(root);
    if (::mkdir(native.constData(), 0700) != 0 && errno == ENOENT) {
        // Parents first (with the usual mode), the root itself private.
        QDir().mkpath(QFileInfo(root).absolutePath());
        ::mkdir(native.constData(), 0700);
    }
    struct stat info { };
    if (::lstat(native.constData(), &info) != 0) {
        error = QStringLiteral("cannot create the folder %1: %2").arg(root, systemError(errno));
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        error = QStringLiteral("%1 is a symbolic link, not a folder; remove it or set %2 to another folder")
                    .arg(root, QLatin1String(kv5usb::simusb::RootVariable));
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        error = QStringLiteral("%1 is not a folder of this user; remove it or set %2 to another folder")
                    .arg(root, QLatin1String(kv5usb::simusb::RootVariable));
        return false;
    }
    // Hosts list no device in a folder others can write to.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = QStringLiteral("%1 is writable by other users (mode %2), so hosts would not list its devices; make "
                               "it private (chmod 700 %1) or set %3 to another folder")
                    .arg(root)
                    .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'))
                    .arg(QLatin1String(kv5usb::simusb::RootVariable));
        return false;
    }
    return true;
}

// Clears the way for the device at path: nothing there, or a folder whose
// publisher is gone (removed here).
bool SocketUsbDevicePort::Impl::takeName(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info { };
    if (::lstat(native.constData(), &info) != 0)
        return true;
    if (!S_ISDIR(info.st_mode)) {
        error = QStringLiteral("%1 exists and is not a device folder; remove it or choose another name").arg(path);
        return false;
    }
    int probeError = 0;
    switch (probeDevice(path + QLatin1Char('/') + QLatin1String(kv5usb::simusb::DeviceSocketName), probeError)) {
    case Probe::Live:
        error = QStringLiteral("the name %1 is taken: another simulator publishes a device in %2").arg(name, path);
        return false;
    case Probe::Unknown:
        error = QStringLiteral("cannot tell whether %1 is in use: %2").arg(path, systemError(probeError));
        return false;
    case Probe::Dead:
        break;
    }
    if (!QDir(path).removeRecursively()) {
        error = QStringLiteral("cannot remove the stale device folder %1").arg(path);
        return false;
    }
    return true;
}

bool SocketUsbDevicePort::Impl::build(const QString& temporary, const QUuid& guid)
{
    // Kept open, with a read lock on it, while the device is served: hosts
    // tell a living device by the lock without calling on it.
    const QString guidPath = temporary + QLatin1Char('/') + QLatin1String(kv5usb::simusb::GuidFileName);
    const QByteArray text = guid.toString(QUuid::WithBraces).toLatin1() + '\n';
    guidFd = ::open(QFile::encodeName(guidPath).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (guidFd < 0 || ::write(guidFd, text.constData(), std::size_t(text.size())) != text.size()) {
        error = QStringLiteral("cannot write %1: %2").arg(guidPath, systemError(errno));
        return false;
    }
    struct flock lock { };
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    (void)::fcntl(guidFd, F_OFD_SETLK, &lock);  // without it, hosts call on the device to see it alive
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        const QString path = temporary + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(int(i));
        pipes[i].listenFd = listenAt(path);
        if (pipes[i].listenFd < 0) {
            error = QStringLiteral("cannot listen on %1: %2").arg(path, systemError(errno));
            return false;
        }
    }
    const QString devicePath = temporary + QLatin1Char('/') + QLatin1String(kv5usb::simusb::DeviceSocketName);
    deviceFd = listenAt(devicePath);
    if (deviceFd < 0) {
        error = QStringLiteral("cannot listen on %1: %2").arg(devicePath, systemError(errno));
        return false;
    }
    return true;
}

// Everything but the wake-up descriptor, which the owner thread may still use.
void SocketUsbDevicePort::Impl::closeConnections()
{
    for (Request& request : requests)
        closeFd(request.fd);
    requests.clear();
    // Taken and read out, a connection gives its host end of file, as
    // unplugging should; one not yet taken would give a reset.
    for (Pipe& pipe : pipes) {
        closeCleanly(pipe.hostFd);
        if (pipe.listenFd >= 0) {
            for (int fd; (fd = ::accept4(pipe.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
                closeCleanly(fd);
        }
        closeFd(pipe.listenFd);
    }
    closeFd(deviceFd);
    closeFd(guidFd);  // the folder has gone first, or was never in place
    std::lock_guard lock(mutex);
    for (Pipe& pipe : pipes)
        pipe.startSessionLocked(false);
}

void SocketUsbDevicePort::Impl::closeAll()
{
    closeConnections();
    closeFd(wakeFd);
}

void SocketUsbDevicePort::Impl::removeFolder(const QString& path) const
{
    // Only what the port made there; a folder someone else filled stays.
    QDir dir(path);
    dir.remove(QLatin1String(kv5usb::simusb::DeviceSocketName));
    for (std::size_t i = 0; i < pipes.size(); ++i)
        dir.remove(kv5usb::simusb::PipeSocketName(int(i)));
    dir.remove(QLatin1String(kv5usb::simusb::GuidFileName));
    if (::rmdir(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        qWarning("kv5-dock-sim: cannot remove the device folder %s: %s", qPrintable(path), std::strerror(errno));
}

void SocketUsbDevicePort::Impl::wake() const
{
    if (wakeFd < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
}

// --- the port's thread ------------------------------------------------------

void SocketUsbDevicePort::Impl::run()
{
    std::vector<pollfd> fds;
    enum Kind { Wake, Device, Listener, Host, RequestFd };
    std::vector<std::pair<Kind, int>> owners;
    while (!stopping.load()) {
        fds.clear();
        owners.clear();
        auto watch = [&](int fd, short events, Kind kind, int index) {
            fds.push_back(pollfd{fd, events, 0});
            owners.emplace_back(kind, index);
        };
        watch(wakeFd, POLLIN, Wake, 0);
        watch(deviceFd, POLLIN, Device, 0);
        for (std::size_t i = 0; i < pipes.size(); ++i)
            watch(pipes[i].listenFd, POLLIN, Listener, int(i));
        int timeoutMs = -1;
        const Clock::time_point now = Clock::now();
        auto wakeAt = [&](Clock::time_point at) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
            const int ms = int(std::max<std::int64_t>(0, left.count()) + 1);
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        };
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            Pipe& pipe = pipes[i];
            if (pipe.hostFd < 0)
                continue;
            bool pending = false;
            {
                std::lock_guard lock(mutex);
                pending = !pipe.queue.empty();
            }
            // Short of buffers, the socket may well be writable: a pause, not
            // POLLOUT, keeps the thread from spinning.
            const bool paused = pending && now < pipe.pausedUntil;
            if (paused)
                wakeAt(pipe.pausedUntil);
            // A pipe not read is watched only for its host going away.
            const short in = !pipe.in && !isReading(int(i)) ? short(0) : short(POLLIN);
            watch(pipe.hostFd, short(in | POLLRDHUP | (pending && !paused ? POLLOUT : 0)), Host, int(i));
        }
        for (std::size_t i = 0; i < requests.size(); ++i) {
            watch(requests[i].fd, POLLIN | POLLRDHUP, RequestFd, int(i));
            wakeAt(requests[i].deadline);
        }
        if (leaving.load() && !sentAll.load())
            timeoutMs = timeoutMs < 0 ? kLeavingPollMs : std::min(timeoutMs, kLeavingPollMs);
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeoutMs);
        if (ready < 0 && errno != EINTR) {
            // Unserved, the device must not stay listed: it is unplugged.
            const int code = errno;
            {
                std::lock_guard lock(mutex);
                failure = QStringLiteral("the device %1 stopped serving and was unplugged: poll: %2")
                              .arg(name, systemError(code));
            }
            qWarning("kv5-dock-sim: the device %s stopped serving and was unplugged: poll: %s", qPrintable(name),
                     std::strerror(code));
            if (!folderRemoved.exchange(true))
                removeFolder(folder);
            closeConnections();
            plugged.store(false);
            return;
        }
        if (stopping.load())
            return;
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wakeFd, &count, sizeof count);
        }

        // Only the sockets poll() named are looked at: with many devices in one
        // process, every call on a socket that has nothing costs them all.
        // Hosts that left before new ones came are gone first: a host that
        // closes all its pipes and opens them again is seen to do so.
        constexpr short hungUp = POLLHUP | POLLRDHUP | POLLERR;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            const auto [kind, index] = owners[k];
            if (kind == Host && (fds[k].revents & hungUp) != 0 && pipes[std::size_t(index)].hostFd == fds[k].fd)
                readHost(index, kReadAll);
        }
        // Then new hosts: a host that connected one pipe before it wrote to
        // another is connected before its write is handed on, so the answer
        // finds it.
        for (std::size_t k = 0; k < fds.size(); ++k) {
            const auto [kind, index] = owners[k];
            if (fds[k].revents == 0)
                continue;
            if (kind == Listener)
                acceptOn(index);
            else if (kind == Device)
                acceptRequests();
        }

        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0)
                continue;
            const auto [kind, index] = owners[k];
            if (kind == Host && pipes[std::size_t(index)].hostFd == fds[k].fd)
                readHost(index, kReadsPerTurn);
            else if (kind == RequestFd)
                serveRequest(requests[std::size_t(index)]);
        }
        const Clock::time_point later = Clock::now();
        for (Request& request : requests) {
            if (request.fd >= 0 && later >= request.deadline)
                closeFd(request.fd);
        }
        requests.erase(std::remove_if(requests.begin(), requests.end(), [](const Request& r) { return r.fd < 0; }),
                       requests.end());
        for (std::size_t i = 0; i < pipes.size(); ++i)
            flush(int(i));
        if (leaving.load())
            checkSentAll();
    }
}

void SocketUsbDevicePort::Impl::checkSentAll()
{
    for (const Pipe& pipe : pipes) {
        if (!pipe.in || pipe.hostFd < 0)
            continue;
        bool queued = false;
        {
            std::lock_guard lock(mutex);
            queued = !pipe.queue.empty() && !pipe.overflowed;
        }
        if (queued || !hostReadAll(pipe.hostFd))
            return;
    }
    sentAll.store(true);
}

bool SocketUsbDevicePort::Impl::isReading(int index) const
{
    return !leaving.load() && (index >= 64 || ((unread.load() >> index) & 1U) == 0);
}

void SocketUsbDevicePort::Impl::acceptOn(int index)
{
    Pipe& pipe = pipes[std::size_t(index)];
    for (;;) {
        const int fd = ::accept4(pipe.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // A host that closed the pipe and opened it again since the hung-up
        // hosts were dropped: its old connection goes now, not the new one.
        if (pipe.hostFd >= 0 && peerHungUp(pipe.hostFd))
            readHost(index, kReadAll);
        if (pipe.hostFd >= 0) {
            // One host per pipe: the newcomer is told so, and why.
            const QByteArray refusal = kv5usb::simusb::RefuseOpen(
                kv5usb::USB_ERROR_ACCESS_DENIED,
                QStringLiteral("pipe %1 of %2 is held by another host").arg(index).arg(name));
            [[maybe_unused]] const ssize_t sent =
                ::send(fd, refusal.constData(), std::size_t(refusal.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
            ::close(fd);
            continue;
        }
        if (!ensureSendBuffer(fd) && !std::exchange(bufferReported, true))
            qWarning("kv5-dock-sim: the system allows %s too small a socket buffer for a message of %d bytes; "
                     "raise net.core.wmem_max",
                     qPrintable(name), kv5usb::simusb::MaxMessageBytes);
        // The answer goes first, at once: nothing is queued for a new host yet,
        // and its socket buffer is empty.
        const QByteArray answer = kv5usb::simusb::AcceptOpen(pipe.in, pipe.packetSize);
        if (::send(fd, answer.constData(), std::size_t(answer.size()), MSG_DONTWAIT | MSG_NOSIGNAL) != answer.size()) {
            qWarning("kv5-dock-sim: the device %s could not answer the open of pipe %d: %s", qPrintable(name), index,
                     std::strerror(errno));
            ::close(fd);
            continue;
        }
        pipe.hostFd = fd;
        pipe.strayReported = false;
        pipe.pausedUntil = {};
        {
            std::lock_guard lock(mutex);
            pipe.startSessionLocked(true);
        }
        reportConnection(index, true);
    }
}

void SocketUsbDevicePort::Impl::acceptRequests()
{
    for (;;) {
        const int fd = ::accept4(deviceFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (int(requests.size()) >= kMaxPendingRequests) {
            ::close(fd);
            continue;
        }
        requests.push_back(Request{fd, Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs)});
    }
}

void SocketUsbDevicePort::Impl::serveRequest(Request& request)
{
    if (request.fd < 0)
        return;
    char buffer[64];
    const ssize_t got = ::recv(request.fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            closeFd(request.fd);
        return;
    }
    if (got == 0 && peerHungUp(request.fd)) {
        closeFd(request.fd);  // a look whether the device is alive
        return;
    }
    QByteArray answer(4, '\0');
    std::uint32_t code = kv5usb::USB_ERROR_INVALID_PARAMETER;
    if (got == qsizetype(kv5usb::simusb::RequestSize)) {
        const std::uint32_t control = kv5usb::simusb::GetLe32(buffer);
        const std::uint32_t most = kv5usb::simusb::GetLe32(buffer + 4);
        if (control == IOCTL_GET_DEVICE_INFO) {
            code = kv5usb::USB_ERROR_SUCCESS;
            answer.append(
                descriptors.left(qsizetype(std::min<std::uint64_t>(most, std::uint64_t(descriptors.size())))));
        } else {
            code = kv5usb::USB_ERROR_INVALID_FUNCTION;
        }
    }
    kv5usb::simusb::PutLe32(answer.data(), code);
    if (::send(request.fd, answer.constData(), std::size_t(answer.size()), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
        qWarning("kv5-dock-sim: the device %s could not answer a descriptor request: %s", qPrintable(name),
                 std::strerror(errno));
    closeFd(request.fd);
}

// At most `most` messages: a host that writes steadily must leave the thread
// to the other pipes, the descriptor requests and unplug(); poll() reports
// the rest.
void SocketUsbDevicePort::Impl::readHost(int index, int most)
{
    Pipe& pipe = pipes[std::size_t(index)];
    QByteArray buffer(kv5usb::simusb::MaxMessageBytes, Qt::Uninitialized);
    for (int read = 0; read < most && !stopping.load(); ++read) {
        if (pipe.hostFd < 0)
            return;
        // A pipe not read keeps what its host writes in the socket, so that
        // the host's writes wait and time out; also from one message to the
        // next, when the out handler stopped it. Only a host that leaves has
        // it all read out: its writes went through, and it is taken in.
        if (!pipe.in && most != kReadAll && !isReading(index))
            return;
        const ssize_t got = ::recv(pipe.hostFd, buffer.data(), std::size_t(buffer.size()), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
            const int code = errno;
            if (code == EINTR)
                continue;
            if (code != EAGAIN && code != EWOULDBLOCK)
                dropHost(index);
            return;
        }
        if (got == 0) {
            // End of file and an empty message read alike; only the first
            // leaves the socket hung up.
            if (peerHungUp(pipe.hostFd)) {
                dropHost(index);
                return;
            }
            continue;
        }
        if (pipe.in) {
            if (!std::exchange(pipe.strayReported, true))
                qWarning("kv5-dock-sim: the host writes to IN pipe %d of %s; ignored", index, qPrintable(name));
            continue;
        }
        if (got > buffer.size())
            qWarning("kv5-dock-sim: a message of %lld bytes on pipe %d of %s was cut to %lld", qlonglong(got), index,
                     qPrintable(name), qlonglong(buffer.size()));
        deliver(index, QByteArray(buffer.constData(), std::min<qsizetype>(got, buffer.size())));
    }
}

void SocketUsbDevicePort::Impl::dropHost(int index)
{
    Pipe& pipe = pipes[std::size_t(index)];
    closeCleanly(pipe.hostFd);
    {
        std::lock_guard lock(mutex);
        pipe.startSessionLocked(false);
    }
    reportConnection(index, false);
}

void SocketUsbDevicePort::Impl::flush(int index)
{
    Pipe& pipe = pipes[std::size_t(index)];
    if (pipe.hostFd < 0)
        return;
    const Clock::time_point now = Clock::now();
    bool lost = false;
    {
        std::lock_guard lock(mutex);
        lost = pipe.overflowed;
        if (!lost && now < pipe.pausedUntil)
            return;
        // One message per transfer, longer ones as several of the largest.
        while (!lost && !pipe.queue.empty()) {
            const QByteArray& transfer = pipe.queue.front();
            const qsizetype size =
                std::min<qsizetype>(transfer.size() - pipe.sentOfFront, kv5usb::simusb::MaxMessageBytes);
            const ssize_t sent = ::send(pipe.hostFd, transfer.constData() + pipe.sentOfFront, std::size_t(size),
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                const int code = errno;
                if (code == EINTR)
                    continue;
                if (code == ENOBUFS)
                    pipe.pausedUntil = now + kNoBuffersPause;
                else if (code != EAGAIN && code != EWOULDBLOCK)
                    lost = true;
                break;
            }
            pipe.sentOfFront += size;
            pipe.queuedBytes -= size;
            if (pipe.sentOfFront >= transfer.size()) {
                pipe.queue.pop_front();
                pipe.sentOfFront = 0;
            }
        }
    }
    if (lost)
        dropHost(index);
}

void SocketUsbDevicePort::Impl::deliver(int index, const QByteArray& bytes)
{
    std::lock_guard lock(handlerMutex);
    if (outHandler)
        outHandler(index, bytes);
}

void SocketUsbDevicePort::Impl::reportConnection(int index, bool connected)
{
    std::lock_guard lock(handlerMutex);
    if (connectionHandler)
        connectionHandler(index, connected);
}

// --- SocketUsbDevicePort ------------------------------------------------------

SocketUsbDevicePort::SocketUsbDevicePort(const QString& name, const QString& root)
    : d(std::make_unique<Impl>())
{
    d->name = name;
    d->rootSetting = root;
}

SocketUsbDevicePort::~SocketUsbDevicePort()
{
    unplug();
}

bool SocketUsbDevicePort::plug(const QUuid& classGuid, const QByteArray& descriptors)
{
    if (d->plugged.load()) {
        d->error = QStringLiteral("the device %1 is plugged in already").arg(d->name);
        return false;
    }
    unplug();  // what is left of a port whose thread stopped serving
    {
        std::lock_guard lock(d->mutex);
        d->failure.clear();
    }
    if (!kv5usb::simusb::IsValidDeviceName(d->name)) {
        d->error = QStringLiteral("'%1' is not a device name: 1 to %2 letters, digits, '-' or '_'")
                       .arg(d->name)
                       .arg(kv5usb::simusb::MaxNameLength);
        return false;
    }
    const QString root = d->rootSetting.isEmpty() ? kv5usb::simusb::RootFolder() : QDir::cleanPath(d->rootSetting);
    d->folder = root + QLatin1Char('/') + d->name;
    // The longest socket path, in the hidden folder it is built in.
    const QString longest = root + QStringLiteral("/.%1.XXXXXX/PIPE00").arg(d->name);
    if (QFile::encodeName(longest).size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
        d->error = QStringLiteral("the folder %1 is too deep for socket paths (at most %2 bytes); set %3 to a "
                                  "shorter one")
                       .arg(root)
                       .arg(sizeof(sockaddr_un::sun_path) - 1)
                       .arg(QLatin1String(kv5usb::simusb::RootVariable));
        return false;
    }
    if (!d->prepareRoot(root) || !d->takeName(d->folder))
        return false;

    d->descriptors = QByteArray(descriptors.constData(), descriptors.size());
    d->pipes.clear();
    for (const PipeEndpoint& endpoint : PipeEndpointsOf(d->descriptors)) {
        Impl::Pipe pipe;
        pipe.in = endpoint.In;
        pipe.packetSize = endpoint.PacketSize;
        d->pipes.push_back(std::move(pipe));
    }

    QByteArray temporary = QFile::encodeName(root + QStringLiteral("/.%1.XXXXXX").arg(d->name));
    if (::mkdtemp(temporary.data()) == nullptr) {
        d->error = QStringLiteral("cannot create a folder in %1: %2").arg(root, systemError(errno));
        return false;
    }
    const QString building = QFile::decodeName(temporary);
    auto fail = [this, &building] {
        d->closeAll();
        QDir(building).removeRecursively();
        return false;
    };
    if (!d->build(building, classGuid))
        return fail();
    // Into place in one step: a host never sees a half-made device, and of two
    // publishers of one name only one gets it.
    if (::rename(temporary.constData(), QFile::encodeName(d->folder).constData()) != 0) {
        const int error = errno;
        d->error = error == EEXIST || error == ENOTEMPTY
            ? QStringLiteral("the name %1 is taken: another simulator published %2 just now").arg(d->name, d->folder)
            : QStringLiteral("cannot create %1: %2").arg(d->folder, systemError(error));
        return fail();
    }
    d->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->wakeFd < 0) {
        d->error = QStringLiteral("cannot start serving %1: %2").arg(d->folder, systemError(errno));
        d->removeFolder(d->folder);
        d->closeAll();
        return false;
    }
    d->error.clear();
    d->folderRemoved.store(false);
    d->stopping.store(false);
    d->plugged.store(true);
    d->thread = std::thread([impl = d.get()] { impl->run(); });
    return true;
}

void SocketUsbDevicePort::unplug()
{
    d->plugged.store(false);
    // Also when the thread stopped on its own: it is joined here.
    if (!d->thread.joinable())
        return;
    d->stopping.store(true);
    d->wake();
    d->thread.join();
    // Gone from the listing before the hosts read end of file.
    if (!d->folderRemoved.exchange(true))
        d->removeFolder(d->folder);
    d->closeAll();
}

void SocketUsbDevicePort::unplugOnceSent()
{
    if (d->plugged.load() && d->thread.joinable()) {
        d->sentAll.store(false);
        d->leaving.store(true);
        d->wake();
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kLeaveWaitMs);
        while (!d->sentAll.load() && d->plugged.load() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(kLeavingPollMs));
    }
    unplug();
    d->leaving.store(false);
}

void SocketUsbDevicePort::setReading(int pipe, bool reading)
{
    if (pipe < 0 || pipe >= 64)
        return;
    const std::uint64_t bit = std::uint64_t(1) << pipe;
    if (reading)
        d->unread.fetch_and(~bit);
    else
        d->unread.fetch_or(bit);
    d->wake();
}

bool SocketUsbDevicePort::isPlugged() const
{
    return d->plugged.load();
}

void SocketUsbDevicePort::setOutHandler(OutHandler handler)
{
    std::lock_guard lock(d->handlerMutex);
    d->outHandler = std::move(handler);
}

void SocketUsbDevicePort::setConnectionHandler(ConnectionHandler handler)
{
    std::lock_guard lock(d->handlerMutex);
    d->connectionHandler = std::move(handler);
}

void SocketUsbDevicePort::sendTransfer(int pipe, const QByteArray& bytes)
{
    if (!d->plugged.load() || pipe < 0 || pipe >= int(d->pipes.size()) || !d->pipes[std::size_t(pipe)].in)
        return;
    Impl::Pipe& target = d->pipes[std::size_t(pipe)];
    {
        std::lock_guard lock(d->mutex);
        if (!target.hostConnected)
            return;
        // Whatever its size, a transfer is queued when nothing waits; past
        // the bound the host loses its connection rather than a piece of the
        // data it would not notice is missing.
        if (!target.queue.empty() && target.queuedBytes + bytes.size() > kMaxQueuedBytes) {
            d->dropped.fetch_add(1 + qint64(target.queue.size()));
            qWarning("kv5-dock-sim: the host does not read pipe %d of %s (%lld bytes wait for it); its connection "
                     "is closed",
                     pipe, qPrintable(d->name), qlonglong(target.queuedBytes));
            target.startSessionLocked(false);
            target.overflowed = true;  // the thread drops the connection
        } else {
            // Our own copy: the caller's bytes stay with the caller's thread.
            target.queue.emplace_back(bytes.constData(), bytes.size());
            target.queuedBytes += bytes.size();
        }
    }
    d->wake();
}

QString SocketUsbDevicePort::errorString() const
{
    {
        std::lock_guard lock(d->mutex);
        if (!d->failure.isEmpty())
            return d->failure;
    }
    return d->error;
}

QString SocketUsbDevicePort::location() const
{
    if (!d->folder.isEmpty())
        return d->folder;
    const QString root = d->rootSetting.isEmpty() ? kv5usb::simusb::RootFolder() : QDir::cleanPath(d->rootSetting);
    return root + QLatin1Char('/') + d->name;
}

QString SocketUsbDevicePort::name() const
{
    return d->name;
}

qint64 SocketUsbDevicePort::droppedTransfers() const
{
    return d->dropped.load();
}

}  // namespace sim
