// The driver for simulated docks published by another process, against a
// small publisher written here: a device folder with raw AF_UNIX
// SOCK_SEQPACKET listening sockets, served by a thread of its own.
#include "usb/SimulatedUsbDriver.h"

#include "platform/Pacing.h"
#include "testing/VirtualUsbBus.h"
#include "usb/DockDescriptors.h"
#include "usb/SimulatedUsbProtocol.h"
#include "usb/TUSBDevice.h"
#include "usb/TUSBPipe.h"
#include "usb/USB.h"
#include "usb/UsbBackendChoice.h"
#include "usb/UsbDriver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using kv5usb::SimulatedUsbDriver;
using kv5usb::UsbDriver;

namespace {

// Bound of the waits for the other side. It only keeps a broken build from
// hanging; nothing here depends on how fast the other side is.
constexpr int Patience = 60000;

QByteArray Pattern(int Size, int Seed = 0)
{
    QByteArray Bytes(Size, Qt::Uninitialized);
    for (int i = 0; i < Size; ++i)
        Bytes[i] = char((i * 7 + Seed * 31) & 0xFF);
    return Bytes;
}

QByteArray PathOf(const QString& Name, const QUuid& Guid = VeltronaKV5InterfaceGuid)
{
    return kv5usb::simusb::InterfacePath(Name, Guid.toString(QUuid::WithBraces));
}

// A listening socket bound at Path (Listen false: bound only, so a
// connection is refused, as at a socket its publisher left behind).
int Listener(const QString& Path, bool Listen = true)
{
    const QByteArray Name = QFile::encodeName(Path);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    if (static_cast<std::size_t>(Name.size()) >= sizeof Address.sun_path)
        return -1;
    std::memcpy(Address.sun_path, Name.constData(), static_cast<std::size_t>(Name.size()));
    const int Fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0)
        return -1;
    ::unlink(Name.constData());
    if (::bind(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0
        || (Listen && ::listen(Fd, 16) != 0)) {
        ::close(Fd);
        return -1;
    }
    return Fd;
}

bool WriteGuid(const QString& Folder, const QUuid& Guid)
{
    QFile File(Folder + QStringLiteral("/guid"));
    return File.open(QIODevice::WriteOnly) && File.write(Guid.toString(QUuid::WithBraces).toLatin1() + '\n') > 0;
}

// A folder as a publisher that died leaves it: its sockets refuse connections.
bool MakeStaleDevice(const QString& Root, const QString& Name, const QUuid& Guid)
{
    const QString Folder = Root + QLatin1Char('/') + Name;
    if (!QDir().mkpath(Folder) || !WriteGuid(Folder, Guid))
        return false;
    const int Fd = Listener(Folder + QStringLiteral("/device"), false);
    if (Fd < 0)
        return false;
    ::close(Fd);
    return true;
}

// How the publisher answers a pipe open it would accept.
enum class OpenReply {
    Accept,        // at once, with the pipe's direction and packet size
    AcceptLater,   // the same, LateMs after the connection
    Refuse,        // as SetRefusal says
    Silent,        // never a word; the connection stays
    HangUp,        // closes the connection without a word
    OtherVersion,  // an acceptance that names protocol version 1
    InTwoPieces,   // an acceptance sent as two messages
};

// One simulated device, published below Root as Name: descriptor requests
// answered, pipe opens answered as Reply says, what the host writes recorded
// per pipe, transfers sent on IN pipes when the test says. One host per pipe;
// a second connection is refused with error 5 and closed.
class TinyPublisher {
public:
    std::atomic<std::uint32_t> AnswerError{0};  // answers descriptor requests with this error
    std::atomic<bool> Silent{false};            // takes descriptor requests and never answers
    std::atomic<int> TurnedAway{0};
    std::atomic<OpenReply> Reply{OpenReply::Accept};
    std::atomic<int> LateMs{0};
    std::atomic<int> Looks{0};  // connections to "device" that asked nothing (liveness probes)
    bool HoldGuid = false;      // set before Plug(): holds its guid file locked while plugged, as a publisher does

    // The refusal Reply::Refuse gives: the error code and why.
    void SetRefusal(std::uint32_t Error, const QString& Reason)
    {
        std::lock_guard Lock(FMutex);
        FRefusalError = Error;
        FRefusalReason = Reason.toStdString();
    }

    TinyPublisher(QString Root, QString Name, QUuid Guid = VeltronaKV5InterfaceGuid,
                  QByteArray Descriptors = kv5usb::VirtualUsbBus::DefaultDescriptors(), int Sockets = 4)
        : FFolder(Root + QLatin1Char('/') + Name)
        , FGuid(Guid)
        , FDescriptors(std::move(Descriptors))
        , FSockets(Sockets)
    { }

    ~TinyPublisher() { Unplug(); }

    TinyPublisher(const TinyPublisher&) = delete;
    TinyPublisher& operator=(const TinyPublisher&) = delete;

    bool Plug()
    {
        if (!QDir().mkpath(FFolder) || !WriteGuid(FFolder, FGuid))
            return false;
        std::lock_guard Lock(FMutex);
        if (HoldGuid) {
            FGuidFile = ::open(QFile::encodeName(FFolder + QStringLiteral("/guid")).constData(), O_RDWR | O_CLOEXEC);
            struct flock Shared { };
            Shared.l_type = F_RDLCK;
            Shared.l_whence = SEEK_SET;
            if (FGuidFile < 0 || ::fcntl(FGuidFile, F_OFD_SETLK, &Shared) != 0)
                return false;
        }
        FDevice = Listener(FFolder + QStringLiteral("/device"));
        FPipes.assign(std::size_t(FSockets), -1);
        FHosts.assign(std::size_t(FSockets), -1);
        FReceived.assign(std::size_t(FSockets), {});
        for (int i = 0; i < FSockets; ++i) {
            FPipes[std::size_t(i)] = Listener(FFolder + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(i));
            if (FPipes[std::size_t(i)] < 0)
                return false;
        }
        FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        FStop = false;
        FServer = std::thread([this] { Serve(); });
        return FDevice >= 0 && FWake >= 0;
    }

    // Unplugged: every connection and listener closed, the folder removed.
    // Keep: the folder stays, as a publisher that died leaves it.
    void Unplug(bool Keep = false)
    {
        if (!FServer.joinable())
            return;
        FStop = true;
        Nudge();
        FServer.join();
        std::lock_guard Lock(FMutex);
        for (std::vector<int>* Fds : {&FHosts, &FRequests, &FPipes, &FSilenced})
            for (int& Fd : *Fds)
                CloseFd(Fd);
        FRequests.clear();
        FSilenced.clear();
        CloseFd(FDevice);
        CloseFd(FWake);
        CloseFd(FGuidFile);
        if (!Keep)
            QDir(FFolder).removeRecursively();
    }

    // Hangs up every pipe's host; the device goes on answering.
    void HangUpPipes()
    {
        {
            std::lock_guard Lock(FMutex);
            for (int& Fd : FHosts)
                CloseFd(Fd);
        }
        // The serving thread's poll() holds the sockets until it returns.
        Nudge();
    }

    bool HasHost(int Pipe)
    {
        std::lock_guard Lock(FMutex);
        return FHosts[std::size_t(Pipe)] >= 0;
    }

    // Sends Bytes as one transfer on pipe Pipe, once its host is connected.
    bool Send(int Pipe, const QByteArray& Bytes)
    {
        for (int Ms = 0; Ms < Patience && !HasHost(Pipe); ++Ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard Lock(FMutex);
        const int Fd = FHosts[std::size_t(Pipe)];
        return Fd >= 0 && ::send(Fd, Bytes.constData(), std::size_t(Bytes.size()), MSG_NOSIGNAL) == Bytes.size();
    }

    // The messages the host wrote to pipe Pipe, one per write.
    QList<QByteArray> Received(int Pipe)
    {
        std::lock_guard Lock(FMutex);
        return Copy(FReceived[std::size_t(Pipe)]);
    }

    QList<QByteArray> Requests()
    {
        std::lock_guard Lock(FMutex);
        return Copy(FRequestsSeen);
    }

    // Stops (or resumes) taking what the host writes.
    void SetReading(bool Reading)
    {
        FReading = Reading;
        Nudge();
    }

private:
    // Deep copies: Qt's shared data carries a reference count that the
    // thread sanitizer cannot see inside the Qt library.
    static QList<QByteArray> Copy(const QList<QByteArray>& Messages)
    {
        QList<QByteArray> Copies;
        for (const QByteArray& Message : Messages)
            Copies.append(QByteArray(Message.constData(), Message.size()));
        return Copies;
    }

    static void CloseFd(int& Fd)
    {
        if (Fd >= 0)
            ::close(Fd);
        Fd = -1;
    }

    static void SendMessage(int Fd, const QByteArray& Bytes)
    {
        (void)::send(Fd, Bytes.constData(), std::size_t(Bytes.size()), MSG_NOSIGNAL);
    }

    void Nudge()
    {
        const std::uint64_t One = 1;
        std::lock_guard Lock(FMutex);
        if (FWake >= 0)
            (void)!::write(FWake, &One, sizeof One);
    }

    void Serve()
    {
        std::vector<char> Buffer(kv5usb::simusb::MaxMessageBytes + 16);
        // Each socket's endpoint as the descriptor set gives it; beyond its
        // endpoints as the default set numbers them.
        const std::vector<PipeEndpoint> Endpoints = PipeEndpointsOf(FDescriptors);
        std::vector<bool> In;
        std::vector<int> PacketSizes;
        for (int i = 0; i < FSockets; ++i) {
            const bool Listed = i < int(Endpoints.size());
            In.push_back(Listed ? Endpoints[std::size_t(i)].In : (i % 4 == 1 || i % 4 == 2));
            PacketSizes.push_back(Listed ? Endpoints[std::size_t(i)].PacketSize : 64);
        }
        while (!FStop) {
            std::vector<pollfd> Watch;
            {
                std::lock_guard Lock(FMutex);
                Watch.push_back({FWake, POLLIN, 0});
                Watch.push_back({FDevice, POLLIN, 0});
                for (int Fd : FPipes)
                    Watch.push_back({Fd, POLLIN, 0});
                for (int Fd : FRequests)
                    Watch.push_back({Fd, POLLIN, 0});
                for (std::size_t i = 0; i < FHosts.size(); ++i) {
                    const bool Read = In[i] || FReading.load();
                    Watch.push_back({FHosts[i], short(Read ? POLLIN : 0), 0});
                }
            }
            if (::poll(Watch.data(), Watch.size(), -1) <= 0)
                continue;
            std::lock_guard Lock(FMutex);
            std::uint64_t Count = 0;
            (void)!::read(FWake, &Count, sizeof Count);
            std::size_t At = 1;
            if (Watch[At++].revents != 0) {
                const int Fd = ::accept4(FDevice, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (Fd >= 0)
                    FRequests.push_back(Fd);
            }
            for (std::size_t i = 0; i < FPipes.size(); ++i) {
                if (Watch[At++].revents == 0)
                    continue;
                const int Fd = ::accept4(FPipes[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (Fd < 0)
                    continue;
                if (FHosts[i] >= 0) {
                    ++TurnedAway;  // counted before the host can hear of it
                    SendMessage(Fd,
                                kv5usb::simusb::RefuseOpen(kv5usb::USB_ERROR_ACCESS_DENIED, QStringLiteral("taken")));
                    ::close(Fd);
                    continue;
                }
                const QByteArray Accepted = kv5usb::simusb::AcceptOpen(In[i], PacketSizes[i]);
                switch (Reply.load()) {
                case OpenReply::Accept:
                    SendMessage(Fd, Accepted);
                    break;
                case OpenReply::AcceptLater:
                    std::this_thread::sleep_for(std::chrono::milliseconds(LateMs.load()));
                    SendMessage(Fd, Accepted);
                    break;
                case OpenReply::Refuse:
                    SendMessage(Fd, kv5usb::simusb::RefuseOpen(FRefusalError, QString::fromStdString(FRefusalReason)));
                    ::close(Fd);
                    continue;
                case OpenReply::Silent:
                    break;
                case OpenReply::HangUp:
                    ::close(Fd);
                    continue;
                case OpenReply::OtherVersion: {
                    QByteArray Old = Accepted;
                    kv5usb::simusb::PutLe32(Old.data(), 1);
                    SendMessage(Fd, Old);
                    break;
                }
                case OpenReply::InTwoPieces:
                    SendMessage(Fd, Accepted.left(kv5usb::simusb::OpenAnswerHeaderBytes));
                    SendMessage(Fd, Accepted.mid(kv5usb::simusb::OpenAnswerHeaderBytes));
                    break;
                }
                FHosts[i] = Fd;
            }
            std::vector<int> Pending;
            for (const int Fd : FRequests) {
                if (Watch[At++].revents == 0) {
                    Pending.push_back(Fd);
                    continue;
                }
                unsigned char Request[16];
                const ssize_t Got = ::recv(Fd, Request, sizeof Request, 0);
                if (Got <= 0) {
                    ::close(Fd);  // a look without a request
                    ++Looks;
                    continue;
                }
                FRequestsSeen.append(QByteArray(reinterpret_cast<const char*>(Request), Got));
                if (Silent) {
                    FSilenced.push_back(Fd);
                    continue;
                }
                const std::uint32_t Size = Got >= 8
                    ? std::uint32_t(Request[4] | Request[5] << 8 | Request[6] << 16 | std::uint32_t(Request[7]) << 24)
                    : 0;
                const std::uint32_t Error = AnswerError.load();
                QByteArray Answer;
                for (int b = 0; b < 4; ++b)
                    Answer.append(char((Error >> (8 * b)) & 0xFF));
                if (Error == 0)
                    Answer += FDescriptors.left(qsizetype(Size));
                (void)::send(Fd, Answer.constData(), std::size_t(Answer.size()), MSG_NOSIGNAL);
                ::close(Fd);
            }
            FRequests = Pending;
            for (std::size_t i = 0; i < FHosts.size(); ++i) {
                const short Events = Watch[At++].revents;
                if (Events == 0 || FHosts[i] < 0)
                    continue;
                const ssize_t Got = ::recv(FHosts[i], Buffer.data(), Buffer.size(), MSG_DONTWAIT);
                if (Got > 0)
                    FReceived[i].append(QByteArray(Buffer.data(), Got));
                else if (Got == 0 || (errno != EAGAIN && errno != EINTR))
                    CloseFd(FHosts[i]);  // the host closed the pipe
            }
        }
    }

    const QString FFolder;
    const QUuid FGuid;
    const QByteArray FDescriptors;
    const int FSockets;

    std::thread FServer;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FReading{true};
    std::mutex FMutex;
    int FWake = -1;
    int FDevice = -1;
    int FGuidFile = -1;
    std::vector<int> FPipes;
    std::vector<int> FHosts;
    std::vector<int> FRequests;
    std::vector<int> FSilenced;
    std::vector<QList<QByteArray>> FReceived;
    QList<QByteArray> FRequestsSeen;
    std::uint32_t FRefusalError = kv5usb::USB_ERROR_ACCESS_DENIED;
    std::string FRefusalReason;
};

// A root folder, named by the environment as the program finds it, and the
// driver reading it.
struct Rig {
    QTemporaryDir Dir;
    std::unique_ptr<SimulatedUsbDriver> Driver;

    Rig()
    {
        qputenv(kv5usb::simusb::RootVariable, Dir.path().toLocal8Bit());
        Driver = std::make_unique<SimulatedUsbDriver>();
    }
    ~Rig() { qunsetenv(kv5usb::simusb::RootVariable); }

    QString Root() const { return Dir.path(); }

    QList<QByteArray> List(const QUuid& Guid = VeltronaKV5InterfaceGuid)
    {
        QList<QByteArray> Paths;
        if (!Driver->ListInterfaces(Guid, Paths))
            Paths.append(QByteArrayLiteral("failed"));
        return Paths;
    }

    UsbDriver::Handle Open(const QString& Name, int Pipe)
    {
        return Driver->OpenPipe(kv5usb::MakePipePath(PathOf(Name), Pipe));
    }

    // One read of at most Length bytes; -1 on failure.
    int Read(UsbDriver::Handle Pipe, QByteArray& Bytes, int Length = 64)
    {
        Bytes = QByteArray(Length, '\0');
        std::uint32_t Got = 0;
        if (!Driver->ReadPipe(Pipe, reinterpret_cast<std::uint8_t*>(Bytes.data()), std::uint32_t(Length), Got))
            return -1;
        Bytes.truncate(qsizetype(Got));
        return int(Got);
    }

    bool Write(UsbDriver::Handle Pipe, const QByteArray& Bytes, std::uint32_t& Written)
    {
        return Driver->WritePipe(Pipe, reinterpret_cast<const std::uint8_t*>(Bytes.constData()),
                                 std::uint32_t(Bytes.size()), Written);
    }
};

int OpenDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

}  // namespace

class TestSimulatedUsbDriver : public QObject {
    Q_OBJECT

private slots:
    void listing();
    void listingFromManyThreadsIsNeverStale();
    void listingTrustsAHeldGuidFile();
    void rootFolder_data();
    void rootFolder();
    void anotherUsersSocketIsNeverSpokenTo();
    void descriptorRequest_data();
    void descriptorRequest();
    void pipeOpen_data();
    void pipeOpen();
    void openAnswers_data();
    void openAnswers();
    void takenPipeFreedOnClose();
    void readRules_data();
    void readRules();
    void wrongDirectionAndClosedHandles();
    void waitEnds_data();
    void waitEnds();
    void waitTimesOut();
    void writesAreCombinedIntoMessages();
    void combinedWritesGoByThemselves();
    void writeTimesOutWhileDeviceTakesNothing();
    void closeEndsBlockedWrite();
    void deviceGone_data();
    void deviceGone();
    void isSimulated();
    void descriptorsReleased();
    void transportRoundTrip();
    void chosenAsBackend();
};

void TestSimulatedUsbDriver::listing()
{
    Rig R;
    // Published out of order; only living devices of the class, with names of
    // the allowed form, are listed, sorted by name.
    TinyPublisher C(R.Root(), QStringLiteral("dock-C"));
    TinyPublisher A(R.Root(), QStringLiteral("dock_A"));
    TinyPublisher Zrt(R.Root(), QStringLiteral("zrt"), ZRTInterfaceGuid);
    TinyPublisher BadName(R.Root(), QStringLiteral("bad.name"));
    TinyPublisher NoGuid(R.Root(), QStringLiteral("noguid"));
    for (TinyPublisher* P : {&C, &A, &Zrt, &BadName, &NoGuid})
        QVERIFY(P->Plug());
    QVERIFY(QFile::remove(R.Root() + QStringLiteral("/noguid/guid")));
    QVERIFY(MakeStaleDevice(R.Root(), QStringLiteral("dock-B"), VeltronaKV5InterfaceGuid));
    QFile Stray(R.Root() + QStringLiteral("/dock-D"));
    QVERIFY(Stray.open(QIODevice::WriteOnly));
    Stray.close();

    QCOMPARE(R.List(), (QList<QByteArray>{PathOf(QStringLiteral("dock-C")), PathOf(QStringLiteral("dock_A"))}));
    QCOMPARE(R.List(ZRTInterfaceGuid), QList<QByteArray>{PathOf(QStringLiteral("zrt"), ZRTInterfaceGuid)});
    QCOMPARE(R.List(ArdentrixInterfaceGuid), QList<QByteArray>{});
    QVERIFY(PathOf(QStringLiteral("dock_A")).startsWith(QByteArrayLiteral("\\\\?\\kv5sim#dock_A#{d9a037fa-")));

    // Looking does not disturb: the devices still answer and open.
    std::uint8_t Buffer[256];
    std::uint32_t Returned = 0;
    QCOMPARE(R.Driver->ReadDescriptorSet(PathOf(QStringLiteral("dock_A")), IOCTL_GET_DEVICE_INFO, Buffer, sizeof Buffer,
                                         Returned),
             UsbDriver::InfoResult::Read);
    QCOMPARE(R.List().size(), 2);
}

// Docks of one run list at once as they start, and share the looks at the
// folder; still, a list never misses a device published before it was asked for.
void TestSimulatedUsbDriver::listingFromManyThreadsIsNeverStale()
{
    Rig R;
    TinyPublisher First(R.Root(), QStringLiteral("first"));
    TinyPublisher Second(R.Root(), QStringLiteral("second"));
    QVERIFY(First.Plug());
    const QList<QByteArray> One{PathOf(QStringLiteral("first"))};
    const QList<QByteArray> Both{PathOf(QStringLiteral("first")), PathOf(QStringLiteral("second"))};
    std::atomic<bool> SecondPlugged{false};
    std::atomic<int> Lists{0};
    std::atomic<int> Wrong{0};  // neither of the two lists, or the second dock missing after it was plugged
    std::vector<std::thread> Threads;
    for (int t = 0; t < 8; ++t) {
        Threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                const bool After = SecondPlugged.load();
                QList<QByteArray> Paths;
                const bool Ok = R.Driver->ListInterfaces(VeltronaKV5InterfaceGuid, Paths);
                if (!Ok || (Paths != Both && (After || Paths != One)))
                    ++Wrong;
                ++Lists;
            }
        });
    }
    while (Lists.load() < 40)
        std::this_thread::yield();
    const bool Plugged = Second.Plug();
    SecondPlugged.store(Plugged);
    for (std::thread& Thread : Threads)
        Thread.join();
    QVERIFY(Plugged);
    QCOMPARE(Wrong.load(), 0);
    QCOMPARE(R.List(), Both);
}

// A publisher that holds its guid file locked is alive: listed without a
// connection to its device socket. One that does not is called on; one that
// let go of the file and its sockets (as a publisher that died) is not listed.
void TestSimulatedUsbDriver::listingTrustsAHeldGuidFile()
{
    Rig R;
    TinyPublisher Held(R.Root(), QStringLiteral("held"));
    Held.HoldGuid = true;
    TinyPublisher Plain(R.Root(), QStringLiteral("plain"));
    QVERIFY(Held.Plug());
    QVERIFY(Plain.Plug());
    QCOMPARE(R.List(), (QList<QByteArray>{PathOf(QStringLiteral("held")), PathOf(QStringLiteral("plain"))}));
    QTRY_COMPARE_WITH_TIMEOUT(Plain.Looks.load(), 1, Patience);
    QCOMPARE(Held.Looks.load(), 0);

    Held.Unplug(true);
    QVERIFY(QFileInfo::exists(R.Root() + QStringLiteral("/held/guid")));
    QCOMPARE(R.List(), QList<QByteArray>{PathOf(QStringLiteral("plain"))});
}

void TestSimulatedUsbDriver::rootFolder_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<std::uint32_t>("error");
    QTest::newRow("absent: nothing published yet") << "absent" << true << std::uint32_t(0);
    QTest::newRow("writable by others") << "shared" << false << std::uint32_t(kv5usb::USB_ERROR_ACCESS_DENIED);
    QTest::newRow("a file") << "file" << false << std::uint32_t(kv5usb::USB_ERROR_GEN_FAILURE);
    QTest::newRow("a link to a folder of this user's")
        << "link" << false << std::uint32_t(kv5usb::USB_ERROR_GEN_FAILURE);
}

void TestSimulatedUsbDriver::rootFolder()
{
    QFETCH(QString, state);
    QFETCH(bool, listed);
    QFETCH(std::uint32_t, error);
    QTemporaryDir Dir;
    const QString Root = Dir.path() + QStringLiteral("/root");
    if (state == QLatin1String("shared")) {
        QVERIFY(QDir().mkpath(Root));
        QVERIFY(::chmod(QFile::encodeName(Root).constData(), 0777) == 0);
        TinyPublisher Dock(Root, QStringLiteral("dock"));
        QVERIFY(Dock.Plug());
    } else if (state == QLatin1String("file")) {
        QFile File(Root);
        QVERIFY(File.open(QIODevice::WriteOnly));
    }
    // A dock published in a proper folder, reached through a link in the root's place.
    std::unique_ptr<TinyPublisher> Linked;
    if (state == QLatin1String("link")) {
        const QString Real = Dir.path() + QStringLiteral("/real");
        QVERIFY(QDir().mkpath(Real));
        QVERIFY(::chmod(QFile::encodeName(Real).constData(), 0700) == 0);
        Linked = std::make_unique<TinyPublisher>(Real, QStringLiteral("dock"));
        QVERIFY(Linked->Plug());
        QVERIFY(QFile::link(Real, Root));
    }
    SimulatedUsbDriver Driver(Root);
    QCOMPARE(Driver.Root(), Root);
    QList<QByteArray> Paths{QByteArrayLiteral("stale")};
    kv5usb::SetLastUsbError(0);
    QCOMPARE(Driver.ListInterfaces(VeltronaKV5InterfaceGuid, Paths), listed);
    QVERIFY(Paths.isEmpty());
    QCOMPARE(kv5usb::GetLastUsbError(), error);
}

// A socket another user listens on (here: one listened on with another
// effective user id) is neither listed nor opened, even inside this user's
// root folder.
void TestSimulatedUsbDriver::anotherUsersSocketIsNeverSpokenTo()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to listen on a socket as another user");
    Rig R;
    const QString Folder = R.Root() + QStringLiteral("/stranger");
    QVERIFY(QDir().mkpath(Folder));
    QVERIFY(WriteGuid(Folder, VeltronaKV5InterfaceGuid));
    const int Device = Listener(Folder + QStringLiteral("/device"), false);
    QVERIFY(Device >= 0);
    const auto CloseDevice = qScopeGuard([Device] { ::close(Device); });
    // The listening socket records the effective user id of the thread that
    // listens; only that thread's id is changed (the raw call, not the
    // process-wide wrapper), and changed back.
    int Listened = -1;
    std::thread Stranger([Device, &Listened] {
        if (::syscall(SYS_setresuid, -1, 65534, -1) != 0)
            return;
        Listened = ::listen(Device, 4);
        ::syscall(SYS_setresuid, -1, 0, -1);
    });
    Stranger.join();
    QCOMPARE(Listened, 0);
    QCOMPARE(::geteuid(), uid_t(0));

    QVERIFY(R.List().isEmpty());
    const QByteArray Path =
        kv5usb::simusb::InterfacePath(QStringLiteral("stranger"), VeltronaKV5InterfaceGuid.toString(QUuid::WithBraces));
    std::uint8_t Buffer[256];
    std::uint32_t Returned = 0;
    QCOMPARE(R.Driver->ReadDescriptorSet(Path, IOCTL_GET_DEVICE_INFO, Buffer, sizeof Buffer, Returned),
             UsbDriver::InfoResult::OpenFailed);
    QCOMPARE(Returned, 0u);
}

void TestSimulatedUsbDriver::descriptorRequest_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<std::uint32_t>("size");
    QTest::addColumn<int>("result");
    QTest::addColumn<std::uint32_t>("error");
    QTest::addColumn<int>("returned");
    using R = UsbDriver::InfoResult;
    const std::uint32_t Whole = std::uint32_t(kv5usb::VirtualUsbBus::DefaultDescriptors().size());
    QTest::newRow("answered") << "plain" << 256u << int(R::Read) << 0u << int(Whole);
    QTest::newRow("answer cut to the size asked") << "plain" << 10u << int(R::Read) << 0u << 10;
    QTest::newRow("error answer") << "error" << 256u << int(R::RequestFailed) << 31u << 0;
    QTest::newRow("no answer in time") << "silent" << 256u << int(R::RequestFailed) << 121u << 0;
    QTest::newRow("unplugged") << "unplugged" << 256u << int(R::OpenFailed) << 2u << 0;
    QTest::newRow("left by a publisher that died") << "stale" << 256u << int(R::OpenFailed) << 2u << 0;
    QTest::newRow("path of another class") << "other class" << 256u << int(R::OpenFailed) << 2u << 0;
    QTest::newRow("path of another driver") << "foreign" << 256u << int(R::OpenFailed) << 2u << 0;
}

void TestSimulatedUsbDriver::descriptorRequest()
{
    QFETCH(QString, setup);
    QFETCH(std::uint32_t, size);
    QFETCH(int, result);
    QFETCH(std::uint32_t, error);
    QFETCH(int, returned);
    Rig R;
    // Shortened where the time-out is what is tested; elsewhere the answer
    // comes, however busy the machine.
    R.Driver->SetRequestTimeoutMs(setup == QLatin1String("silent") ? 100 : Patience);
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"));
    QByteArray Path = PathOf(QStringLiteral("dock"));
    if (setup == QLatin1String("stale")) {
        QVERIFY(MakeStaleDevice(R.Root(), QStringLiteral("dock"), VeltronaKV5InterfaceGuid));
    } else {
        QVERIFY(Dock.Plug());
        Dock.AnswerError = setup == QLatin1String("error") ? 31 : 0;
        Dock.Silent = setup == QLatin1String("silent");
        if (setup == QLatin1String("unplugged"))
            Dock.Unplug();
        if (setup == QLatin1String("other class"))
            Path = PathOf(QStringLiteral("dock"), ZRTInterfaceGuid);
        if (setup == QLatin1String("foreign"))
            Path = QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0001#{d9a037fa-4214-4a73-8055-cd99eded50d})");
    }

    std::vector<std::uint8_t> Buffer(size + 16, 0xEE);
    std::uint32_t Returned = 99;
    kv5usb::SetLastUsbError(0);
    QCOMPARE(int(R.Driver->ReadDescriptorSet(Path, IOCTL_GET_DEVICE_INFO, Buffer.data(), size, Returned)), result);
    QCOMPARE(kv5usb::GetLastUsbError(), error);
    QCOMPARE(int(Returned), returned);
    const QByteArray Expected = kv5usb::VirtualUsbBus::DefaultDescriptors().left(returned);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Buffer.data()), returned), Expected);
    QCOMPARE(Buffer[std::size_t(returned)], std::uint8_t(0xEE));  // nothing beyond what was returned
    if (setup == QLatin1String("plain")) {
        // The request as sent: the I/O control code and the size, little-endian.
        QByteArray Request;
        for (const std::uint32_t Word : {IOCTL_GET_DEVICE_INFO, size})
            for (int b = 0; b < 4; ++b)
                Request.append(char((Word >> (8 * b)) & 0xFF));
        QCOMPARE(Dock.Requests(), QList<QByteArray>{Request});
    }
}

void TestSimulatedUsbDriver::pipeOpen_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<std::uint32_t>("error");  // 0: it opens
    const QByteArray Dock = PathOf(QStringLiteral("dock"));
    QTest::newRow("OUT pipe") << "plain" << kv5usb::MakePipePath(Dock, 0) << 0u;
    QTest::newRow("IN pipe") << "plain" << kv5usb::MakePipePath(Dock, 1) << 0u;
    QTest::newRow("beyond the endpoints") << "plain" << kv5usb::MakePipePath(Dock, 4) << 2u;
    QTest::newRow("endpoint without a socket") << "three sockets" << kv5usb::MakePipePath(Dock, 3) << 2u;
    QTest::newRow("taken by another host") << "taken" << kv5usb::MakePipePath(Dock, 1) << 5u;
    QTest::newRow("unplugged") << "unplugged" << kv5usb::MakePipePath(Dock, 1) << 2u;
    QTest::newRow("not a pipe path") << "plain" << Dock << 2u;
    QTest::newRow("pipe number of another form") << "plain" << Dock + QByteArrayLiteral("\\\\PIPE1") << 2u;
}

void TestSimulatedUsbDriver::pipeOpen()
{
    QFETCH(QString, setup);
    QFETCH(QByteArray, path);
    QFETCH(std::uint32_t, error);
    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"), VeltronaKV5InterfaceGuid,
                       kv5usb::VirtualUsbBus::DefaultDescriptors(), setup == QLatin1String("three sockets") ? 3 : 4);
    QVERIFY(Dock.Plug());
    if (setup == QLatin1String("unplugged"))
        Dock.Unplug();
    SimulatedUsbDriver Other(R.Root());  // another host
    UsbDriver::Handle Held = UsbDriver::InvalidHandle;
    if (setup == QLatin1String("taken")) {
        Held = Other.OpenPipe(path);
        QVERIFY(Held != UsbDriver::InvalidHandle);
    }

    kv5usb::SetLastUsbError(0);
    const UsbDriver::Handle Pipe = R.Driver->OpenPipe(path);
    QCOMPARE(Pipe != UsbDriver::InvalidHandle, error == 0);
    QCOMPARE(kv5usb::GetLastUsbError(), error);
    if (setup == QLatin1String("taken")) {
        QCOMPARE(Dock.TurnedAway.load(), 1);
        QVERIFY2(SimulatedUsbDriver::LastOpenError().endsWith(QStringLiteral("refused: taken")),
                 qPrintable(SimulatedUsbDriver::LastOpenError()));
    }
    if (Pipe != UsbDriver::InvalidHandle) {
        QVERIFY(R.Driver->ClosePipe(Pipe));
        QVERIFY(!R.Driver->ClosePipe(Pipe));
        QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_HANDLE));
    }
    if (Held != UsbDriver::InvalidHandle)
        QVERIFY(Other.ClosePipe(Held));
}

// What the device answers a pipe open decides it: the pipe is the host's, or
// the open fails with the device's code and reason, or, when no answer of this
// protocol comes within the open-answer time-out (shortened here), with an
// error that says so.
void TestSimulatedUsbDriver::openAnswers_data()
{
    QTest::addColumn<OpenReply>("reply");
    QTest::addColumn<std::uint32_t>("error");  // 0: it opens
    QTest::addColumn<QString>("why");          // the end of LastOpenError()
    QTest::newRow("accepted") << OpenReply::Accept << 0u << QString();
    QTest::newRow("accepted after a while, within the wait") << OpenReply::AcceptLater << 0u << QString();
    QTest::newRow("refused with a reason") << OpenReply::Refuse << std::uint32_t(kv5usb::USB_ERROR_SHARING_VIOLATION)
                                           << QStringLiteral("refused: busy writing its flash");
    QTest::newRow("refused without a reason") << OpenReply::Refuse << std::uint32_t(kv5usb::USB_ERROR_ACCESS_DENIED)
                                              << QStringLiteral("refused: no reason given");
    QTest::newRow("no answer") << OpenReply::Silent << std::uint32_t(kv5usb::USB_ERROR_SEM_TIMEOUT)
                               << QStringLiteral("did not answer the open within 200 ms");
    QTest::newRow("closed without an answer") << OpenReply::HangUp << std::uint32_t(kv5usb::USB_ERROR_ACCESS_DENIED)
                                              << QStringLiteral("was closed without an answer");
    QTest::newRow("another protocol version")
        << OpenReply::OtherVersion << std::uint32_t(kv5usb::USB_ERROR_GEN_FAILURE)
        << QStringLiteral("answered in protocol version 1; this program speaks 2");
    // The socket keeps message boundaries: an answer is one message, and its
    // first piece alone is no answer.
    QTest::newRow("an answer in two pieces") << OpenReply::InTwoPieces << std::uint32_t(kv5usb::USB_ERROR_GEN_FAILURE)
                                             << QStringLiteral("gave no valid answer to the open (8 bytes)");
}

void TestSimulatedUsbDriver::openAnswers()
{
    QFETCH(OpenReply, reply);
    QFETCH(std::uint32_t, error);
    QFETCH(QString, why);
    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"));
    QVERIFY(Dock.Plug());
    Dock.Reply = reply;
    // Shortened only where no answer comes: the others answer, however busy the machine.
    R.Driver->SetOpenAnswerTimeoutMs(reply == OpenReply::Silent ? 200 : Patience);
    if (reply == OpenReply::AcceptLater)
        Dock.LateMs = 100;
    if (reply == OpenReply::Refuse)
        Dock.SetRefusal(
            error, error == kv5usb::USB_ERROR_SHARING_VIOLATION ? QStringLiteral("busy writing its flash") : QString());

    kv5usb::SetLastUsbError(0);
    const UsbDriver::Handle Pipe = R.Open(QStringLiteral("dock"), 1);
    QCOMPARE(Pipe != UsbDriver::InvalidHandle, error == 0);
    QCOMPARE(kv5usb::GetLastUsbError(), error);
    if (error != 0) {
        const QString Said = SimulatedUsbDriver::LastOpenError();
        QVERIFY2(Said.startsWith(QStringLiteral("pipe 1 of \"dock\"")), qPrintable(Said));
        QVERIFY2(Said.endsWith(why), qPrintable(Said));
        return;
    }
    // The pipe is the host's: what the device sends next is a transfer.
    QVERIFY(Dock.Send(1, QByteArrayLiteral("first transfer")));
    std::atomic<bool> Wake{false};
    QVERIFY(R.Driver->WaitForInput(&Pipe, 1, Wake, Patience));
    QByteArray Bytes;
    QCOMPARE(R.Read(Pipe, Bytes), 14);
    QCOMPARE(Bytes, QByteArrayLiteral("first transfer"));
    QVERIFY(R.Driver->ClosePipe(Pipe));
}

void TestSimulatedUsbDriver::takenPipeFreedOnClose()
{
    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"));
    QVERIFY(Dock.Plug());
    const UsbDriver::Handle First = R.Open(QStringLiteral("dock"), 2);
    QVERIFY(First != UsbDriver::InvalidHandle);
    QCOMPARE(R.Open(QStringLiteral("dock"), 2), UsbDriver::InvalidHandle);
    QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_ACCESS_DENIED));
    // Turned away is not gone: the device is still listed and answers.
    QCOMPARE(R.List().size(), 1);

    // Closing hands the pipe back to the device, which then takes a new host.
    QVERIFY(R.Driver->ClosePipe(First));
    QTRY_VERIFY_WITH_TIMEOUT(!Dock.HasHost(2), Patience);
    const UsbDriver::Handle Again = R.Open(QStringLiteral("dock"), 2);
    QVERIFY(Again != UsbDriver::InvalidHandle);
    QVERIFY(Dock.Send(2, QByteArrayLiteral("to the new host")));
    QByteArray Bytes;
    QCOMPARE(R.Read(Again, Bytes), 15);
    QCOMPARE(Bytes, QByteArrayLiteral("to the new host"));
    QVERIFY(R.Driver->ClosePipe(Again));
}

void TestSimulatedUsbDriver::readRules_data()
{
    QTest::addColumn<int>("maxPacket");
    QTest::addColumn<QList<int>>("transfers");  // sizes, sent in this order
    QTest::addColumn<int>("length");            // asked for by each read
    QTest::addColumn<QList<int>>("reads");      // what the reads return, in order
    QTest::newRow("a read never runs past a transfer") << 64 << QList<int>{10, 20} << 64 << QList<int>{10, 20};
    QTest::newRow("a whole packet ends with a read of 0") << 64 << QList<int>{64, 10} << 64 << QList<int>{64, 0, 10};
    QTest::newRow("whole packets") << 64 << QList<int>{128, 5} << 64 << QList<int>{64, 64, 0, 5};
    QTest::newRow("ended by a short packet") << 64 << QList<int>{100, 5} << 64 << QList<int>{64, 36, 5};
    QTest::newRow("an empty transfer is one read of 0") << 64 << QList<int>{0, 7} << 64 << QList<int>{0, 7};
    QTest::newRow("reads longer than a transfer")
        << 64 << QList<int>{100, 128, 3} << 4096 << QList<int>{100, 128, 0, 3};
    QTest::newRow("reads shorter than a packet") << 64 << QList<int>{64, 3} << 30 << QList<int>{30, 30, 4, 0, 3};
    QTest::newRow("packet size from the endpoint") << 32 << QList<int>{32, 40, 3} << 32 << QList<int>{32, 0, 32, 8, 3};
    QTest::newRow("the largest transfer") << 64 << QList<int>{kv5usb::simusb::MaxMessageBytes, 1} << 40000
                                          << QList<int>{40000, kv5usb::simusb::MaxMessageBytes - 40000, 0, 1};
}

void TestSimulatedUsbDriver::readRules()
{
    QFETCH(int, maxPacket);
    QFETCH(QList<int>, transfers);
    QFETCH(int, length);
    QFETCH(QList<int>, reads);
    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"), VeltronaKV5InterfaceGuid,
                       kv5usb::VirtualUsbBus::DefaultDescriptors(std::uint16_t(maxPacket)));
    QVERIFY(Dock.Plug());
    const UsbDriver::Handle Pipe = R.Open(QStringLiteral("dock"), 1);
    QVERIFY(Pipe != UsbDriver::InvalidHandle);

    QByteArray Sent;
    for (int i = 0; i < transfers.size(); ++i) {
        const QByteArray Bytes = Pattern(transfers[i], i);
        QVERIFY(Dock.Send(1, Bytes));
        Sent += Bytes;
    }
    // What was sent is in the socket once send() has returned.
    QList<int> Got;
    QByteArray Received;
    for (int i = 0; i < reads.size(); ++i) {
        QByteArray Bytes;
        Got.append(R.Read(Pipe, Bytes, length));
        Received += Bytes;
    }
    QCOMPARE(Got, reads);
    QCOMPARE(Received, Sent);
    QByteArray Bytes;
    QCOMPARE(R.Read(Pipe, Bytes, length), 0);  // nothing more
    QVERIFY(R.Driver->ClosePipe(Pipe));
}

void TestSimulatedUsbDriver::wrongDirectionAndClosedHandles()
{
    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"));
    QVERIFY(Dock.Plug());
    const UsbDriver::Handle Out = R.Open(QStringLiteral("dock"), 0);
    const UsbDriver::Handle In = R.Open(QStringLiteral("dock"), 1);
    QVERIFY(Out != UsbDriver::InvalidHandle && In != UsbDriver::InvalidHandle);
    QByteArray Bytes;
    std::uint32_t Written = 7;
    struct Case {
        const char* What;
        std::function<bool()> Call;
        std::uint32_t Error;
    };
    std::uint8_t Byte = 0;
    std::uint32_t Count = 0;
    const std::vector<Case> Cases{
        {"reading an OUT pipe", [&] { return R.Read(Out, Bytes) >= 0; }, kv5usb::USB_ERROR_INVALID_PARAMETER},
        {"writing an IN pipe", [&] { return R.Write(In, QByteArrayLiteral("x"), Written); },
         kv5usb::USB_ERROR_INVALID_PARAMETER},
        {"reading into no buffer", [&] { return R.Driver->ReadPipe(In, nullptr, 4, Count); },
         kv5usb::USB_ERROR_INVALID_PARAMETER},
        {"writing from no buffer", [&] { return R.Driver->WritePipe(Out, nullptr, 4, Count); },
         kv5usb::USB_ERROR_INVALID_PARAMETER},
        {"reading a handle never opened", [&] { return R.Driver->ReadPipe(0x7777, &Byte, 1, Count); },
         kv5usb::USB_ERROR_INVALID_HANDLE},
        {"closing a handle never opened", [&] { return R.Driver->ClosePipe(0x7777); },
         kv5usb::USB_ERROR_INVALID_HANDLE},
    };
    for (const Case& C : Cases) {
        kv5usb::SetLastUsbError(0);
        QVERIFY2(!C.Call(), C.What);
        QVERIFY2(kv5usb::GetLastUsbError() == C.Error, C.What);
    }
    QCOMPARE(Written, 0u);

    QVERIFY(R.Driver->ClosePipe(In));
    QVERIFY(R.Driver->ClosePipe(Out));
    QCOMPARE(R.Read(In, Bytes), -1);
    QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_HANDLE));
    QVERIFY(!R.Write(Out, QByteArrayLiteral("x"), Written));
    QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_HANDLE));
    // Closing is not unplugging: the device is still there.
    QCOMPARE(R.List().size(), 1);
}

void TestSimulatedUsbDriver::waitEnds_data()
{
    QTest::addColumn<QString>("cause");
    QTest::newRow("data on the second pipe") << "data";
    QTest::newRow("wake-up") << "wake";
    QTest::newRow("pipe closed by another thread") << "close";
    QTest::newRow("device unplugged") << "unplug";
    QTest::newRow("publisher died") << "died";
}

void TestSimulatedUsbDriver::waitEnds()
{
    QFETCH(QString, cause);
    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"));
    QVERIFY(Dock.Plug());
    const UsbDriver::Handle Pipes[] = {R.Open(QStringLiteral("dock"), 1), R.Open(QStringLiteral("dock"), 2)};
    QVERIFY(Pipes[0] != UsbDriver::InvalidHandle && Pipes[1] != UsbDriver::InvalidHandle);

    // The wait runs on a thread of its own, as a device's polling thread does,
    // with a time-out long enough that only the cause can end it.
    std::atomic<bool> Wake{false};
    std::atomic<int> Result{-1};
    std::atomic<bool> Started{false};
    std::thread Waiter([&] {
        Started = true;
        Result = R.Driver->WaitForInput(Pipes, 2, Wake, Patience) ? 1 : 0;
    });
    auto Join = qScopeGuard([&] { Waiter.join(); });
    while (!Started.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely asleep by now; either way it ends

    if (cause == QLatin1String("data")) {
        QVERIFY(Dock.Send(2, QByteArrayLiteral("ping")));
    } else if (cause == QLatin1String("wake")) {
        Wake = true;
        R.Driver->WakeInputWaits();
    } else if (cause == QLatin1String("close")) {
        QVERIFY(R.Driver->ClosePipe(Pipes[1]));
    } else {
        Dock.Unplug(cause == QLatin1String("died"));
    }
    Join.dismiss();
    Waiter.join();
    QCOMPARE(Result.load(), 1);

    QByteArray Bytes;
    if (cause == QLatin1String("data")) {
        QCOMPARE(R.Read(Pipes[1], Bytes), 4);
        // A transfer partly read ends the next wait at once.
        QVERIFY(Dock.Send(1, Pattern(100)));
        QVERIFY(R.Driver->WaitForInput(Pipes, 2, Wake, Patience));
        QCOMPARE(R.Read(Pipes[0], Bytes), 64);
        QVERIFY(R.Driver->WaitForInput(Pipes, 2, Wake, Patience));
        QCOMPARE(R.Read(Pipes[0], Bytes), 36);
    }
    if (cause == QLatin1String("unplug") || cause == QLatin1String("died")) {
        QCOMPARE(R.Read(Pipes[0], Bytes), -1);
        QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED));
        // A wait on a pipe of a device that has gone ends at once.
        QVERIFY(R.Driver->WaitForInput(Pipes, 2, Wake, Patience));
    }
    for (const UsbDriver::Handle Pipe : Pipes)
        R.Driver->ClosePipe(Pipe);
}

void TestSimulatedUsbDriver::waitTimesOut()
{
    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"));
    QVERIFY(Dock.Plug());
    const UsbDriver::Handle Pipe = R.Open(QStringLiteral("dock"), 1);
    QVERIFY(Pipe != UsbDriver::InvalidHandle);
    std::atomic<bool> Wake{false};
    QVERIFY(!R.Driver->WaitForInput(&Pipe, 1, Wake, 20));
    QVERIFY(!R.Driver->WaitForInput(nullptr, 0, Wake, 0));
    // A wake-up asked for before the wait, and a handle that is not open, end it at once.
    const UsbDriver::Handle Unknown = 0x7777;
    QVERIFY(R.Driver->WaitForInput(&Unknown, 1, Wake, Patience));
    Wake = true;
    QVERIFY(R.Driver->WaitForInput(&Pipe, 1, Wake, Patience));
    QVERIFY(R.Driver->ClosePipe(Pipe));
}

// Writes in a row are combined into messages of up to 4,096 bytes, in order:
// a message goes when the next write would not fit, when the pipe is closed
// (here nothing else sends them: the combine delay is lengthened), and a write
// longer than that is a message of its own, one message at most.
void TestSimulatedUsbDriver::writesAreCombinedIntoMessages()
{
    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"));
    QVERIFY(Dock.Plug());
    R.Driver->SetCombineDelayMs(Patience);
    const UsbDriver::Handle Pipe = R.Open(QStringLiteral("dock"), 3);
    QVERIFY(Pipe != UsbDriver::InvalidHandle);

    QByteArray Written;
    for (const int Size : {1, 64, 200, 4096}) {
        const QByteArray Bytes = Pattern(Size, Size);
        std::uint32_t Count = 0;
        QVERIFY(R.Write(Pipe, Bytes, Count));
        QCOMPARE(Count, std::uint32_t(Size));
        Written += Bytes;
    }
    // Nothing to write sends nothing.
    std::uint32_t Count = 9;
    QVERIFY(R.Write(Pipe, QByteArray(), Count));
    QCOMPARE(Count, 0u);
    // More than one message holds: the rest is left, a short write.
    const QByteArray Long = Pattern(kv5usb::simusb::MaxMessageBytes + 100, 5);
    QVERIFY(R.Write(Pipe, Long, Count));
    QCOMPARE(Count, std::uint32_t(kv5usb::simusb::MaxMessageBytes));
    const QByteArray Last = Pattern(10, 6);
    QVERIFY(R.Write(Pipe, Last, Count));
    QVERIFY(R.Driver->ClosePipe(Pipe));

    const QList<QByteArray> Expected{Written.left(265), Written.mid(265), Long.left(kv5usb::simusb::MaxMessageBytes),
                                     Last};
    QTRY_COMPARE_WITH_TIMEOUT(Dock.Received(3).size(), Expected.size(), Patience);
    QCOMPARE(Dock.Received(3), Expected);
    QVERIFY(Dock.Received(0).isEmpty());
}

// What a write combined goes to the device by itself, with no call after it.
void TestSimulatedUsbDriver::combinedWritesGoByThemselves()
{
    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"));
    QVERIFY(Dock.Plug());
    const UsbDriver::Handle Pipe = R.Open(QStringLiteral("dock"), 0);
    QVERIFY(Pipe != UsbDriver::InvalidHandle);
    std::uint32_t Count = 0;
    QVERIFY(R.Write(Pipe, QByteArrayLiteral("on its own"), Count));
    QTRY_COMPARE_WITH_TIMEOUT(Dock.Received(0), QList<QByteArray>{QByteArrayLiteral("on its own")}, Patience);
    QVERIFY(R.Driver->ClosePipe(Pipe));
}

void TestSimulatedUsbDriver::writeTimesOutWhileDeviceTakesNothing()
{
    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"));
    QVERIFY(Dock.Plug());
    Dock.SetReading(false);
    const UsbDriver::Handle Pipe = R.Open(QStringLiteral("dock"), 0);
    QVERIFY(Pipe != UsbDriver::InvalidHandle);
    R.Driver->SetWriteTimeoutMs(30);

    const QByteArray Block = Pattern(60000);
    int Taken = 0;
    std::uint32_t Written = 0;
    bool Ok = true;
    for (int i = 0; i < 1000 && Ok; ++i) {
        Ok = R.Write(Pipe, Block, Written);
        Taken += Ok ? 1 : 0;
    }
    QVERIFY(!Ok);
    QCOMPARE(kv5usb::GetLastUsbError(), 121u);
    QCOMPARE(Written, 0u);
    QVERIFY(Taken > 0);

    // Once the device takes its messages again, writes go through, and
    // nothing written before was lost.
    Dock.SetReading(true);
    QTRY_COMPARE_WITH_TIMEOUT(Dock.Received(0).size(), Taken, Patience);
    R.Driver->SetWriteTimeoutMs(Patience);
    QVERIFY(R.Write(Pipe, Block, Written));
    QCOMPARE(Written, std::uint32_t(Block.size()));
    QTRY_COMPARE_WITH_TIMEOUT(Dock.Received(0).size(), Taken + 1, Patience);
    QVERIFY(R.Driver->ClosePipe(Pipe));
}

void TestSimulatedUsbDriver::closeEndsBlockedWrite()
{
    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"));
    QVERIFY(Dock.Plug());
    Dock.SetReading(false);
    const UsbDriver::Handle Pipe = R.Open(QStringLiteral("dock"), 0);
    QVERIFY(Pipe != UsbDriver::InvalidHandle);
    R.Driver->SetWriteTimeoutMs(Patience);

    std::atomic<bool> Blocked{false};
    std::atomic<std::uint32_t> Error{0};
    std::thread Writer([&] {
        const QByteArray Block = Pattern(60000);
        std::uint32_t Written = 0;
        for (;;) {
            Blocked = true;  // the next write may be the one that waits
            if (!R.Write(Pipe, Block, Written))
                break;
        }
        Error = kv5usb::GetLastUsbError();
    });
    while (!Blocked.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QVERIFY(R.Driver->ClosePipe(Pipe));
    Writer.join();
    QCOMPARE(Error.load(), std::uint32_t(kv5usb::USB_ERROR_INVALID_HANDLE));
    // Closed, not gone.
    QCOMPARE(R.List().size(), 1);
}

void TestSimulatedUsbDriver::deviceGone_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("unplugged: folder removed") << "unplug";
    QTest::newRow("publisher died: folder left") << "died";
    QTest::newRow("pipes hung up, device still answering") << "hangup";
}

void TestSimulatedUsbDriver::deviceGone()
{
    QFETCH(QString, how);
    Rig R;
    auto Dock = std::make_unique<TinyPublisher>(R.Root(), QStringLiteral("dock"));
    QVERIFY(Dock->Plug());
    const UsbDriver::Handle Out = R.Open(QStringLiteral("dock"), 0);
    const UsbDriver::Handle In = R.Open(QStringLiteral("dock"), 1);
    QVERIFY(Out != UsbDriver::InvalidHandle && In != UsbDriver::InvalidHandle);
    QCOMPARE(R.List().size(), 1);

    // What was sent before the end is still read, then reads fail.
    QVERIFY(Dock->Send(1, QByteArrayLiteral("last words")));
    if (how == QLatin1String("hangup"))
        Dock->HangUpPipes();
    else
        Dock->Unplug(how == QLatin1String("died"));
    QByteArray Bytes;
    QCOMPARE(R.Read(In, Bytes), 10);
    // The end reaches the host as soon as the device has let go of the socket.
    int Result = 0;
    for (int Ms = 0; Ms < Patience && Result == 0; ++Ms) {
        Result = R.Read(In, Bytes);
        if (Result == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QCOMPARE(Result, -1);
    QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED));
    QCOMPARE(R.Read(In, Bytes), -1);
    QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED));
    // The device as a whole has gone: its other pipes fail too, it is no
    // longer listed and does not open.
    std::uint32_t Written = 5;
    QVERIFY(!R.Write(Out, QByteArrayLiteral("anyone?"), Written));
    QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED));
    QCOMPARE(Written, 0u);
    QCOMPARE(R.List(), QList<QByteArray>{});
    std::uint8_t Buffer[256];
    std::uint32_t Returned = 0;
    QCOMPARE(R.Driver->ReadDescriptorSet(PathOf(QStringLiteral("dock")), IOCTL_GET_DEVICE_INFO, Buffer, sizeof Buffer,
                                         Returned),
             UsbDriver::InfoResult::OpenFailed);
    QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));
    QCOMPARE(R.Open(QStringLiteral("dock"), 2), UsbDriver::InvalidHandle);
    QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));
    // The handles still close.
    QVERIFY(R.Driver->ClosePipe(In));
    QVERIFY(R.Driver->ClosePipe(Out));

    // A device published again under the name is a new device.
    Dock.reset();
    QDir(R.Root() + QStringLiteral("/dock")).removeRecursively();
    TinyPublisher Again(R.Root(), QStringLiteral("dock"));
    QVERIFY(Again.Plug());
    QCOMPARE(R.List(), QList<QByteArray>{PathOf(QStringLiteral("dock"))});
    const UsbDriver::Handle Fresh = R.Open(QStringLiteral("dock"), 1);
    QVERIFY(Fresh != UsbDriver::InvalidHandle);
    QVERIFY(Again.Send(1, QByteArrayLiteral("hello")));
    QCOMPARE(R.Read(Fresh, Bytes), 5);
    QVERIFY(R.Driver->ClosePipe(Fresh));
}

void TestSimulatedUsbDriver::isSimulated()
{
    SimulatedUsbDriver Driver(QStringLiteral("/nonexistent"));
    const QByteArray Sim = PathOf(QStringLiteral("dock"));
    QVERIFY(Driver.IsSimulated(Sim));
    QVERIFY(Driver.IsSimulated(kv5usb::MakePipePath(Sim, 1)));
    QVERIFY(!Driver.IsSimulated(
        QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0001#{d9a037fa-4214-4a73-8055-cd99eded50d})")));
    QVERIFY(!Driver.IsSimulated(QByteArrayLiteral(R"(\\?\kv5sim#bad name#{d9a037fa-4214-4a73-8055-cd99eded50d})")));
    QVERIFY(!Driver.IsSimulated(QByteArray()));
}

void TestSimulatedUsbDriver::descriptorsReleased()
{
    const int Before = OpenDescriptorCount();
    {
        Rig R;
        TinyPublisher Dock(R.Root(), QStringLiteral("dock"));
        QVERIFY(Dock.Plug());
        std::atomic<bool> Wake{false};
        for (int Round = 0; Round < 3; ++Round) {
            QCOMPARE(R.List().size(), 1);
            std::uint8_t Buffer[256];
            std::uint32_t Returned = 0;
            QCOMPARE(R.Driver->ReadDescriptorSet(PathOf(QStringLiteral("dock")), IOCTL_GET_DEVICE_INFO, Buffer,
                                                 sizeof Buffer, Returned),
                     UsbDriver::InfoResult::Read);
            UsbDriver::Handle Pipes[4];
            for (int i = 0; i < 4; ++i)
                Pipes[i] = R.Open(QStringLiteral("dock"), i);
            QCOMPARE(R.Open(QStringLiteral("dock"), 1), UsbDriver::InvalidHandle);  // taken
            QVERIFY(Dock.Send(1, Pattern(64)));
            QVERIFY(R.Driver->WaitForInput(&Pipes[1], 1, Wake, Patience));
            QVERIFY(!R.Driver->WaitForInput(&Pipes[2], 1, Wake, 1));
            QByteArray Bytes;
            QCOMPARE(R.Read(Pipes[1], Bytes), 64);
            std::uint32_t Written = 0;
            QVERIFY(R.Write(Pipes[0], QByteArrayLiteral("x"), Written));
            for (const UsbDriver::Handle Pipe : Pipes)
                QVERIFY(R.Driver->ClosePipe(Pipe));
            QTRY_VERIFY_WITH_TIMEOUT(!Dock.HasHost(0) && !Dock.HasHost(1) && !Dock.HasHost(2) && !Dock.HasHost(3),
                                     Patience);
        }
        // Pipes left open when the device goes, and when the driver goes.
        const UsbDriver::Handle Left = R.Open(QStringLiteral("dock"), 1);
        QVERIFY(Left != UsbDriver::InvalidHandle);
        QVERIFY(R.Open(QStringLiteral("dock"), 2) != UsbDriver::InvalidHandle);
        Dock.Unplug();
        QByteArray Bytes;
        QCOMPARE(R.Read(Left, Bytes), -1);
        QVERIFY(R.Driver->ClosePipe(Left));
    }
    QCOMPARE(OpenDescriptorCount(), Before);
}

void TestSimulatedUsbDriver::transportRoundTrip()
{
    const double Scale = platform::PacingScale();
    platform::SetPacingScale(0.02);
    auto RestoreScale = qScopeGuard([Scale] { platform::SetPacingScale(Scale); });

    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("kv5-dock"));
    QVERIFY(Dock.Plug());
    kv5usb::UseUsbDriver(R.Driver.get());
    auto Uninstall = qScopeGuard([] { kv5usb::UseUsbDriver(nullptr); });

    QByteArray Received;
    QList<QByteArray> Blocks;
    int Removed = 0;
    {
        TUSBDevice Device;
        QObject::connect(&Device, &TUSBDevice::OnPipeData, &Device, [&](QObject*, int Pipe, int) {
            QList<QByteArray> Got;
            Device.Pipes(Pipe)->GetBlocks(Got);
            Blocks += Got;
        });
        QObject::connect(&Device, &TUSBDevice::OnDeviceRemoved, &Device, [&](QObject*) { ++Removed; });
        Device.SetDeviceType(tpVeltronaKV5);
        QCOMPARE(Device.DeviceList(), QStringList{QString::fromLatin1(PathOf(QStringLiteral("kv5-dock")))});
        Device.SetDeviceName(PathOf(QStringLiteral("kv5-dock")));
        QCOMPARE(Device.PipeCount(), 4);
        QVERIFY(Device.Connect());
        Device.SetHalted(false);

        // Host to dock: written in packets, which reach the dock in order
        // (combined into fewer messages).
        const QByteArray Command = Pattern(150, 3);
        QCOMPARE(Device.Pipes(3)->SendData(Command, int(Command.size())), int(Command.size()));
        auto ReceivedOnPipe3 = [&Dock] {
            QByteArray All;
            for (const QByteArray& Message : Dock.Received(3))
                All += Message;
            return All;
        };
        QTRY_COMPARE_WITH_TIMEOUT(ReceivedOnPipe3(), Command, Patience);
        QVERIFY(Dock.Received(3).size() <= 3);

        // Dock to host: each transfer arrives as one block, whole packets included.
        const QList<QByteArray> Sent{Pattern(70, 1), Pattern(128, 2), Pattern(5, 3)};
        for (const QByteArray& Block : Sent)
            QVERIFY(Dock.Send(2, Block));
        QTRY_COMPARE_WITH_TIMEOUT(Blocks.size(), 3, Patience);
        QCOMPARE(Blocks, Sent);

        // Unplugged: the device notices and says so.
        Dock.Unplug();
        QTRY_VERIFY_WITH_TIMEOUT(Removed > 0, Patience);
        QTRY_VERIFY_WITH_TIMEOUT(!Device.IsConnected(), Patience);
        QVERIFY(Device.DeviceList().isEmpty());
    }
}

// "sim" is a backend of its own and takes part in "auto"; its docks count as simulated.
void TestSimulatedUsbDriver::chosenAsBackend()
{
    Rig R;
    TinyPublisher Dock(R.Root(), QStringLiteral("dock"));
    QVERIFY(Dock.Plug());
    auto Release = qScopeGuard([] { kv5usb::UseUsbDriver(nullptr); });
    QVERIFY(kv5usb::UsbBackendNames().contains(QStringLiteral("sim")));
    for (const QString& Name : {QStringLiteral("sim"), QStringLiteral("auto")}) {
        const kv5usb::Choice C = kv5usb::ChooseUsbBackend(Name);
        QVERIFY2(C.Ok, qPrintable(C.Message));
        QVERIFY(C.Backends.contains(QStringLiteral("sim")));
        QList<QByteArray> Paths;
        QVERIFY(kv5usb::CurrentUsbDriver().ListInterfaces(VeltronaKV5InterfaceGuid, Paths));
        QVERIFY(Paths.contains(PathOf(QStringLiteral("dock"))));
        QVERIFY(kv5usb::CurrentUsbDriver().IsSimulated(PathOf(QStringLiteral("dock"))));
    }
}

QTEST_MAIN(TestSimulatedUsbDriver)
#include "test_simulated_usb_driver.moc"
