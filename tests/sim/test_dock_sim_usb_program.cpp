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

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 10000;

// Sends one message to the socket at path and returns the one it answers
// (empty when it does not).
QByteArray ask(const QString& path, const QByteArray& request)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    QByteArray answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
        && ::send(fd, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) > 0) {
            QByteArray buffer(4096, Qt::Uninitialized);
            const ssize_t got = ::recv(fd, buffer.data(), std::size_t(buffer.size()), 0);
            if (got > 0)
                answer = buffer.left(got);
        }
    }
    if (fd >= 0)
        ::close(fd);
    return answer;
}

QByteArray le32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

}  // namespace

class TestDockSimUsbProgram : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void foldersComeAndGoWithTheProgram();
    void refusedStarts_data();
    void refusedStarts();
    void helpNamesTheRootFolder();

private:
    // Starts kv5-dock-sim with args and waits for it to say it is ready.
    bool startSim(QProcess& process, const QStringList& args);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
};

void TestDockSimUsbProgram::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = m_dir->path() + QStringLiteral("/root");
}

void TestDockSimUsbProgram::cleanup()
{
    m_dir.reset();
}

bool TestDockSimUsbProgram::startSim(QProcess& process, const QStringList& args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(simusb::RootVariable), m_root);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KV5_DOCK_SIM_PATH), args);
    if (!process.waitForStarted(kWaitMs))
        return false;
    QByteArray out;
    while (!out.contains("ready")) {
        if (!process.waitForReadyRead(kWaitMs))
            return false;
        out += process.readAllStandardOutput();
    }
    return true;
}

void TestDockSimUsbProgram::foldersComeAndGoWithTheProgram()
{
    const QString report = m_dir->path() + QStringLiteral("/report.json");
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QVERIFY(
        startSim(process,
                 {QStringLiteral("--usb"), QStringLiteral("prog-a"), QStringLiteral("--usb"), QStringLiteral("prog_b"),
                  QStringLiteral("--firmware-version"), QStringLiteral("250"), QStringLiteral("--report"), report}));

    for (const QString& name : {QStringLiteral("prog-a"), QStringLiteral("prog_b")}) {
        const QString folder = m_root + QLatin1Char('/') + name;
        QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
        const QByteArray answer = ask(folder + QStringLiteral("/device"), le32(IOCTL_GET_DEVICE_INFO) + le32(256));
        QCOMPARE(answer.left(4), le32(0));
        QCOMPARE(answer.size(), 4 + 46);
    }

    // A command on the control pipes of the first dock, so the report has one.
    {
        const QString folder = m_root + QStringLiteral("/prog-a/");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        auto open = [&](int pipe) {
            const QByteArray path = QFile::encodeName(folder + simusb::PipeSocketName(pipe));
            std::memset(address.sun_path, 0, sizeof address.sun_path);
            std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            return fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
        };
        const int in = open(2);
        const int out = open(3);
        QVERIFY(in >= 0 && out >= 0);
        QCOMPARE(::send(out, "REE", 3, MSG_NOSIGNAL), ssize_t(3));
        pollfd p{in, POLLIN, 0};
        QCOMPARE(::poll(&p, 1, kWaitMs), 1);
        QByteArray reply(1024, Qt::Uninitialized);
        const ssize_t got = ::recv(in, reply.data(), std::size_t(reply.size()), 0);
        QCOMPARE(got, ssize_t(3 + 504));
        QCOMPARE(reply.left(3), QByteArray("ACK"));
        QCOMPARE(quint8(reply.at(3 + 8)) * 256 + quint8(reply.at(3 + 9)), 250);
        ::close(in);
        ::close(out);
    }

    QCOMPARE(::kill(pid_t(process.processId()), SIGTERM), 0);
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(QDir(m_root).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray docks = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("docks")).toArray();
    QCOMPARE(docks.size(), 2);
    const QJsonObject first = docks.at(0).toObject();
    QCOMPARE(first.value(QStringLiteral("usb")).toString(), QStringLiteral("prog-a"));
    QCOMPARE(first.value(QStringLiteral("folder")).toString(), m_root + QStringLiteral("/prog-a"));
    QCOMPARE(first.value(QStringLiteral("commands")).toArray().size(), 1);
    QCOMPARE(first.value(QStringLiteral("commands")).toArray().at(0).toObject().value(QStringLiteral("code")),
             QStringLiteral("REE"));
    QCOMPARE(docks.at(1).toObject().value(QStringLiteral("usb")).toString(), QStringLiteral("prog_b"));
}

void TestDockSimUsbProgram::refusedStarts_data()
{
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
}

void TestDockSimUsbProgram::refusedStarts()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    // One that holds the name "busy" for the whole case.
    QProcess holder;
    QVERIFY(startSim(holder, {QStringLiteral("--usb"), QStringLiteral("busy")}));

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(simusb::RootVariable), m_root);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KV5_DOCK_SIM_PATH), args);
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitCode(), exitCode);
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(errors.contains(message), qPrintable(errors));

    // The holder's folder is untouched; the refused one left nothing.
    QCOMPARE(QDir(m_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("busy")});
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
    for (const char* text : {"--usb <NAME>", "KV5_USB_SIM_DIR", "kv5-usb-sim"})
        QVERIFY2(help.contains(QLatin1String(text)), text);
}

QTEST_MAIN(TestDockSimUsbProgram)
#include "test_dock_sim_usb_program.moc"
