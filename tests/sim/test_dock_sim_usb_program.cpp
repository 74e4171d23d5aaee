// kv5-dock-sim with --usb, run as a program: the device folders appear while it
// runs, answer as a KV5 dock, go on SIGTERM and show in the report; a taken or
// malformed name stops it with the documented exit codes.

#include "usb/SimulatedUsbProtocol.h"
#include "usb/USB.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The upper limit of a single wait, not a delay: each wait ends as soon as its event comes.
constexpr int kWaitMs = 10000;

// Sends one message to the socket at path and returns the one it answers
// (empty when it does not).
QByteArray ask(const QString& path, const QByteArray& request)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
    // A SOCK_SEQPACKET socket keeps message boundaries, so one send is one whole request and one
    // recv takes one whole answer.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    QByteArray answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
        && ::send(fd, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        pollfd p{fd, POLLIN, 0};
        // Bounds the wait, so a dock that accepts the request but stays silent gives an empty
        // answer instead of a hung test.
        if (::poll(&p, 1, kWaitMs) > 0) {
            QByteArray buffer(4096, Qt::Uninitialized);
            const ssize_t got = ::recv(fd, buffer.data(), std::size_t(buffer.size()), 0);
            // 0 means the other end has closed and -1 is an error; both leave the answer empty.
            if (got > 0)
                answer = buffer.left(got);
        }
    }
    if (fd >= 0)
        ::close(fd);
    return answer;
}

// Writes the lowest byte first whatever the byte order of the machine: 256 becomes the bytes 0, 1,
// 0, 0.
QByteArray le32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

// Opens the pipe whose socket is at path: connects and takes the device's
// answer, which must give the pipe to this host. The socket, or -1.
int openPipe(const QByteArray& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    pollfd p{fd, POLLIN, 0};
    QByteArray answer(64, Qt::Uninitialized);
    // Stays -1 when connecting or waiting fails. The std::max below turns that into length 0, so
    // the reader is not given a negative size.
    ssize_t got = -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::poll(&p, 1, kWaitMs) > 0)
        got = ::recv(fd, answer.data(), std::size_t(answer.size()), 0);
    const kv5usb::simusb::OpenAnswer read =
        kv5usb::simusb::ReadOpenAnswer(answer.constData(), std::max<ssize_t>(got, 0));
    // A readable answer can still carry an error; in both cases the socket is closed here, so a
    // caller that gets -1 has nothing to release.
    if (!read.Valid || read.Error != 0) {
        ::close(fd);
        return -1;
    }
    // The caller now owns the socket and has to close it.
    return fd;
}

// A host of one published dock made of plain sockets: its control pipes and
// its user-data OUT pipe (the acknowledgements on pipe 1 go unread).
class SocketHost {
public:
    // The array is indexed by pipe number. Failures are not reported here but leave -1 in their
    // place, so isOpen() has to be checked before the pipes are used.
    explicit SocketHost(const QString& folder)
    {
        for (int pipe : {0, 2, 3})
            m_fds[pipe] = openPipe(QFile::encodeName(folder + QLatin1Char('/') + kv5usb::simusb::PipeSocketName(pipe)));
    }
    ~SocketHost()
    {
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    // A copy would hold the same descriptors, and both destructors would close them.
    SocketHost(const SocketHost&) = delete;
    SocketHost& operator=(const SocketHost&) = delete;

    bool isOpen() const { return m_fds[0] >= 0 && m_fds[2] >= 0 && m_fds[3] >= 0; }

    // The next message on the control-in pipe; "EOF" at its end, empty when none came.
    QByteArray next()
    {
        pollfd p{m_fds[2], POLLIN, 0};
        // A timeout and a poll error both return an empty array, which keeps them apart from
        // "EOF".
        if (::poll(&p, 1, kWaitMs) <= 0)
            return {};
        QByteArray buffer(4096, Qt::Uninitialized);
        const ssize_t got = ::recv(m_fds[2], buffer.data(), std::size_t(buffer.size()), 0);
        // A recv error is reported as "EOF" too, not just an orderly close.
        return got > 0 ? buffer.left(got) : QByteArray("EOF");
    }

    // Takes the next message on the control-in pipe as the answer, so no earlier reply may be left
    // unread, or each command would be paired with the answer before it.
    QByteArray command(const QByteArray& code)
    {
        if (::send(m_fds[3], code.constData(), std::size_t(code.size()), MSG_NOSIGNAL) != code.size())
            return {};
        return next();
    }

    // Sends bytes on pipe 0 in messages of Piece bytes, without waiting: the
    // number sent before the pipe stopped taking them (or all).
    qsizetype sendData(const QByteArray& bytes, qsizetype piece)
    {
        qsizetype at = 0;
        while (at < bytes.size()) {
            // The last message may be shorter than the rest. 131072 bytes in pieces of 256 make
            // 512 messages, in pieces of 65536 just two.
            const qsizetype size = std::min(piece, bytes.size() - at);
            // MSG_DONTWAIT makes a full pipe fail at once instead of blocking the test. On this
            // kind of socket a message goes out whole or not at all, so a failed send has not used
            // up part of the piece.
            if (::send(m_fds[0], bytes.constData() + at, std::size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL) != size) {
                // Full: once more, after a moment for the dock to take some.
                pollfd p{m_fds[0], POLLOUT, 0};
                // No room within 500 ms counts as a stall and ends the loop. Otherwise the same
                // piece is tried again, since at has not moved.
                if (::poll(&p, 1, 500) <= 0)
                    break;
                continue;
            }
            at += size;
        }
        return at;
    }

    // LDK, both kernel pieces, PGR, LKR and ERS, each acknowledged.
    bool loadKernelAndErase()
    {
        // The && chain keeps the order and stops at the first step that fails. The kernel bytes
        // are filler; their sizes, 2304 and 1792, are the ones the real upload sends.
        return command("LDK") == "ACK" && sendData(QByteArray(2304, 'k'), 2304) == 2304 && command("PGR") == "ACK"
            && command("LKR") == "ACK" && sendData(QByteArray(1792, 'l'), 1792) == 1792 && command("ERS") == "ACK";
    }

private:
    // Pipe 1 is not opened, so its place stays -1 and the destructor skips it.
    int m_fds[4] = {-1, -1, -1, -1};
};

QByteArray image()
{
    QByteArray bytes(131072, Qt::Uninitialized);
    // The i / 253 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is 7936 + 1 = 7937, which leaves 1.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 31 + i / 253) & 0xFF);
    return bytes;
}

}  // namespace

// Each test starts the real program with its USB root in a folder of its own, talks to it over the
// published sockets, and ends it with SIGTERM where it has to read a report or see the folders go.
class TestDockSimUsbProgram : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void foldersComeAndGoWithTheProgram_data();
    void foldersComeAndGoWithTheProgram();
    void refusedStarts_data();
    void refusedStarts();
    void helpNamesTheRootFolder();
    void stalledDataWaitsOnTheHost();
    void restartAtOnceLeavesTheBusAfterTheAck();

private:
    // Stops the program with SIGTERM and returns its report of the one dock.
    QJsonObject stopAndReport(QProcess& process, const QString& report);
    // Starts kv5-dock-sim with args and waits for it to say it is ready.
    bool startSim(QProcess& process, const QStringList& args);

    // A pointer, so that init() can make a new folder for each row and cleanup() can remove it at
    // once.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
};

void TestDockSimUsbProgram::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Only the path is set; the test does not create this folder itself.
    m_root = m_dir->path() + QStringLiteral("/root");
}

void TestDockSimUsbProgram::cleanup()
{
    m_dir.reset();
}

bool TestDockSimUsbProgram::startSim(QProcess& process, const QStringList& args)
{
    // Starts from the test's own environment and adds the root variable, so the program publishes
    // under m_root and not in a place shared with other runs.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(kv5usb::simusb::RootVariable), m_root);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KV5_DOCK_SIM_PATH), args);
    if (!process.waitForStarted(kWaitMs))
        return false;
    QByteArray out;
    // The output is collected over several reads, because the word may arrive split between two of
    // them.
    while (!out.contains("ready")) {
        // Also false when the program ends before it is ready, so a refused start does not loop
        // here.
        if (!process.waitForReadyRead(kWaitMs))
            return false;
        out += process.readAllStandardOutput();
    }
    return true;
}

void TestDockSimUsbProgram::foldersComeAndGoWithTheProgram_data()
{
    // These options are appended to the same command line, and both rows must pass the same
    // checks.
    QTest::addColumn<QStringList>("threads");
    QTest::newRow("the program's own thread") << QStringList{};
    // Each dock published, served, reported on and unplugged in a thread of its own.
    QTest::newRow("a thread per dock") << QStringList{QStringLiteral("--docks-per-thread"), QStringLiteral("1")};
}

void TestDockSimUsbProgram::foldersComeAndGoWithTheProgram()
{
    QFETCH(QStringList, threads);
    const QString report = m_dir->path() + QStringLiteral("/report.json");
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QVERIFY(startSim(process,
                     QStringList{QStringLiteral("--usb"), QStringLiteral("prog-a"), QStringLiteral("--usb"),
                                 QStringLiteral("prog_b"), QStringLiteral("--firmware-version"), QStringLiteral("250"),
                                 QStringLiteral("--report"), report}
                         + threads));

    for (const QString& name : {QStringLiteral("prog-a"), QStringLiteral("prog_b")}) {
        const QString folder = m_root + QLatin1Char('/') + name;
        QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
        // Two little-endian numbers form the request, the code and 256. The answer must begin with
        // four zero bytes and have 46 more behind them, 50 in all.
        const QByteArray answer = ask(folder + QStringLiteral("/device"), le32(IOCTL_GET_DEVICE_INFO) + le32(256));
        QCOMPARE(answer.left(4), le32(0));
        QCOMPARE(answer.size(), 4 + 46);
    }

    // A command on the control pipes of the first dock, so the report has one.
    {
        const QString folder = m_root + QStringLiteral("/prog-a/");
        auto open = [&](int pipe) {
            return openPipe(QFile::encodeName(folder + kv5usb::simusb::PipeSocketName(pipe)));
        };
        // The directions are the host's: replies come in on pipe 2, commands go out on pipe 3.
        const int in = open(2);
        const int out = open(3);
        QVERIFY(in >= 0 && out >= 0);
        QCOMPARE(::send(out, "REE", 3, MSG_NOSIGNAL), ssize_t(3));
        pollfd p{in, POLLIN, 0};
        QCOMPARE(::poll(&p, 1, kWaitMs), 1);
        QByteArray reply(1024, Qt::Uninitialized);
        const ssize_t got = ::recv(in, reply.data(), std::size_t(reply.size()), 0);
        // The reply is "ACK" and 504 bytes of configuration in one message of 507 bytes.
        QCOMPARE(got, ssize_t(3 + 504));
        QCOMPARE(reply.left(3), QByteArray("ACK"));
        // The version stands high byte first at offsets 8 and 9 of the configuration: 0 * 256 +
        // 250 is the value given with --firmware-version. Without quint8 a signed char would read
        // 250 as -6.
        QCOMPARE(quint8(reply.at(3 + 8)) * 256 + quint8(reply.at(3 + 9)), 250);
        ::close(in);
        ::close(out);
    }

    QCOMPARE(::kill(pid_t(process.processId()), SIGTERM), 0);
    QVERIFY(process.waitForFinished(kWaitMs));
    // A program that does not handle SIGTERM would be killed by it and show as CrashExit, so this
    // proves an orderly end.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    // Hidden entries are included, so leftovers with a leading dot fail the test as well.
    QVERIFY(QDir(m_root).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray docks = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("docks")).toArray();
    // The docks must appear in the order of the command line, also when each one runs in a thread
    // of its own.
    QCOMPARE(docks.size(), 2);
    const QJsonObject first = docks.at(0).toObject();
    QCOMPARE(first.value(QStringLiteral("usb")).toString(), QStringLiteral("prog-a"));
    QCOMPARE(first.value(QStringLiteral("folder")).toString(), m_root + QStringLiteral("/prog-a"));
    // Exactly the one REE sent above: the device request made through ask() must not be counted as
    // a command.
    QCOMPARE(first.value(QStringLiteral("commands")).toArray().size(), 1);
    QCOMPARE(first.value(QStringLiteral("commands")).toArray().at(0).toObject().value(QStringLiteral("code")),
             QStringLiteral("REE"));
    QCOMPARE(docks.at(1).toObject().value(QStringLiteral("usb")).toString(), QStringLiteral("prog_b"));
}

void TestDockSimUsbProgram::refusedStarts_data()
{
    // Exit code 1 stands for a name that is in use when the program starts, 2 for a command line
    // that is wrong in itself.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("name taken") << QStringList{QStringLiteral("--usb"), QStringLiteral("busy")} << 1
                                << QStringLiteral("taken");
    QTest::newRow("malformed name") << QStringList{QStringLiteral("--usb"), QStringLiteral("no/slash")} << 2
                                    << QStringLiteral("not a USB dock name");
    QTest::newRow("name twice") << QStringList{QStringLiteral("--usb"), QStringLiteral("twin"), QStringLiteral("--usb"),
                                               QStringLiteral("twin")}
                                << 2 << QStringLiteral("given twice");
    QTest::newRow("no dock at all") << QStringList{} << 2 << QStringLiteral("--usb NAME");
    // A well-formed, free name, so that only the option added to it can be the reason for the
    // refusal.
    const QStringList usb{QStringLiteral("--usb"), QStringLiteral("faulty")};
    QTest::newRow("stall after no count")
        << usb + QStringList{QStringLiteral("--stall-data-after"), QStringLiteral("many")} << 2
        << QStringLiteral("--stall-data-after takes a byte count");
    QTest::newRow("stall for without a stall")
        << usb + QStringList{QStringLiteral("--stall-for"), QStringLiteral("100")} << 2
        << QStringLiteral("--stall-for goes with --stall-data-after");
    QTest::newRow("stall for no time") << usb
            + QStringList{QStringLiteral("--stall-data-after"), QStringLiteral("10"), QStringLiteral("--stall-for"),
                          QStringLiteral("-5")}
                                       << 2 << QStringLiteral("--stall-for takes milliseconds");
    QTest::newRow("restart in no order") << usb
            + QStringList{QStringLiteral("--restart-at-once"), QStringLiteral("sideways")}
                                         << 2 << QStringLiteral("--restart-at-once takes data-first or control-first");
}

void TestDockSimUsbProgram::refusedStarts()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    // One that holds the name "busy" for the whole case.
    QProcess holder;
    // startSim() returns only after "ready", so the name is held before the second program tries
    // to take it.
    QVERIFY(startSim(holder, {QStringLiteral("--usb"), QStringLiteral("busy")}));

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both programs need the same root, or the name "busy" would not clash. startSim() is not used
    // here because it waits for a "ready" that a refused start does not print.
    env.insert(QLatin1String(kv5usb::simusb::RootVariable), m_root);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KV5_DOCK_SIM_PATH), args);
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitCode(), exitCode);
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(errors.contains(message), qPrintable(errors));

    // The holder's folder is untouched; the refused one left nothing.
    QCOMPARE(QDir(m_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("busy")});
    // The holder must still end in good order after the other program's attempt.
    QCOMPARE(::kill(pid_t(holder.processId()), SIGTERM), 0);
    QVERIFY(holder.waitForFinished(kWaitMs));
    QCOMPARE(holder.exitCode(), 0);
}

void TestDockSimUsbProgram::helpNamesTheRootFolder()
{
    QProcess process;
    process.start(QStringLiteral(KV5_DOCK_SIM_PATH), {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitCode(), 0);
    const QString help = QString::fromLocal8Bit(process.readAllStandardOutput());
    // Includes the names of the environment variable and the folder, so renaming one of them in
    // the program has to be carried into this list.
    for (const char* text : {"--usb <NAME>", "KV5_USB_SIM_DIR", "kv5-usb-sim", "--stall-data-after <N>",
                             "--stall-for <MS>", "--restart-at-once <ORDER>", "data-first", "control-first"})
        QVERIFY2(help.contains(QLatin1String(text)), text);
}

QJsonObject TestDockSimUsbProgram::stopAndReport(QProcess& process, const QString& report)
{
    // The report is read only after the program has ended. A failure gives an empty object, whose
    // values read as 0 or false, so the callers' comparisons with real counts fail.
    if (::kill(pid_t(process.processId()), SIGTERM) != 0 || !process.waitForFinished(kWaitMs))
        return {};
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("docks")).toArray().at(0).toObject();
}

// --stall-data-after: the dock takes exactly that many image bytes; the
// host's writes stop once the pipe's socket is full, and nothing beyond
// reaches the dock.
void TestDockSimUsbProgram::stalledDataWaitsOnTheHost()
{
    const QString report = m_dir->path() + QStringLiteral("/report.json");
    QProcess process;
    QVERIFY(startSim(process,
                     {QStringLiteral("--usb"), QStringLiteral("stalls"), QStringLiteral("--stall-data-after"),
                      QStringLiteral("1000"), QStringLiteral("--report"), report}));
    SocketHost host(m_root + QStringLiteral("/stalls"));
    QVERIFY(host.isOpen());
    QVERIFY(host.loadKernelAndErase());

    // With messages of 256 bytes the limit of 1000 falls inside the fourth one: three make 768,
    // and the dock may take only 232 bytes of the next.
    const qsizetype sent = host.sendData(image(), 256);
    QVERIFY2(sent < 131072, qPrintable(QString::number(sent)));
    // More than 1000 is sent because the socket itself still holds messages the dock has not
    // taken.
    QVERIFY(sent > 1000);
    QCOMPARE(host.command("GFD").left(3), QByteArray("ACK"));  // the control pipes still work

    const QJsonObject dock = stopAndReport(process, report);
    QCOMPARE(dock.value(QStringLiteral("imageBytes")).toInt(), 1000);
    QCOMPARE(dock.value(QStringLiteral("imageComplete")).toBool(), false);
    // This count includes the kernel, 2304 + 1792 + 1000 = 5096, whereas imageBytes above counts
    // the image alone.
    QCOMPARE(dock.value(QStringLiteral("dataBytesReceived")).toInt(), 2304 + 1792 + 1000);
}

// --restart-at-once: the host gets the acknowledgement of "RST", then finds
// the dock gone; it is back after --reboot-delay.
void TestDockSimUsbProgram::restartAtOnceLeavesTheBusAfterTheAck()
{
    const QString report = m_dir->path() + QStringLiteral("/report.json");
    const QString folder = m_root + QStringLiteral("/restarts");
    QProcess process;
    QVERIFY(startSim(process,
                     {QStringLiteral("--usb"), QStringLiteral("restarts"), QStringLiteral("--restart-at-once"),
                      QStringLiteral("data-first"), QStringLiteral("--reboot-delay"), QStringLiteral("300"),
                      QStringLiteral("--report"), report}));
    {
        // The block closes the host's sockets before the test waits for the dock to come back.
        SocketHost host(folder);
        QVERIFY(host.isOpen());
        QVERIFY(host.loadKernelAndErase());
        // The whole image has to be taken, since the test is about a restart after a complete
        // upload.
        QCOMPARE(host.sendData(image(), 65536), qsizetype(131072));
        QCOMPARE(host.command("RST"), QByteArray("ACK"));
        // The order matters: the acknowledgement must arrive as a message before the end of the
        // pipe is seen.
        QCOMPARE(host.next(), QByteArray("EOF"));
        // Checked straight after the end of the pipe, while the reboot delay still keeps the dock
        // away.
        QVERIFY(!QFileInfo::exists(folder));
    }
    // Waits for the device socket and not just the folder, then stops the program, so the report
    // covers the return as well.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(folder + QStringLiteral("/device")), kWaitMs);

    const QJsonObject dock = stopAndReport(process, report);
    QCOMPARE(dock.value(QStringLiteral("resets")).toInt(), 1);
    QCOMPARE(dock.value(QStringLiteral("imageComplete")).toBool(), true);
    // The first appearance and the one after the restart make two, for a single reset.
    QCOMPARE(dock.value(QStringLiteral("plugs")).toInt(), 2);
}

QTEST_MAIN(TestDockSimUsbProgram)
#include "test_dock_sim_usb_program.moc"
