// The simulated USB dock published as a folder of sockets, driven by a host made
// of plain AF_UNIX SOCK_SEQPACKET sockets: publishing, descriptor requests, pipes
// and their one-host rule, the dock's answers, a stale or live folder of the same
// name, unplug, reconnecting, and a host that stops reading.

#include "platform/UsbDriver.h"
#include "sim/SimulatedKv5Dock.h"
#include "sim/SocketUsbDevicePort.h"
#include "sim/UsbDockHost.h"
#include "sim/UsbDockSimulator.h"
#include "usb/DockDescriptors.h"
#include "usb/SimulatedUsbProtocol.h"
#include "usb/USB.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <poll.h>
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
            QByteArray buffer(simusb::MaxMessageBytes, Qt::Uninitialized);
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
    HostSocket openPipe(int pipe) const { return connectTo(socketPath(simusb::PipeSocketName(pipe))); }

    SocketUsbDevicePort port;
    UsbDockSimulator sim;
};

}  // namespace

class TestSocketUsbPort : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void publishesTheDeviceFolder();
    void descriptorRequests_data();
    void descriptorRequests();
    void commandsAndDataReachTheDock();
    void secondHostOfAPipeIsClosed();
    void staleFolderIsReplaced();
    void liveNameIsRefused();
    void invalidNameIsRefused();
    void unplugRemovesTheFolderAndEndsTheConnections();
    void reconnectStartsClean();
    void transfersKeepTheirBounds();
    void hostThatStopsReadingCostsBoundedMemory();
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
    qputenv(simusb::RootVariable, QFile::encodeName(m_root));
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

    QFile guid(dock.socketPath(QLatin1String(simusb::GuidFileName)));
    QVERIFY(guid.open(QIODevice::ReadOnly));
    QCOMPARE(guid.readAll(), VeltronaKV5InterfaceGuid.toString(QUuid::WithBraces).toLatin1() + '\n');
    QVERIFY(isSocket(dock.socketPath(QLatin1String(simusb::DeviceSocketName))));
    for (int pipe = 0; pipe < 4; ++pipe)
        QVERIFY2(isSocket(dock.socketPath(simusb::PipeSocketName(pipe))), qPrintable(simusb::PipeSocketName(pipe)));
    QVERIFY(!QFile::exists(dock.socketPath(simusb::PipeSocketName(4))));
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
                                  << le32(platform::USB_ERROR_INVALID_FUNCTION);
    QTest::newRow("short request") << QByteArray("\0\0\x22", 3) << le32(platform::USB_ERROR_INVALID_PARAMETER);
}

void TestSocketUsbPort::descriptorRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);

    PublishedDock dock(QStringLiteral("descriptors"));
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    const HostSocket device = connectTo(dock.socketPath(QLatin1String(simusb::DeviceSocketName)));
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

void TestSocketUsbPort::secondHostOfAPipeIsClosed()
{
    PublishedDock dock(QStringLiteral("one-host"));
    QVERIFY2(dock.sim.plug(), qPrintable(dock.sim.errorString()));
    const HostSocket in = dock.openPipe(kControlIn);
    const HostSocket out = dock.openPipe(kControlOut);
    QVERIFY(in.isOpen() && out.isOpen());
    for (int pipe : {kControlIn, kControlOut}) {
        const HostSocket second = dock.openPipe(pipe);
        QVERIFY(second.isOpen());  // the listener takes it, the device closes it at once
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
    const HostSocket device = connectTo(dock.socketPath(QLatin1String(simusb::DeviceSocketName)));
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
    const QString pipePath = port.location() + QLatin1Char('/') + simusb::PipeSocketName(1);

    port.sendTransfer(1, "before any host");
    const HostSocket host = connectTo(pipePath);
    QVERIFY(host.isOpen());
    auto hostOnPipe1 = [&] {
        std::lock_guard lock(mutex);
        return connections.contains(QPair<int, bool>(1, true));
    };
    QTRY_VERIFY_WITH_TIMEOUT(hostOnPipe1(), kWaitMs);

    const QByteArray large(simusb::MaxMessageBytes + 1000, 'L');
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
    QCOMPARE(messages.at(2), large.left(simusb::MaxMessageBytes));
    QCOMPARE(messages.at(3), large.mid(simusb::MaxMessageBytes));
    QCOMPARE(messages.at(4), QByteArray("two"));
    QCOMPARE(receive(host, 100).kind, Received::Nothing);
}

void TestSocketUsbPort::hostThatStopsReadingCostsBoundedMemory()
{
    std::atomic<bool> connected{false};
    SocketUsbDevicePort port(QStringLiteral("stalled"));
    port.setConnectionHandler([&](int pipe, bool now) {
        if (pipe == 1)
            connected.store(now);
    });
    QVERIFY2(port.plug(VeltronaKV5InterfaceGuid, Kv5DockDescriptorSet()), qPrintable(port.errorString()));
    const HostSocket host = connectTo(port.location() + QLatin1Char('/') + simusb::PipeSocketName(1));
    QVERIFY(host.isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(connected.load(), kWaitMs);

    // Far more than the socket and the queue hold; the sender never waits.
    const QByteArray block(simusb::MaxMessageBytes, 'S');
    const int blocks = int(4 * SocketUsbDevicePort::kMaxQueuedBytes / block.size());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("does not read pipe 1")));
    for (int i = 0; i < blocks; ++i)
        port.sendTransfer(1, block);
    QVERIFY(port.droppedTransfers() > 0);
    QVERIFY(port.droppedTransfers() < blocks);

    // What was kept arrives whole once the host reads again, then new transfers.
    qint64 kept = 0;
    for (;;) {
        const Received got = receive(host, 300);
        if (got.kind != Received::Message)
            break;
        QCOMPARE(got.bytes.size(), block.size());
        ++kept;
    }
    QCOMPARE(kept + port.droppedTransfers(), qint64(blocks));
    port.sendTransfer(1, "after");
    QCOMPARE(receive(host).bytes, QByteArray("after"));
}

// The program's USB dock (UsbDockHost): a dock that drops its link leaves the bus
// and is published again a moment later.
void TestSocketUsbPort::dockComesBackAfterLosingItsLink_data()
{
    QTest::addColumn<bool>("reboot");
    QTest::newRow("user data dropped") << false;
    QTest::newRow("rebooted after RST") << true;
}

void TestSocketUsbPort::dockComesBackAfterLosingItsLink()
{
    QFETCH(bool, reboot);
    sim::DockFaults faults;
    if (reboot)
        faults.rebootDelayMs = 1000;
    else
        faults.dropDataAfter = 10;
    sim::UsbDockHost host(QStringLiteral("comes-back"), faults);
    QVERIFY2(host.start(), qPrintable(host.errorString()));
    QSignalSpy back(&host, &sim::UsbDockHost::replugged);
    const QString folder = host.folder();
    const HostSocket dataOut = connectTo(folder + QLatin1Char('/') + simusb::PipeSocketName(kUserDataOut));
    const HostSocket controlIn = connectTo(folder + QLatin1Char('/') + simusb::PipeSocketName(kControlIn));
    QVERIFY(dataOut.isOpen() && controlIn.isOpen());

    if (reboot)
        emit host.dock().resetAccepted();  // as the dock does once it takes "RST" after an upload
    else
        QVERIFY(sendMessage(dataOut, QByteArray(20, 'd')));
    QCOMPARE(receive(controlIn).kind, Received::EndOfFile);
    QVERIFY(!QFileInfo::exists(folder));
    if (!reboot)
        QCOMPARE(host.dock().received(sim::Channel::Data).size(), 10);

    QVERIFY(back.wait(kWaitMs));
    QVERIFY(QFileInfo::exists(folder));
    QCOMPARE(host.report().value(QStringLiteral("plugs")).toInt(), 2);
    const HostSocket in = connectTo(folder + QLatin1Char('/') + simusb::PipeSocketName(kControlIn));
    const HostSocket out = connectTo(folder + QLatin1Char('/') + simusb::PipeSocketName(kControlOut));
    QVERIFY(sendMessage(out, "GFD"));
    QCOMPARE(receive(in).kind, Received::Message);
}

QTEST_MAIN(TestSocketUsbPort)
#include "test_socket_usb_port.moc"
