// kv5flash and kv5-dock-sim as programs: help and version, exit codes, a whole
// upload between the two processes with the simulator's report, and Ctrl-C.

#include "testing/LoopbackAddresses.h"
#include "tools/FirmwareImage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// Both macros must be defined by the build and expand to string literals, since QStringLiteral
// accepts nothing else.
const QString Kv5Flash = QStringLiteral(KV5FLASH_PATH);
const QString DockSim = QStringLiteral(KV5_DOCK_SIM_PATH);
const QStringList Pacing{"--test-pacing", "0.05"};

// Runs a program to its end; its exit code, or -1 when it did not end normally.
int Run(const QString& program, const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr)
{
    // A local process object also cleans up: if the wait below times out, its destructor kills the
    // child, so a hung program does not outlive the test.
    QProcess p;
    p.start(program, args);
    // The wait also fails when the program could not be started, so a wrong path gives -1, which
    // matches none of the exit codes expected here. The buffers then stay as the caller passed
    // them.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitCode();
}

// kv5-dock-sim serving one dock until the object goes.
class SimProcess {
public:
    // Blocks until the simulator prints "ready" on standard output. The constructor itself reports
    // no failure, so a test has to check Ready() before it uses the dock.
    SimProcess(const QHostAddress& address, const QStringList& extra)
    {
        FProcess.start(DockSim, QStringList{"--dock", address.toString()} + extra);
        // Ready once it says so.
        QElapsedTimer clock;
        clock.start();
        // Output is gathered across reads, so a "ready" split over two of them is still found. The
        // loop also ends when the wait fails, as it does for a program that exited or never
        // started.
        while (!FOutput.contains("ready") && clock.elapsed() < 10000 && FProcess.waitForReadyRead(10000))
            FOutput += FProcess.readAllStandardOutput();
    }
    ~SimProcess()
    {
        // After Stop() the process is normally gone already, and this check avoids a second
        // terminate.
        if (FProcess.state() != QProcess::NotRunning) {
            FProcess.terminate();
            FProcess.waitForFinished(5000);
        }
    }
    bool Ready() const { return FOutput.contains("ready"); }
    int Stop()
    {
        FProcess.terminate();
        FProcess.waitForFinished(5000);
        // On Unix, terminate() sends SIGTERM. A simulator that handles it and exits gives its own
        // code; one that the signal kills counts as a crash and gives -1.
        return FProcess.exitStatus() == QProcess::NormalExit ? FProcess.exitCode() : -1;
    }

private:
    QProcess FProcess;
    QByteArray FOutput;
};

}  // namespace

class TestCliPrograms : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void helpAndVersion_data();
    void helpAndVersion();
    void simulatorRefusesOffMachineAddresses();
    void uploadBetweenTheTwoPrograms();
    void interruptEndsWith130();

private:
    QTemporaryDir FDir;
    QString FFirmware;
    QByteArray FBytes;
};

void TestCliPrograms::initTestCase()
{
    QVERIFY(FDir.isValid());
    FirmwareImage image;
    image.Version = 1205;
    image.DateText = "Dec 14 2026 09:00:00";
    FBytes = image.Build();
    FFirmware = FDir.filePath("fw.bin");
    QFile file(FFirmware);
    // The file closes when it goes out of scope here, which writes out anything still buffered
    // before another process opens it by name.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(FBytes) == FBytes.size());
}

void TestCliPrograms::helpAndVersion_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("expected");
    QTest::newRow("kv5flash --help") << Kv5Flash << "--help"
                                     << "Exit codes:";
    // Adjacent literals are joined at compile time, so KV5_VERSION has to be a string literal too.
    QTest::newRow("kv5flash --version") << Kv5Flash << "--version"
                                        << "kv5flash " KV5_VERSION;
    QTest::newRow("kv5-dock-sim --help") << DockSim << "--help"
                                         << "Exit codes:";
    QTest::newRow("kv5-dock-sim --version") << DockSim << "--version"
                                            << "kv5-dock-sim " KV5_VERSION;
}

void TestCliPrograms::helpAndVersion()
{
    QFETCH(QString, program);
    QFETCH(QString, option);
    QFETCH(QString, expected);
    QByteArray out;
    QCOMPARE(Run(program, {option}, &out), 0);
    QVERIFY2(out.contains(expected.toUtf8()), out.constData());
}

void TestCliPrograms::simulatorRefusesOffMachineAddresses()
{
    QByteArray err;
    QCOMPARE(Run(DockSim, {"--dock", "10.1.2.3"}, nullptr, &err), 2);
    QVERIFY(err.contains("loopback"));
    QCOMPARE(Run(DockSim, {}), 2);
    QCOMPARE(Run(Kv5Flash, {"upload"}), 2);
}

void TestCliPrograms::uploadBetweenTheTwoPrograms()
{
    const QHostAddress address = testing::NextLoopbackAddress();
    const QString report = FDir.filePath("report.json");
    SimProcess sim(address, {"--reboot-delay", "300", "--report", report});
    QVERIFY(sim.Ready());

    QByteArray out;
    QByteArray err;
    const int code =
        Run(Kv5Flash, QStringList{"upload", FFirmware, "--dock", "tcp:" + address.toString(), "--json"} + Pacing, &out,
            &err);
    QVERIFY2(code == 0, err.constData());
    // Trimming comes first because the last line end would otherwise leave an empty piece, which
    // is not a JSON object and would fail the loop below.
    const QList<QByteArray> lines = out.trimmed().split('\n');
    for (const QByteArray& line : lines)
        QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.constData());
    const QJsonObject summary = QJsonDocument::fromJson(lines.last()).object();
    QCOMPARE(summary.value("event").toString(), QStringLiteral("summary"));
    QCOMPARE(summary.value("result").toString(), QStringLiteral("done"));

    // The report is read only after the simulator has ended with code 0.
    QCOMPARE(sim.Stop(), 0);
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject dock =
        QJsonDocument::fromJson(file.readAll()).object().value("docks").toArray().first().toObject();
    QCOMPARE(dock.value("address").toString(), address.toString());
    // Comparing with the hash of the bytes built in initTestCase shows that the image arrived
    // unchanged.
    QCOMPARE(dock.value("imageSha256").toString(),
             QString::fromLatin1(QCryptographicHash::hash(FBytes, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(dock.value("kernelPiece1Bytes").toInt(), 2304);
    QCOMPARE(dock.value("kernelPiece2Bytes").toInt(), 1792);
    QCOMPARE(dock.value("firmwareVersion").toInt(), 1205);
    QCOMPARE(dock.value("resets").toInt(), 1);
}

void TestCliPrograms::interruptEndsWith130()
{
    const QHostAddress address = testing::NextLoopbackAddress();
    SimProcess sim(address, {});
    QVERIFY(sim.Ready());

    QProcess flash;
    flash.start(Kv5Flash, QStringList{"upload", FFirmware, "--dock", "tcp:" + address.toString(), "--json"} + Pacing);
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    // The interrupt has to land once writing has begun, because the message checked at the end is
    // about a dock left needing a new upload.
    while (!out.contains("\"stage\":\"write\"") && clock.elapsed() < 30000 && flash.waitForReadyRead(30000))
        out += flash.readAllStandardOutput();
    QVERIFY2(out.contains("\"stage\":\"write\""), out.constData());
    ::kill(static_cast<pid_t>(flash.processId()), SIGINT);
    QVERIFY(flash.waitForFinished(10000));
    out += flash.readAllStandardOutput();
    // A program killed by SIGINT would report a crash. Here it must catch the signal and exit by
    // itself with 130, the shell convention of 128 plus signal number 2.
    QCOMPARE(flash.exitStatus(), QProcess::NormalExit);
    QCOMPARE(flash.exitCode(), 130);
    QVERIFY2(out.contains("needs a new upload"), out.constData());
}

QTEST_GUILESS_MAIN(TestCliPrograms)
#include "test_cli_programs.moc"
