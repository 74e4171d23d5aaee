// The simulated USB dock published as a folder of sockets, driven by a host made
// of plain AF_UNIX SOCK_SEQPACKET sockets: publishing, descriptor requests, pipes
// and their one-host rule, the dock's answers, a stale or live folder of the same
// name, a root others can write to, unplug, reconnecting, a host that stops
// reading and one that writes without pause.

#include "sim/SimulatedKv5Dock.h"
#include "sim/SocketUsbDevicePort.h"
#include "sim/UsbDockHost.h"
#include "sim/UsbDockSimulator.h"
#include "usb/DockDescriptors.h"
#include "usb/SimulatedUsbProtocol.h"
#include "usb/USB.h"
#include "usb/UsbDriver.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using sim::SimulatedKv5Dock;
using sim::SocketUsbDevicePort;
using sim::UsbDockSimulator;

namespace {

constexpr int kWaitMs = 5000;
constexpr int kUserDataOut = 0;
constexpr int kControlIn = 2;
constexpr int kControlOut = 3;

// One host-side socket; closed with the object.
class HostSocket {
public:
    HostSocket() = default;
    explicit HostSocket(int fd)
        : m_fd(fd)
    { }
    HostSocket(HostSocket&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    { }
    HostSocket& operator=(HostSocket&& other) noexcept
    {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }
    ~HostSocket() { close(); }

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// Connects to the socket at path; -1 errno on failure.
HostSocket connectTo(const QString& path, int* error = nullptr)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (error != nullptr)
            *error = errno;
        if (fd >= 0)
            ::close(fd);
        return HostSocket();
    }
    return HostSocket(fd);
}

bool sendMessage(const HostSocket& socket, const QByteArray& bytes)
{
    return ::send(socket.fd(), bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// What one wait for a message on a host socket gave.
struct Received {
    enum Kind { Message, EndOfFile, Nothing } kind = Nothing;
    QByteArray bytes;
};

// Waits for the next message (or end of file), running the event loop meanwhile
// so that the dock can answer.
Received receive(const HostSocket& socket, int waitMs = kWaitMs)
{
    Received result;
    [[maybe_unused]] const bool done = QTest::qWaitFor(
        [&] {
            pollfd p{socket.fd(), POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 5) <= 0)
                return false;
            QByteArray buffer(kv5usb::simusb::MaxMessageBytes, Qt::Uninitialized);
            const ssize_t got = ::recv(socket.fd(), buffer.data(), std::size_t(buffer.size()), MSG_DONTWAIT);
            if (got < 0)
                return errno != EAGAIN;
            if (got == 0 && (p.revents & (POLLHUP | POLLRDHUP)) != 0) {
                result.kind = Received::EndOfFile;
                return true;
            }
            result.kind = Received::Message;
            result.bytes = buffer.left(got);
            return true;
        },
        waitMs);
    return result;
}

QByteArray le32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

// The device's answer to a pipe connection: the first message on it.
kv5usb::simusb::OpenAnswer answerOf(const HostSocket& socket)
{
    const Received got = receive(socket);
    if (got.kind != Received::Message)
        return {};
    return kv5usb::simusb::ReadOpenAnswer(got.bytes.constData(), got.bytes.size());
}

bool accepted(const HostSocket& socket)
{
    const kv5usb::simusb::OpenAnswer answer = answerOf(socket);
    return answer.Valid && answer.Error == 0;
}

// Opens the pipe whose socket is at path: connects and takes the device's
// acceptance. A closed socket when it cannot connect or is not accepted.
HostSocket openPipeAt(const QString& path)
{
    HostSocket socket = connectTo(path);
    if (socket.isOpen() && !accepted(socket))
        socket.close();
    return socket;
}

bool isSocket(const QString& path)
{
    struct stat info { };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Leaves a socket file at path that nobody listens on, as a publisher that died does.
void deadSocketAt(const QString& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    QVERIFY(fd >= 0);
    QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    QCOMPARE(::listen(fd, 1), 0);
    ::close(fd);
}

// A simulated dock published under a name in the test's root.
struct PublishedDock {
    explicit PublishedDock(const QString& name)
        : port(name)
        , sim(port)
    { }
    QString folder() const { return port.location(); }
    QString socketPath(const QString& file) const { return folder() + QLatin1Char('/') + file; }
    HostSocket openPipe(int pipe) const { return openPipeAt(socketPath(kv5usb::simusb::PipeSocketName(pipe))); }

    SocketUsbDevicePort port;
    UsbDockSimulator sim;
};

}  // namespace

// A published port with a host holding IN pipe 1; connected follows that
// host's connection as the port reports it.
struct PortWithHost {
    std::atomic<bool> connected{false};
    SocketUsbDevicePort port;
    HostSocket host;

    explicit PortWithHost(const QString& name)
        : port(name)
    {
        port.setConnectionHandler([this](int pipe, bool now) {
            if (pipe == 1)
                connected.store(now);
        });
    }

    QString pipePath() const { return port.location() + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(1); }

    // Plugs the port and connects the host; false (with the reason in
    // why) when either fails or the port does not see the host in time.
    bool start(QString& why)
    {
        if (!port.plug(VeltronaKV5InterfaceGuid, Kv5DockDescriptorSet())) {
            why = port.errorString();
            return false;
        }
        host = openPipeAt(pipePath());
        if (!host.isOpen()) {
            why = QStringLiteral("cannot connect to ") + pipePath();
            return false;
        }
        if (!QTest::qWaitFor([this] { return connected.load(); }, kWaitMs)) {
            why = QStringLiteral("the port did not see the host");
            return false;
        }
        return true;
    }
};

class TestSocketUsbPort : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void publishesTheDeviceFolder();
    void descriptorRequests_data();
    void descriptorRequests();
    void commandsAndDataReachTheDock();
    void pipeOpenIsAnsweredWithItsEndpoint_data();
    void pipeOpenIsAnsweredWithItsEndpoint();
    void secondHostOfAPipeIsRefused();
    void staleFolderIsReplaced();
    void liveNameIsRefused();
    void invalidNameIsRefused();
    void unsafeRootIsRefused_data();
    void unsafeRootIsRefused();
    void unplugRemovesTheFolderAndEndsTheConnections();
    void portThatCannotServeUnplugsItself();
    void reconnectStartsClean();
    void pipeOpenedAgainAtOnceIsTaken();
    void transfersKeepTheirBounds();
    void longTransferIsQueuedWhole();
    void hostThatStopsReadingCostsBoundedMemory();
    void steadyWriterLeavesRoomForTheOthers();
    void unreadPipeKeepsWhatTheHostWrites();
    void stalledDockLeavesTheHostsWritesWaiting();
    void dockLeavesOnceTheHostHasItsAck();
    void dockPaceHoldsWhileItsThreadIsBusy();
    void dockComesBackAfterLosingItsLink_data();
    void dockComesBackAfterLosingItsLink();

private:
    QTemporaryDir m_dir;
    QString m_root;
};

void TestSocketUsbPort::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A root that does not exist yet: the first publisher makes it.
    m_root = m_dir.path() + QStringLiteral("/usb/root");
    qputenv(kv5usb::simusb::RootVariable, QFile::encodeName(m_root));
}

void TestSocketUsbPort::publishesTheDeviceFolder()
{
    PublishedDock dock(QStringLiteral("dock-a"));
    QCOMPARE(dock.folder(), m_root + QStringLiteral("/dock-a"));
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    QVERIFY(dock.sim.isPlugged());

    struct stat info { };
    QCOMPARE(::stat(QFile::encodeName(m_root).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0700u);

    QFile guid(dock.socketPath(QLatin1String(kv5usb::simusb::GuidFileName)));
    QVERIFY(guid.open(QIODevice::ReadOnly));
    QCOMPARE(guid.readAll(), VeltronaKV5InterfaceGuid.toString(QUuid::WithBraces).toLatin1() + '\n');
    // Held locked while the device is served: hosts see it alive by that.
    struct flock lock { };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    QCOMPARE(::fcntl(guid.handle(), F_OFD_GETLK, &lock), 0);
    QCOMPARE(lock.l_type, short(F_RDLCK));
    QVERIFY(isSocket(dock.socketPath(QLatin1String(kv5usb::simusb::DeviceSocketName))));
    for (int pipe = 0; pipe < 4; ++pipe)
        QVERIFY2(isSocket(dock.socketPath(kv5usb::simusb::PipeSocketName(pipe))),
                 qPrintable(kv5usb::simusb::PipeSocketName(pipe)));
    QVERIFY(!QFile::exists(dock.socketPath(kv5usb::simusb::PipeSocketName(4))));
    // Nothing else: the folder it was built in is gone.
    QCOMPARE(QDir(m_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("dock-a")});
}

void TestSocketUsbPort::descriptorRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray set = Kv5DockDescriptorSet();
    QTest::newRow("whole set") << le32(IOCTL_GET_DEVICE_INFO) + le32(256) << le32(0) + set;
    QTest::newRow("at most 9 bytes") << le32(IOCTL_GET_DEVICE_INFO) + le32(9) << le32(0) + set.left(9);
    QTest::newRow("nothing wanted") << le32(IOCTL_GET_DEVICE_INFO) + le32(0) << le32(0);
    QTest::newRow("unknown code") << le32(IOCTL_GET_DEVICE_INFO + 4) + le32(256)
                                  << le32(kv5usb::USB_ERROR_INVALID_FUNCTION);
    QTest::newRow("short request") << QByteArray("\0\0\x22", 3) << le32(kv5usb::USB_ERROR_INVALID_PARAMETER);
}

void TestSocketUsbPort::descriptorRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);

    PublishedDock dock(QStringLiteral("descriptors"));
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    const HostSocket device = connectTo(dock.socketPath(QLatin1String(kv5usb::simusb::DeviceSocketName)));
    QVERIFY(device.isOpen());
    QVERIFY(sendMessage(device, request));
    const Received first = receive(device);
    QCOMPARE(first.kind, Received::Message);
    QCOMPARE(first.bytes.toHex(), answer.toHex());
    QCOMPARE(receive(device).kind, Received::EndOfFile);
}

void TestSocketUsbPort::commandsAndDataReachTheDock()
{
    PublishedDock dock(QStringLiteral("round-trip"));
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    std::array<HostSocket, 4> pipes;
    for (int pipe = 0; pipe < 4; ++pipe) {
        pipes[std::size_t(pipe)] = dock.openPipe(pipe);
        QVERIFY(pipes[std::size_t(pipe)].isOpen());
    }

    QVERIFY(sendMessage(pipes[kControlOut], "REE"));
    const Received reply = receive(pipes[kControlIn]);
    QCOMPARE(reply.kind, Received::Message);
    QCOMPARE(reply.bytes, QByteArray("ACK") + dock.sim.dock().configuration());

    // The kernel's first piece, in writes as the host makes them, on pipe 0.
    QVERIFY(sendMessage(pipes[kControlOut], "LDK"));
    QCOMPARE(receive(pipes[kControlIn]).bytes, QByteArray("ACK"));
    const QByteArray piece(SimulatedKv5Dock::kKernelPiece1Size, 'k');
    for (qsizetype at = 0; at < piece.size(); at += 64)
        QVERIFY(sendMessage(pipes[kUserDataOut], piece.mid(at, 64)));
    QTRY_COMPARE_WITH_TIMEOUT(dock.sim.dock().bootState(), SimulatedKv5Dock::BootState::KernelPiece1Loaded, kWaitMs);
    QCOMPARE(dock.sim.dock().kernelPiece1(), piece);
    QCOMPARE(dock.sim.dock().connectionCount(sim::Channel::Control), 1);
    QCOMPARE(dock.sim.dock().connectionCount(sim::Channel::Data), 1);
}

// Each pipe's acceptance names its direction and its endpoint's packet size,
// as the descriptor set the device was plugged in with gives them.
void TestSocketUsbPort::pipeOpenIsAnsweredWithItsEndpoint_data()
{
    QTest::addColumn<int>("pipe");
    QTest::addColumn<bool>("in");
    QTest::newRow("user data out") << kUserDataOut << false;
    QTest::newRow("user data in") << 1 << true;
    QTest::newRow("control in") << kControlIn << true;
    QTest::newRow("control out") << kControlOut << false;
}

void TestSocketUsbPort::pipeOpenIsAnsweredWithItsEndpoint()
{
    QFETCH(int, pipe);
    QFETCH(bool, in);
    SocketUsbDevicePort port(QStringLiteral("answers"));
    QVERIFY2(port.plug(VeltronaKV5InterfaceGuid, Kv5DockDescriptorSet(32)), qPrintable(port.errorString()));
    const HostSocket host = connectTo(port.location() + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(pipe));
    QVERIFY(host.isOpen());
    const Received got = receive(host);
    QCOMPARE(got.kind, Received::Message);
    QCOMPARE(got.bytes, kv5usb::simusb::AcceptOpen(in, 32));
    const kv5usb::simusb::OpenAnswer answer = kv5usb::simusb::ReadOpenAnswer(got.bytes.constData(), got.bytes.size());
    QVERIFY(answer.Valid);
    QCOMPARE(answer.Version, kv5usb::simusb::ProtocolVersion);
    QCOMPARE(answer.Error, 0u);
    QCOMPARE(answer.In, in);
    QCOMPARE(answer.PacketSize, 32);
    // Nothing else comes before the device has something to send.
    QCOMPARE(receive(host, 100).kind, Received::Nothing);
}

void TestSocketUsbPort::secondHostOfAPipeIsRefused()
{
    PublishedDock dock(QStringLiteral("one-host"));
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    const HostSocket in = dock.openPipe(kControlIn);
    const HostSocket out = dock.openPipe(kControlOut);
    QVERIFY(in.isOpen() && out.isOpen());
    for (int pipe : {kControlIn, kControlOut}) {
        // The listener takes the connection; the device refuses it, says why, and closes it.
        const HostSocket second = connectTo(dock.socketPath(kv5usb::simusb::PipeSocketName(pipe)));
        QVERIFY(second.isOpen());
        const kv5usb::simusb::OpenAnswer answer = answerOf(second);
        QVERIFY(answer.Valid);
        QCOMPARE(answer.Error, std::uint32_t(kv5usb::USB_ERROR_ACCESS_DENIED));
        QCOMPARE(answer.Reason, QStringLiteral("pipe %1 of one-host is held by another host").arg(pipe));
        QCOMPARE(receive(second).kind, Received::EndOfFile);
    }
    // The first host keeps its pipes.
    QVERIFY(sendMessage(out, "GFD"));
    const Received reply = receive(in);
    QCOMPARE(reply.kind, Received::Message);
    QCOMPARE(reply.bytes, QByteArray("ACK") + dock.sim.dock().firmwareDate());
}

void TestSocketUsbPort::staleFolderIsReplaced()
{
    // What a publisher that was killed leaves: its sockets, nobody listening.
    const QString folder = m_root + QStringLiteral("/stale");
    QVERIFY(QDir().mkpath(folder));
    deadSocketAt(folder + QStringLiteral("/device"));
    deadSocketAt(folder + QStringLiteral("/PIPE00"));
    QFile leftover(folder + QStringLiteral("/guid"));
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.write("{00000000-0000-0000-0000-000000000000}\n");
    leftover.close();

    PublishedDock dock(QStringLiteral("stale"));
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    QFile guid(folder + QStringLiteral("/guid"));
    QVERIFY(guid.open(QIODevice::ReadOnly));
    QCOMPARE(guid.readAll().trimmed(), VeltronaKV5InterfaceGuid.toString(QUuid::WithBraces).toLatin1());
    const HostSocket device = connectTo(dock.socketPath(QLatin1String(kv5usb::simusb::DeviceSocketName)));
    QVERIFY(device.isOpen());
    QVERIFY(sendMessage(device, le32(IOCTL_GET_DEVICE_INFO) + le32(256)));
    QCOMPARE(receive(device).bytes.left(4), le32(0));
}

void TestSocketUsbPort::liveNameIsRefused()
{
    PublishedDock first(QStringLiteral("taken"));
    QVERIFY2(first.sim.plug(), qPrintable(first.sim.errorString()));
    PublishedDock second(QStringLiteral("taken"));
    QVERIFY(!second.sim.plug());
    QVERIFY2(second.sim.errorString().contains(QStringLiteral("taken")), qPrintable(second.sim.errorString()));
    QVERIFY(!second.sim.isPlugged());

    // The first one is untouched and still serves.
    const HostSocket in = first.openPipe(kControlIn);
    const HostSocket out = first.openPipe(kControlOut);
    QVERIFY(sendMessage(out, "GFD"));
    QCOMPARE(receive(in).kind, Received::Message);
}

void TestSocketUsbPort::invalidNameIsRefused()
{
    for (const QString& name :
         {QString(), QStringLiteral("a/b"), QStringLiteral(".."), QString(33, QLatin1Char('x'))}) {
        PublishedDock dock(name);
        QVERIFY2(!dock.sim.plug(), qPrintable(name));
        QVERIFY(!dock.sim.errorString().isEmpty());
    }
}

// Hosts list no device in a root others could fill, nor one a link stands for.
void TestSocketUsbPort::unsafeRootIsRefused_data()
{
    QTest::addColumn<int>("mode");  // -1: a symbolic link to a private folder
    QTest::addColumn<QString>("message");
    QTest::newRow("group-writable") << 0775 << QStringLiteral("writable by other users (mode 0775)");
    QTest::newRow("world-writable") << 0703 << QStringLiteral("writable by other users (mode 0703)");
    QTest::newRow("symbolic link") << -1 << QStringLiteral("is a symbolic link");
}

void TestSocketUsbPort::unsafeRootIsRefused()
{
    QFETCH(int, mode);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path() + QStringLiteral("/root");
    if (mode < 0) {
        const QString real = dir.path() + QStringLiteral("/real");
        QCOMPARE(::mkdir(QFile::encodeName(real).constData(), 0700), 0);
        QCOMPARE(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(root).constData()), 0);
    } else {
        QCOMPARE(::mkdir(QFile::encodeName(root).constData(), 0700), 0);
        QCOMPARE(::chmod(QFile::encodeName(root).constData(), mode_t(mode)), 0);
    }

    SocketUsbDevicePort port(QStringLiteral("unsafe"), root);
    QVERIFY(!port.plug(VeltronaKV5InterfaceGuid, Kv5DockDescriptorSet()));
    QVERIFY(!port.isPlugged());
    QVERIFY2(port.errorString().contains(message), qPrintable(port.errorString()));
    QVERIFY2(port.errorString().contains(root), qPrintable(port.errorString()));
    QVERIFY(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

void TestSocketUsbPort::unplugRemovesTheFolderAndEndsTheConnections()
{
    PublishedDock dock(QStringLiteral("unplug"));
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    const HostSocket in = dock.openPipe(kControlIn);
    const HostSocket out = dock.openPipe(kControlOut);
    QVERIFY(in.isOpen() && out.isOpen());
    QVERIFY(QFileInfo::exists(dock.folder()));

    dock.sim.unplug();
    QVERIFY(!dock.sim.isPlugged());
    QVERIFY(!QFileInfo::exists(dock.folder()));
    QCOMPARE(receive(in).kind, Received::EndOfFile);
    QCOMPARE(receive(out).kind, Received::EndOfFile);

    // The same name can be published again at once.
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    QVERIFY(QFileInfo::exists(dock.folder()));
}

// A port whose thread can no longer wait for its sockets (here: poll() refuses
// more descriptors than the process may have) does not stay listed unserved.
void TestSocketUsbPort::portThatCannotServeUnplugsItself()
{
    PortWithHost rig(QStringLiteral("fails"));
    QString why;
    QVERIFY2(rig.start(why), qPrintable(why));
    SocketUsbDevicePort& port = rig.port;
    const HostSocket& host = rig.host;

    struct LimitGuard {
        rlimit saved{};
        bool lowered = false;
        ~LimitGuard()
        {
            if (lowered)
                ::setrlimit(RLIMIT_NOFILE, &saved);
        }
    } limit;
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit.saved), 0);
    rlimit few = limit.saved;
    few.rlim_cur = 3;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("fails stopped serving and was unplugged")));
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &few), 0);
    limit.lowered = true;
    port.sendTransfer(1, "wakes the thread");
    QTRY_VERIFY_WITH_TIMEOUT(!port.isPlugged(), kWaitMs);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit.saved), 0);
    limit.lowered = false;

    QVERIFY(!QFileInfo::exists(port.location()));
    QVERIFY2(port.errorString().contains(QStringLiteral("stopped serving")), qPrintable(port.errorString()));
    Received got = receive(host);
    if (got.kind == Received::Message)  // sent before the thread stopped
        got = receive(host);
    QCOMPARE(got.kind, Received::EndOfFile);
    // The name can be published again.
    QVERIFY2(port.plug(VeltronaKV5InterfaceGuid, Kv5DockDescriptorSet()), qPrintable(port.errorString()));
    QVERIFY(QFileInfo::exists(port.location()));
    QVERIFY(port.errorString().isEmpty());
}

void TestSocketUsbPort::reconnectStartsClean()
{
    PublishedDock dock(QStringLiteral("reconnect"));
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    {
        std::array<HostSocket, 4> pipes;
        for (int pipe = 0; pipe < 4; ++pipe)
            pipes[std::size_t(pipe)] = dock.openPipe(pipe);
        // "TEM" is acknowledged now and reported about 50 ms later; the host
        // goes before the report, and leaves half a command behind.
        QVERIFY(sendMessage(pipes[kControlOut], "TEM"));
        QCOMPARE(receive(pipes[kControlIn]).bytes, QByteArray("ACK"));
        QVERIFY(sendMessage(pipes[kControlOut], "RE"));
        QTRY_VERIFY_WITH_TIMEOUT(dock.sim.dock().received(sim::Channel::Control).endsWith("RE"), kWaitMs);
    }
    // "Enable Dock" off and on: the same pipes opened again.
    std::array<HostSocket, 4> pipes;
    for (int pipe = 0; pipe < 4; ++pipe) {
        pipes[std::size_t(pipe)] = dock.openPipe(pipe);
        QVERIFY(pipes[std::size_t(pipe)].isOpen());
    }
    QTRY_COMPARE_WITH_TIMEOUT(dock.sim.dock().connectionCount(sim::Channel::Control), 2, kWaitMs);
    const Received stale = receive(pipes[kControlIn], 4 * SimulatedKv5Dock::kEmailReportDelayMs);
    QCOMPARE(stale.kind, Received::Nothing);

    QVERIFY(sendMessage(pipes[kControlOut], "REE"));
    const Received reply = receive(pipes[kControlIn]);
    QCOMPARE(reply.kind, Received::Message);
    QCOMPARE(reply.bytes, QByteArray("ACK") + dock.sim.dock().configuration());
}

// A host that closes a pipe and opens it again while the port's thread is busy
// elsewhere (here: telling the dock of another pipe's host) gets the pipe; the
// old connection is not taken for a host that still holds it.
void TestSocketUsbPort::pipeOpenedAgainAtOnceIsTaken()
{
    // Outlive the port, whose thread calls the handler until it is gone.
    std::mutex mutex;
    QList<QPair<int, bool>> connections;
    QString pipe1Path;
    HostSocket firstHost;
    HostSocket secondHost;
    std::atomic<bool> reopened{false};
    SocketUsbDevicePort port(QStringLiteral("reopen"));
    port.setConnectionHandler([&](int pipe, bool connected) {
        {
            std::lock_guard lock(mutex);
            connections.append({pipe, connected});
        }
        if (pipe == 0 && connected && !reopened.load()) {
            firstHost.close();
            secondHost = connectTo(pipe1Path);
            reopened.store(true);
        }
    });
    pipe1Path = port.location() + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(1);
    QVERIFY2(port.plug(VeltronaKV5InterfaceGuid, Kv5DockDescriptorSet()), qPrintable(port.errorString()));
    auto hostsOfPipe1 = [&] {
        std::lock_guard lock(mutex);
        return connections.count(QPair<int, bool>(1, true));
    };

    firstHost = openPipeAt(pipe1Path);
    QVERIFY(firstHost.isOpen());
    QTRY_COMPARE_WITH_TIMEOUT(hostsOfPipe1(), 1, kWaitMs);
    const HostSocket pipe0 = openPipeAt(port.location() + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(0));
    QVERIFY(pipe0.isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(reopened.load(), kWaitMs);
    QVERIFY(secondHost.isOpen());
    QVERIFY(accepted(secondHost));
    QTRY_COMPARE_WITH_TIMEOUT(hostsOfPipe1(), 2, kWaitMs);
    {
        std::lock_guard lock(mutex);
        const QList<QPair<int, bool>> ofPipe1 = {{1, true}, {1, false}, {1, true}};
        QList<QPair<int, bool>> seen;
        for (const auto& event : std::as_const(connections)) {
            if (event.first == 1)
                seen.append(event);
        }
        QCOMPARE(seen, ofPipe1);
    }
    port.sendTransfer(1, "to the new host");
    const Received got = receive(secondHost);
    QCOMPARE(got.kind, Received::Message);
    QCOMPARE(got.bytes, QByteArray("to the new host"));
}

// On the port itself: one message per transfer, long ones cut at the largest
// message, an empty one kept, and a transfer for a pipe nobody holds dropped.
void TestSocketUsbPort::transfersKeepTheirBounds()
{
    // Outlives the port, whose thread calls the handler until it is gone.
    std::mutex mutex;
    QList<QPair<int, bool>> connections;
    SocketUsbDevicePort port(QStringLiteral("bounds"));
    port.setConnectionHandler([&](int pipe, bool connected) {
        std::lock_guard lock(mutex);
        connections.append({pipe, connected});
    });
    QVERIFY2(port.plug(VeltronaKV5InterfaceGuid, Kv5DockDescriptorSet()), qPrintable(port.errorString()));
    const QString pipePath = port.location() + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(1);

    port.sendTransfer(1, "before any host");
    const HostSocket host = openPipeAt(pipePath);
    QVERIFY(host.isOpen());
    auto hostOnPipe1 = [&] {
        std::lock_guard lock(mutex);
        return connections.contains(QPair<int, bool>(1, true));
    };
    QTRY_VERIFY_WITH_TIMEOUT(hostOnPipe1(), kWaitMs);

    const QByteArray large(kv5usb::simusb::MaxMessageBytes + 1000, 'L');
    port.sendTransfer(1, "one");
    port.sendTransfer(1, QByteArray());
    port.sendTransfer(1, large);
    port.sendTransfer(0, "an OUT pipe carries nothing to the host");
    port.sendTransfer(1, "two");
    QList<QByteArray> messages;
    for (int i = 0; i < 5; ++i) {
        const Received got = receive(host);
        QCOMPARE(got.kind, Received::Message);
        messages.append(got.bytes);
    }
    QCOMPARE(messages.size(), 5);
    QCOMPARE(messages.at(0), QByteArray("one"));
    QCOMPARE(messages.at(1), QByteArray());
    QCOMPARE(messages.at(2), large.left(kv5usb::simusb::MaxMessageBytes));
    QCOMPARE(messages.at(3), large.mid(kv5usb::simusb::MaxMessageBytes));
    QCOMPARE(messages.at(4), QByteArray("two"));
    QCOMPARE(receive(host, 100).kind, Received::Nothing);
}

// A transfer far beyond the queue's bound is not dropped when nothing else waits.
void TestSocketUsbPort::longTransferIsQueuedWhole()
{
    PortWithHost rig(QStringLiteral("long"));
    QString why;
    QVERIFY2(rig.start(why), qPrintable(why));
    SocketUsbDevicePort& port = rig.port;
    const HostSocket& host = rig.host;
    std::atomic<bool>& connected = rig.connected;

    QByteArray transfer(2 * SocketUsbDevicePort::kMaxQueuedBytes + 5, Qt::Uninitialized);
    for (qsizetype i = 0; i < transfer.size(); ++i)
        transfer[i] = char(i * 7 % 251);
    port.sendTransfer(1, transfer);
    QByteArray got;
    while (got.size() < transfer.size()) {
        const Received message = receive(host);
        QCOMPARE(message.kind, Received::Message);
        QVERIFY(message.bytes.size() <= kv5usb::simusb::MaxMessageBytes);
        got += message.bytes;
    }
    QVERIFY(got == transfer);
    QCOMPARE(port.droppedTransfers(), 0);
    QVERIFY(connected.load());
}

// A host that stops reading costs at most the bound, and loses its connection
// rather than a piece of the data: it reads what was sent whole, then the end.
void TestSocketUsbPort::hostThatStopsReadingCostsBoundedMemory()
{
    PortWithHost rig(QStringLiteral("stalled"));
    QString why;
    QVERIFY2(rig.start(why), qPrintable(why));
    SocketUsbDevicePort& port = rig.port;
    const HostSocket& host = rig.host;
    std::atomic<bool>& connected = rig.connected;
    const QString pipePath = rig.pipePath();

    // Far more than the socket and the queue hold; the sender never waits.
    const QByteArray block(kv5usb::simusb::MaxMessageBytes, 'S');
    const int blocks = int(4 * SocketUsbDevicePort::kMaxQueuedBytes / block.size());
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("does not read pipe 1.*connection is closed")));
    port.sendTransfer(1, block);
    pollfd first{host.fd(), POLLIN, 0};
    QCOMPARE(::poll(&first, 1, kWaitMs), 1);  // in the host's socket, not read
    for (int i = 1; i < blocks; ++i)
        port.sendTransfer(1, block);
    QVERIFY(port.droppedTransfers() > 0);

    qint64 kept = 0;
    Received got;
    for (;;) {
        got = receive(host);
        if (got.kind != Received::Message)
            break;
        QCOMPARE(got.bytes.size(), block.size());
        ++kept;
    }
    QCOMPARE(got.kind, Received::EndOfFile);
    QVERIFY(kept > 0);
    QVERIFY(kept + port.droppedTransfers() <= qint64(blocks));
    QTRY_VERIFY_WITH_TIMEOUT(!connected.load(), kWaitMs);

    // The pipe is free for the next host, which gets new transfers.
    const HostSocket next = openPipeAt(pipePath);
    QVERIFY(next.isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(connected.load(), kWaitMs);
    port.sendTransfer(1, "after");
    QCOMPARE(receive(next).bytes, QByteArray("after"));
}

// A host that writes faster than the dock takes its messages does not keep the
// port from its other sockets: a descriptor request is answered meanwhile.
void TestSocketUsbPort::steadyWriterLeavesRoomForTheOthers()
{
    std::atomic<qint64> delivered{0};
    SocketUsbDevicePort port(QStringLiteral("steady"));
    port.setOutHandler([&](int, const QByteArray&) {
        delivered.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    QVERIFY2(port.plug(VeltronaKV5InterfaceGuid, Kv5DockDescriptorSet()), qPrintable(port.errorString()));
    const HostSocket out =
        openPipeAt(port.location() + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(kUserDataOut));
    QVERIFY(out.isOpen());

    struct Writer {
        std::atomic<bool> stop{false};
        std::atomic<bool> writing{true};
        std::thread thread;
        ~Writer()
        {
            stop.store(true);
            if (thread.joinable())
                thread.join();
        }
    } writer;
    writer.thread = std::thread([&] {
        // Blocking sends: the socket stays full while the port reads.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!writer.stop.load() && std::chrono::steady_clock::now() < until) {
            if (::send(out.fd(), "w", 1, MSG_NOSIGNAL) != 1)
                break;
        }
        writer.writing.store(false);
    });
    QTRY_VERIFY_WITH_TIMEOUT(delivered.load() > 1000, kWaitMs);

    const HostSocket device =
        connectTo(port.location() + QLatin1Char('/') + QLatin1String(kv5usb::simusb::DeviceSocketName));
    QVERIFY(device.isOpen());
    QVERIFY(sendMessage(device, le32(IOCTL_GET_DEVICE_INFO) + le32(256)));
    const Received answer = receive(device, 3 * kWaitMs);
    QVERIFY(writer.writing.load());
    QCOMPARE(answer.kind, Received::Message);
    QCOMPARE(answer.bytes.left(4), le32(0));
}

// A pipe that is not read leaves the host's messages in its socket: the one
// the out handler stops it at is the last handed on, the host's writes stop
// once the socket is full, and everything comes in order once it is read
// again. A host that leaves meanwhile has what it wrote taken in.
void TestSocketUsbPort::unreadPipeKeepsWhatTheHostWrites()
{
    std::mutex lock;
    QList<QByteArray> delivered;
    SocketUsbDevicePort port(QStringLiteral("unread"));
    port.setOutHandler([&](int pipe, const QByteArray& bytes) {
        std::lock_guard guard(lock);
        delivered << bytes;
        if (pipe == kUserDataOut && delivered.size() == 3)
            port.setReading(kUserDataOut, false);
    });
    // A deep copy: the list and its bytes shared with the port's thread would
    // be released here while that thread appends (the thread checker does
    // not see Qt's reference counts order the two).
    auto deliveredNow = [&] {
        std::lock_guard guard(lock);
        QList<QByteArray> copy;
        for (const QByteArray& bytes : delivered)
            copy << QByteArray(bytes.constData(), bytes.size());
        return copy;
    };
    QVERIFY2(port.plug(VeltronaKV5InterfaceGuid, Kv5DockDescriptorSet()), qPrintable(port.errorString()));
    HostSocket out = openPipeAt(port.location() + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(kUserDataOut));
    QVERIFY(out.isOpen());

    // Until the socket is full: the host's writes stop.
    QList<QByteArray> sent;
    for (int i = 0; i < 100000; ++i) {
        const QByteArray message = QByteArray::number(i).leftJustified(64, '.');
        if (::send(out.fd(), message.constData(), std::size_t(message.size()), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            QVERIFY(errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
        sent << message;
    }
    QVERIFY(sent.size() > 3);
    QVERIFY(sent.size() < 100000);
    QTRY_COMPARE_WITH_TIMEOUT(deliveredNow().size(), 3, kWaitMs);
    QTest::qWait(100);
    QCOMPARE(deliveredNow(), sent.mid(0, 3));

    port.setReading(kUserDataOut, true);
    QTRY_COMPARE_WITH_TIMEOUT(deliveredNow(), sent, kWaitMs);

    port.setReading(kUserDataOut, false);
    QVERIFY(sendMessage(out, "last words"));
    out.close();
    QTRY_COMPARE_WITH_TIMEOUT(deliveredNow(), sent + QList<QByteArray>{"last words"}, kWaitMs);
}

// The dock's data stall stops the user-data pipe, on the port's own thread, at
// once; nothing the host wrote meanwhile is lost.
void TestSocketUsbPort::stalledDockLeavesTheHostsWritesWaiting()
{
    PublishedDock dock(QStringLiteral("stalled"));
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    const HostSocket out = dock.openPipe(kUserDataOut);
    QVERIFY(out.isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(dock.sim.dock().isConnected(sim::Channel::Data), kWaitMs);
    QVERIFY(sendMessage(out, "before"));
    QTRY_COMPARE_WITH_TIMEOUT(dock.sim.dock().received(sim::Channel::Data), QByteArray("before"), kWaitMs);

    dock.sim.dock().stallData(-1);
    QByteArray sent;
    for (int i = 0; i < 100000; ++i) {
        const QByteArray message = QByteArray::number(i).leftJustified(64, '.');
        if (::send(out.fd(), message.constData(), std::size_t(message.size()), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            break;
        sent += message;
    }
    QVERIFY(sent.size() < 64 * 100000);
    QTest::qWait(100);
    QCOMPARE(dock.sim.dock().received(sim::Channel::Data), QByteArray("before"));

    dock.sim.dock().resumeData();
    QTRY_COMPARE_WITH_TIMEOUT(dock.sim.dock().received(sim::Channel::Data), "before" + sent, kWaitMs);
}

// A dock that restarts at once after acknowledging "RST": the host reads the
// acknowledgement first, then finds the device gone.
void TestSocketUsbPort::dockLeavesOnceTheHostHasItsAck()
{
    PublishedDock dock(QStringLiteral("restarts"));
    dock.sim.dock().setReply("RST", sim::Reply::ack());
    dock.sim.dock().setLinkEndAfterAck("RST", sim::DockProtocol::LinkEnd::CloseControlFirst);
    QSignalSpy unplugged(&dock.sim, &UsbDockSimulator::unplugged);
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    const HostSocket in = dock.openPipe(kControlIn);
    const HostSocket out = dock.openPipe(kControlOut);
    QVERIFY(in.isOpen() && out.isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(dock.sim.dock().isConnected(sim::Channel::Control), kWaitMs);

    // The host, on a thread of its own: the dock's thread waits for it to read.
    QList<Received> seen;
    std::thread host([&] {
        for (int i = 0; i < 2; ++i) {
            Received next;
            pollfd p{in.fd(), POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, kWaitMs) <= 0)
                break;
            QByteArray buffer(4096, Qt::Uninitialized);
            const ssize_t got = ::recv(in.fd(), buffer.data(), std::size_t(buffer.size()), 0);
            next.kind = got > 0 ? Received::Message : Received::EndOfFile;
            next.bytes = buffer.left(std::max<ssize_t>(got, 0));
            seen << next;
            if (got <= 0)
                break;
        }
    });
    QVERIFY(sendMessage(out, "RST"));
    QTRY_COMPARE_WITH_TIMEOUT(unplugged.size(), 1, kWaitMs);
    host.join();

    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.at(0).kind, Received::Message);
    QCOMPARE(seen.at(0).bytes, QByteArray("ACK"));
    QCOMPARE(seen.at(1).kind, Received::EndOfFile);
    QVERIFY(!dock.sim.isPlugged());
    QVERIFY(!dock.port.isPlugged());
    QVERIFY(!QFileInfo::exists(dock.folder()));
}

// The dock's flash keeps its own pace over USB: its acknowledgements are owed
// from the moment the image reached the device, and those that fell due while
// the dock's thread was busy (here: this thread, which is the dock's, waits for
// the host) go out at once when it gets to them, each a transfer of its own.
void TestSocketUsbPort::dockPaceHoldsWhileItsThreadIsBusy()
{
    PublishedDock dock(QStringLiteral("busy"));
    QCOMPARE(dock.sim.ackPacing(), UsbDockSimulator::AckPacing::DockPace);
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    std::array<HostSocket, 4> pipes;
    for (int pipe = 0; pipe < 4; ++pipe) {
        pipes[std::size_t(pipe)] = dock.openPipe(pipe);
        QVERIFY(pipes[std::size_t(pipe)].isOpen());
    }
    auto command = [&](const char* code) {
        return sendMessage(pipes[kControlOut], code) ? receive(pipes[kControlIn]).bytes : QByteArray();
    };
    auto sendData = [&](const QByteArray& bytes) {
        for (qsizetype at = 0; at < bytes.size(); at += 64) {
            const QByteArray piece = bytes.mid(at, 64);
            if (::send(pipes[kUserDataOut].fd(), piece.constData(), std::size_t(piece.size()), MSG_NOSIGNAL)
                != piece.size())
                return false;
        }
        return true;
    };
    QCOMPARE(command("LDK"), QByteArray("ACK"));
    QVERIFY(sendData(QByteArray(SimulatedKv5Dock::kKernelPiece1Size, 'k')));
    QTRY_COMPARE_WITH_TIMEOUT(dock.sim.dock().bootState(), SimulatedKv5Dock::BootState::KernelPiece1Loaded, kWaitMs);
    QCOMPARE(command("PGR"), QByteArray("ACK"));
    QCOMPARE(command("LKR"), QByteArray("ACK"));
    QVERIFY(sendData(QByteArray(SimulatedKv5Dock::kKernelPiece2Size, 'l')));
    QTRY_COMPARE_WITH_TIMEOUT(dock.sim.dock().bootState(), SimulatedKv5Dock::BootState::KernelLoaded, kWaitMs);
    QCOMPARE(command("ERS"), QByteArray("ACK"));

    // The whole image reaches the device while the dock's thread does not run;
    // then 200 ms pass, 20 packets' worth of the dock's pace.
    bool sent = false;
    std::thread host([&] { sent = sendData(QByteArray(SimulatedKv5Dock::kImageSize, 'i')); });
    host.join();
    QVERIFY(sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * UsbDockSimulator::kDockPaceGapMs));
    QCOMPARE(dock.sim.dock().ackPackets().size(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(dock.sim.dock().bootState(), SimulatedKv5Dock::BootState::ImageReceived);
    QVERIFY2(dock.sim.dock().ackPackets().size() >= 10,
             qPrintable(QString::number(dock.sim.dock().ackPackets().size())));

    // Every packet reaches the host as a transfer of its own; the rest follow on schedule.
    const int packets = SimulatedKv5Dock::kImageAckBytes / 8;
    for (int i = 0; i < packets; ++i) {
        const Received got = receive(pipes[1]);
        QCOMPARE(got.kind, Received::Message);
        QCOMPARE(got.bytes, QByteArray(8, SimulatedKv5Dock::kAckByte));
    }
    QCOMPARE(dock.sim.dock().ackPackets().size(), packets);
}

// The program's USB dock (UsbDockHost): a dock that drops its link leaves the bus
// and is published again a moment later.
void TestSocketUsbPort::dockComesBackAfterLosingItsLink_data()
{
    QTest::addColumn<bool>("reboot");
    QTest::addColumn<bool>("atOnce");  // the dock leaves right after its reply to "RST"
    QTest::newRow("user data dropped") << false << false;
    QTest::newRow("rebooted after RST") << true << false;
    QTest::newRow("restarted at once after RST") << true << true;
}

void TestSocketUsbPort::dockComesBackAfterLosingItsLink()
{
    QFETCH(bool, reboot);
    QFETCH(bool, atOnce);
    sim::DockFaults faults;
    if (reboot)
        faults.rebootDelayMs = 1000;
    else
        faults.dropDataAfter = 10;
    if (atOnce)
        faults.restartAtOnce = sim::DockProtocol::LinkEnd::CloseDataFirst;
    sim::UsbDockHost host(QStringLiteral("comes-back"), faults);
    QVERIFY2(host.start(), qPrintable(host.errorString()));
    QSignalSpy back(&host, &sim::UsbDockHost::replugged);
    const QString folder = host.folder();
    const HostSocket dataOut = openPipeAt(folder + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(kUserDataOut));
    const HostSocket controlIn = openPipeAt(folder + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(kControlIn));
    QVERIFY(dataOut.isOpen() && controlIn.isOpen());

    const HostSocket controlOut = openPipeAt(folder + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(kControlOut));
    QVERIFY(controlOut.isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(host.dock().isConnected(sim::Channel::Control), kWaitMs);
    if (reboot)
        emit host.dock().resetAccepted();  // as the dock does once it takes "RST" after an upload
    else
        QVERIFY(sendMessage(dataOut, QByteArray(20, 'd')));
    if (atOnce) {
        // Its acknowledgement of the "RST" it took is the last the host gets.
        host.dock().setReply("RST", sim::Reply::ack());
        QVERIFY(sendMessage(controlOut, "RST"));
        QCOMPARE(receive(controlIn).bytes, QByteArray("ACK"));
    }
    QCOMPARE(receive(controlIn).kind, Received::EndOfFile);
    QVERIFY(!QFileInfo::exists(folder));
    if (!reboot)
        QCOMPARE(host.dock().received(sim::Channel::Data).size(), 10);

    QVERIFY(back.wait(kWaitMs));
    QVERIFY(QFileInfo::exists(folder));
    QCOMPARE(host.report().value(QStringLiteral("plugs")).toInt(), 2);
    const HostSocket in = openPipeAt(folder + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(kControlIn));
    const HostSocket out = openPipeAt(folder + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(kControlOut));
    QVERIFY(sendMessage(out, "GFD"));
    QCOMPARE(receive(in).kind, Received::Message);
}

QTEST_MAIN(TestSocketUsbPort)
#include "test_socket_usb_port.moc"
