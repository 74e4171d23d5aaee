// kv5flash as a program over many docks of kv5-dock-sim under an open-file
// limit too low to hold them all at once: the docks run in waves, say so,
// and every dock still ends with its result and the summary.

#include "cli/DescriptorBudget.h"
#include "testing/LoopbackAddresses.h"
#include "tools/FirmwareImage.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

const QString Kv5Flash = QStringLiteral(KV5FLASH_PATH);
const QString DockSim = QStringLiteral(KV5_DOCK_SIM_PATH);
constexpr int Docks = 6;

using Budget = kv5cli::DescriptorBudget;

// kv5-dock-sim serving docks at the given addresses until the object goes.
class SimProcess {
public:
    SimProcess(const QList<QHostAddress>& addresses, const QStringList& extra)
    {
        QStringList args = QStringList{"--no-discovery"} + extra;
        for (const QHostAddress& address : addresses)
            args << "--dock" << address.toString();
        // The simulator ends with the test, also when the test is killed.
        FProcess.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        FProcess.start(DockSim, args);
        QElapsedTimer clock;
        clock.start();
        while (!FOutput.contains("ready") && clock.elapsed() < 30000 && FProcess.waitForReadyRead(30000))
            FOutput += FProcess.readAllStandardOutput();
    }
    ~SimProcess() { Stop(); }
    // SIGTERM; the exit code (-1: it did not end by itself).
    int Stop()
    {
        if (FProcess.state() == QProcess::NotRunning)
            return FProcess.exitStatus() == QProcess::NormalExit ? FProcess.exitCode() : -1;
        FProcess.terminate();
        if (!FProcess.waitForFinished(10000) || FProcess.exitStatus() != QProcess::NormalExit)
            return -1;
        return FProcess.exitCode();
    }
    bool Ready() const { return FOutput.contains("ready"); }

private:
    QProcess FProcess;
    QByteArray FOutput;
};

struct Finished {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// kv5flash with soft and hard open-file limit `limit`, to its end.
Finished RunWithLimit(const QStringList& args, long limit, const QString& history)
{
    QProcess flash;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV5_HISTORY_DB"), history);
    flash.setProcessEnvironment(env);
    flash.setChildProcessModifier([limit] {
        const rlimit nofile{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        ::setrlimit(RLIMIT_NOFILE, &nofile);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    flash.start(Kv5Flash, args);
    Finished result;
    if (!flash.waitForFinished(120000) || flash.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = flash.exitCode();
    result.out = flash.readAllStandardOutput();
    result.err = flash.readAllStandardError();
    return result;
}

}  // namespace

class TestCliFleetPrograms : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void openFileLimit_data();
    void openFileLimit();
    void simulatorThreadsServedEveryDock();

private:
    QStringList Args(const QString& command) const;

    QTemporaryDir FDir;
    QList<QHostAddress> FAddresses;
    std::unique_ptr<SimProcess> FSim;
    long FOpenAtStart = -1;  // descriptors kv5flash holds when it plans its run
};

QStringList TestCliFleetPrograms::Args(const QString& command) const
{
    // An upload's pauses keep a tenth of their length: the dock, another
    // process, has to take a kernel piece before the command that follows it
    // on the other connection, also on a busy machine.
    QStringList args{command, "--test-pacing", command == QLatin1String("upload") ? "0.1" : "0.02"};
    if (command == QLatin1String("upload"))
        args.insert(1, FDir.filePath("fw.bin"));
    for (const QHostAddress& address : FAddresses)
        args << "--dock"
             << "tcp:" + address.toString();
    return args;
}

void TestCliFleetPrograms::initTestCase()
{
    QVERIFY(FDir.isValid());
    FirmwareImage image;
    image.Version = 261;
    image.DateText = "Dec 14 2026 04:25:10";
    const QByteArray bytes = image.Build();
    QFile file(FDir.filePath("fw.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();
    for (int i = 0; i < Docks; ++i)
        FAddresses << testing::NextLoopbackAddress();
    // Two docks a thread: the simulator serves this suite from three threads
    // of its own besides its main one.
    FSim = std::make_unique<SimProcess>(
        FAddresses, QStringList{"--docks-per-thread", "2", "--report", FDir.filePath("sim-report.json")});
    QVERIFY(FSim->Ready());

    // What kv5flash holds open at start differs between builds (the
    // sanitizers' runtimes open their own); its note on a limit that holds
    // fewer docks than it has says how much that is.
    const long probe = Budget::Reserve + Budget::PerTcpDock * Docks;
    const Finished run = RunWithLimit(Args("info"), probe, FDir.filePath("probe.sqlite"));
    const QRegularExpressionMatch waves =
        QRegularExpression(R"(raise the hard limit \(ulimit -Hn, limits.conf\) to (\d+))").match(run.err);
    const QRegularExpressionMatch tooFew = QRegularExpression(R"(\(ulimit -n (\d+)\))").match(run.err);
    if (waves.hasMatch())
        FOpenAtStart = waves.captured(1).toLong() - Budget::Reserve - Budget::PerTcpDock * Docks;
    else if (tooFew.hasMatch())
        FOpenAtStart = tooFew.captured(1).toLong() - Budget::Reserve - Budget::PerTcpDock;
    QVERIFY2(FOpenAtStart > 0, run.err.constData());
}

void TestCliFleetPrograms::openFileLimit_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<long>("room");  // descriptors over what the run holds at start and keeps free
    QTest::addColumn<int>("exit");

    // A dock and a half: one or two docks at once, whatever a build opens more or less.
    QTest::newRow("info in waves") << "info" << Budget::PerTcpDock + Budget::PerTcpDock / 2 << 0;
    QTest::newRow("upload in waves") << "upload" << Budget::PerTcpDock + Budget::PerTcpDock / 2 << 0;
    QTest::newRow("not even one dock") << "info" << Budget::PerTcpDock / 2 << 1;
}

void TestCliFleetPrograms::openFileLimit()
{
    QFETCH(QString, command);
    QFETCH(long, room);
    QFETCH(int, exit);
    const long limit = FOpenAtStart + Budget::Reserve + room;

    const Finished run = RunWithLimit(Args(command), limit, FDir.filePath(QString::number(limit) + ".sqlite"));

    // Standard error holds the notes and the failures; the summary ends standard output.
    QVERIFY2(run.exitCode == exit, "exit " + QByteArray::number(run.exitCode) + "\n" + run.err + run.out.right(500));
    const QString err = QString::fromUtf8(run.err);
    if (exit == 0) {
        const QRegularExpressionMatch note =
            QRegularExpression(QStringLiteral(R"(the open-file limit \(%1 descriptors\) holds (\d) docks at once: )"
                                              R"(the 6 docks run in waves of (\d))")
                                   .arg(limit))
                .match(err);
        QVERIFY2(note.hasMatch(), run.err.constData());
        QCOMPARE(note.captured(1), note.captured(2));
        QVERIFY2(note.captured(1) == "1" || note.captured(1) == "2", run.err.constData());
    } else {
        QVERIFY2(
            err.contains(QStringLiteral("the open-file limit (%1 descriptors) is too low to run a dock").arg(limit)),
            run.err.constData());
    }

    // The summary closes the output: every dock with its result.
    QStringList lines = QString::fromUtf8(run.out).split(QLatin1Char('\n'));
    QVERIFY(!lines.isEmpty() && lines.last().isEmpty());
    lines.removeLast();
    QVERIFY2(lines.size() >= Docks + 1, run.out.constData());
    const QStringList summary = lines.mid(lines.size() - Docks - 1);
    QCOMPARE(summary.first(), exit == 0 ? QStringLiteral("Summary: done") : QStringLiteral("Summary: dock-failed"));
    for (int i = 0; i < Docks; ++i) {
        const QString expected = exit != 0
            ? QStringLiteral("  tcp:%1  dock-failed (1)  Not started (the open-file limit")
            : command == QLatin1String("info") ? QStringLiteral("  tcp:%1  done (0)  Current dock flash version is ")
                                               : QStringLiteral("  tcp:%1  done (0)  Flash Upload Completed");
        QVERIFY2(summary.at(i + 1).startsWith(expected.arg(FAddresses.at(i).toString())),
                 qPrintable(summary.at(i + 1)));
    }
    if (exit != 0)
        QVERIFY2(!run.out.contains("connected"), run.out.constData());
}

// The uploads above went to docks that the simulator served from threads of
// their own: each took the whole image and restarted into it, and the
// simulator, stopped, ends cleanly and reports every dock.
void TestCliFleetPrograms::simulatorThreadsServedEveryDock()
{
    QCOMPARE(FSim->Stop(), 0);
    QFile file(FDir.filePath("sim-report.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray docks = QJsonDocument::fromJson(file.readAll()).object().value("docks").toArray();
    QCOMPARE(docks.size(), Docks);
    QFile firmware(FDir.filePath("fw.bin"));
    QVERIFY(firmware.open(QIODevice::ReadOnly));
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(firmware.readAll(), QCryptographicHash::Sha256).toHex());
    for (const QJsonValue& dock : docks) {
        const QJsonObject d = dock.toObject();
        QCOMPARE(d.value("imageSha256").toString(), sha);
        QCOMPARE(d.value("firmwareVersion").toInt(), 261);
        QVERIFY(d.value("dataBytesReceived").toDouble() >= 131072);
    }
}

QTEST_GUILESS_MAIN(TestCliFleetPrograms)
#include "test_cli_fleet_programs.moc"
