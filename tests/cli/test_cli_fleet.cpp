// kv5flash runs over many docks, in process against simulated docks on
// loopback (TCP) and on the simulated USB backend: docks that already run the
// file's firmware left alone, failures for a passing reason tried again and
// the others not, the run's report (JSON, CSV, at an interruption and at the
// end), and --all over USB.

#include "CliRun.h"

#include "cli/CliTypes.h"
#include "dock/KernelImages.h"
#include "platform/Pacing.h"
#include "sim/DockHost.h"
#include "sim/UsbDockHost.h"
#include "testing/LoopbackAddresses.h"
#include "tools/FirmwareImage.h"
#include "usb/SimulatedUsbProtocol.h"
#include "usb/USB.h"
#include "usb/UsbBackendChoice.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Versions are whole numbers of hundredths: 261 appears as "2.61" in the reports, and a dock
// showing "3.12" reports 312. The file's number is therefore lower than the one a simulated dock
// starts with.
constexpr int FileVersion = 261;
const QByteArray FileDate = "Dec 14 2026 04:25:10";
// What a simulated dock runs until it is given other firmware.
const QString InfoText = QStringLiteral("Current dock flash version is 3.12 , Mar 14 2025 10:21:07");
// The stages of an upload that runs to its confirmed end, in the order the report must list them.
// A dock left alone as current stops after the second, an unreachable one at the first.
const QStringList UploadStages{"connect", "read", "kernel", "erase", "write", "reset", "confirm"};

// Spells an address the way --dock takes it and the way events, reports and history records give
// it back, so one string serves both as argument and as the key to look up a dock's results.
QString Dock(const QHostAddress& address)
{
    return QStringLiteral("tcp:") + address.toString();
}

// The interface path is built from the simulated dock's name and the interface GUID in braces. The
// name must match the one given to the UsbDockHost, or the run looks for a dock that is not
// published.
QString UsbDock(const QString& name)
{
    return QStringLiteral("usb:")
        + QString::fromLatin1(
               kv5usb::simusb::InterfacePath(name, VeltronaKV5InterfaceGuid.toString(QUuid::WithBraces)));
}

// A simulated dock that already runs the test's firmware file.
sim::DockFaults RunsTheFile()
{
    sim::DockFaults faults;
    faults.firmwareVersion = FileVersion;
    faults.firmwareDate = FileDate;
    return faults;
}

// Reduces each command to its first three bytes and keeps the order in which the dock received
// them, so a test can compare the whole conversation or count one command without caring about its
// parameters.
QStringList CommandCodes(const sim::DockHost& host)
{
    QStringList codes;
    for (const QByteArray& command : host.commands())
        codes << QString::fromLatin1(command.left(3));
    return codes;
}

// A file that is missing, unreadable or not a JSON object gives an empty object instead of a
// failure here. Callers notice it through their comparisons, which is why boolean checks pass the
// opposite of the expected value as the default.
QJsonObject ReadJson(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Rows of comma-separated values: quoted fields may hold commas and doubled quotes.
QList<QStringList> ParseCsv(const QByteArray& bytes)
{
    QList<QStringList> rows;
    // Lines are split before quotes are looked at, so a field must not hold a line break. Skipping
    // empty parts keeps the newline at the end of the file from counting as a row.
    for (const QString& line : QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Starting with one empty field keeps fields.last() valid from the first character on, and
        // makes a line with n separating commas give n + 1 fields, empty ones included.
        QStringList fields{QString()};
        bool quoted = false;
        for (qsizetype i = 0; i < line.size(); ++i) {
            const QChar c = line.at(i);
            // This case must come before the plain quote, which would otherwise end the field. The
            // line "a ""b"", c",d gives two fields: a "b", c and then d. The first quote opens,
            // each doubled one adds a single quote, the comma inside is kept, and the quote before
            // the last comma closes.
            if (quoted && c == QLatin1Char('"') && i + 1 < line.size() && line.at(i + 1) == QLatin1Char('"')) {
                fields.last() += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = !quoted;
            } else if (c == QLatin1Char(',') && !quoted) {
                fields << QString();
            } else {
                fields.last() += c;
            }
        }
        rows << fields;
    }
    return rows;
}

// What a run said, for the message of a failed check.
QByteArray Said(const CliRun& run)
{
    return "exit " + QByteArray::number(run.exitCode) + "\n" + run.out + run.err;
}

// The upload history's records of this test, oldest first.
QList<QJsonObject> HistoryRecords()
{
    // Asks the program itself for its history, read from the database that init() named for the
    // current test. Call it after the run whose records are wanted; each record arrives as an info
    // event.
    const CliRun run = RunCli({"history", "--json"});
    return run.Events(QStringLiteral("info"));
}

}  // namespace

// Qt Test calls initTestCase() once, and init() and cleanup() around each test, or around each row
// where a _data function supplies rows. The tests share the temporary folder and the firmware file
// in it, while simulated docks, report names and histories are their own.
class TestCliFleet : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void skipCurrentLeavesTheCurrentDockAlone();
    void retrySucceedsOnTheNextAttempt_data();
    void retrySucceedsOnTheNextAttempt();
    void attemptsEndWhereARetryCannotHelp_data();
    void attemptsEndWhereARetryCannotHelp();
    void reportOfThreeDocks_data();
    void reportOfThreeDocks();
    void interruptionWritesTheReportAtOnce();
    void interruptionDuringTheRetryDelayEndsWith130();
    void reportOfUsbDocksThatNoBackendCanReach();
    void unwritableReportIsAUsageError_data();
    void unwritableReportIsAUsageError();
    void allTakesEveryUsbDock();
    void allWithNoDockFound();

private:
    QString FirmwarePath() const { return FDir.filePath(QStringLiteral("fw.bin")); }

    // Holds the firmware file, the published USB docks, the history databases and the reports. The
    // folder is deleted with this object, so paths into it are good for the whole test run and no
    // longer.
    QTemporaryDir FDir;
    // The firmware file's content, kept to compare its SHA-256 with what a dock holds after an
    // upload and with the hash in the report.
    QByteArray FBytes;
    // Counts calls of init(), so rows of one test function count separately as well: the first
    // uses history-1.sqlite, the next history-2.sqlite.
    int FRun = 0;
};

void TestCliFleet::initTestCase()
{
    QVERIFY(FDir.isValid());
    // A twentieth of the dock's pauses: long enough for the simulated dock,
    // served between the run's waits on this thread, to take a kernel piece
    // before the command that follows it, also on a busy machine.
    platform::SetPacingScale(0.05);
    // Version and date are the same constants RunsTheFile() gives to a simulated dock. The tests
    // of --skip-current depend on both being equal.
    FirmwareImage image;
    image.Version = FileVersion;
    image.DateText = FileDate;
    image.Seed = 11;
    FBytes = image.Build();
    QFile file(FirmwarePath());
    // The write is compared with the full size so that a short file fails here and not later as a
    // strange upload. The file is flushed and closed when it goes out of scope at the end of this
    // function, before a test reads it.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(FBytes) == FBytes.size());
    // Simulated USB docks are published here, and found here by the sim backend.
    qputenv(kv5usb::simusb::RootVariable, QFile::encodeName(FDir.filePath(QStringLiteral("usb"))));
    // A backend that can be chosen by name but yields no driver, only a reason. It lets a test
    // name a USB backend that cannot run, whatever the machine offers.
    kv5usb::RegisterUsbBackend(
        QStringLiteral("broken"),
        [](QString& why) -> std::unique_ptr<kv5usb::UsbDriver> {
            why = QStringLiteral("no such bus here");
            return nullptr;
        },
        false);
}

// Runs before each row too, so the record counts the tests expect start from zero each time, even
// when two rows run the same command.
void TestCliFleet::init()
{
    // A history of each test's own.
    qputenv("KV5_HISTORY_DB", QFile::encodeName(FDir.filePath(QStringLiteral("history-%1.sqlite").arg(++FRun))));
}

void TestCliFleet::cleanup()
{
    // The runs take place in this process, so what they set process-wide would reach the next
    // test. This is undone here and not at the end of a test because a failed check returns from
    // the test early, while cleanup() is still called.
    kv5cli::ResetInterrupt();
    KernelImages::SetFolderSetting({});
    kv5usb::UseUsbDriver(nullptr);
}

void TestCliFleet::skipCurrentLeavesTheCurrentDockAlone()
{
    // The two docks differ only in the firmware they run, so a difference in how they are treated
    // comes from --skip-current. The older dock is named first, which puts it at index 0 of the
    // report and the current one at index 1.
    sim::DockHost older(testing::NextLoopbackAddress());
    sim::DockHost current(testing::NextLoopbackAddress(), RunsTheFile());
    QVERIFY(older.start());
    QVERIFY(current.start());
    const QString report = FDir.filePath(QStringLiteral("skip-current.json"));

    const CliRun run = RunCli({"upload", FirmwarePath(), "--skip-current", "--dock", Dock(older.address()), "--dock",
                               Dock(current.address()), "--report", report, "--json"});

    QVERIFY2(run.exitCode == 0, Said(run));
    // The current dock was asked for its firmware and nothing else.
    QCOMPARE(CommandCodes(current), (QStringList{"REE", "GFD"}));
    // With no bytes on the data channel and no reset, neither a kernel nor an image can have
    // reached this dock.
    QCOMPARE(current.simulator().received(sim::Channel::Data).size(), 0);
    QCOMPARE(current.dock().resetCount(), 0);
    const QJsonObject skipped = run.Events(QStringLiteral("result"), Dock(current.address())).first();
    QCOMPARE(skipped.value("text").toString(), QStringLiteral("Already current"));
    QCOMPARE(skipped.value("exit").toInt(), 0);
    QCOMPARE(skipped.value("current").toBool(), true);
    QCOMPARE(skipped.value("dockVersion").toInt(), FileVersion);

    // The other one got the file.
    QVERIFY(CommandCodes(older).contains("ERS"));
    // The hash shows that the dock holds exactly the file's bytes; the version after it shows that
    // the dock also came up running them.
    QCOMPARE(older.dock().imageSha256(), QCryptographicHash::hash(FBytes, QCryptographicHash::Sha256));
    QCOMPARE(older.firmwareVersion(), FileVersion);
    const QJsonObject updated = run.Events(QStringLiteral("result"), Dock(older.address())).first();
    QCOMPARE(updated.value("text").toString(), QStringLiteral("Flash Upload Completed"));
    // The key is left out of an updated dock's result, not set to false, so its absence is what
    // has to be checked.
    QVERIFY(!updated.contains("current"));

    const QJsonArray docks = ReadJson(report).value("docks").toArray();
    QCOMPARE(docks.size(), 2);
    QCOMPARE(docks.at(0).toObject().value("outcome").toString(), QStringLiteral("updated"));
    QCOMPARE(docks.at(1).toObject().value("outcome").toString(), QStringLiteral("current"));
    QCOMPARE(ReadJson(report).value("counts").toObject().value("current").toInt(), 1);

    // The history tells the two apart as well.
    QStringList outcomes;
    for (const QJsonObject& record : HistoryRecords())
        outcomes << record.value("dock").toString() + QLatin1Char(' ') + record.value("outcome").toString();
    // The docks' jobs can finish in either order, and the records follow that order. Both lists
    // are sorted so that only their content counts.
    outcomes.sort();
    QStringList expected{Dock(older.address()) + " done", Dock(current.address()) + " current"};
    expected.sort();
    QCOMPARE(outcomes, expected);
}

void TestCliFleet::retrySucceedsOnTheNextAttempt_data()
{
    // Each row describes the first attempt, which must fail; the second must succeed in both rows.
    // One row fails during an upload to a listening dock, the other at the connection of a plain
    // info command.
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("startsLate");  // no dock listens until the first attempt has failed
    QTest::addColumn<QString>("firstResult");
    QTest::addColumn<int>("firstExit");
    QTest::addColumn<QString>("firstText");
    QTest::addColumn<QString>("firstOutcome");  // of the first attempt's history record

    // The simulated dock drops the data connection once only.
    QTest::newRow("data link dropped on the first upload")
        << "upload" << false << "dock-failed" << 1 << "Flash Upload Failed!"
        << "failed";
    QTest::newRow("dock not there at first") << "info" << true << "unreachable" << 3 << "Connection with dock failed!"
                                             << "unreachable";
}

void TestCliFleet::retrySucceedsOnTheNextAttempt()
{
    QFETCH(QString, command);
    QFETCH(bool, startsLate);
    QFETCH(QString, firstResult);
    QFETCH(int, firstExit);
    QFETCH(QString, firstText);
    QFETCH(QString, firstOutcome);

    // Only the upload row sets a fault. The data link then breaks after 50000 bytes, while the row
    // that starts late gets a dock without faults that is merely absent at first.
    sim::DockFaults faults;
    if (!startsLate)
        faults.dropDataAfter = 50000;
    sim::DockHost host(testing::NextLoopbackAddress(), faults);
    if (!startsLate)
        QVERIFY(host.start());
    // A dock that starts late is started on this thread once the first
    // attempt has failed; the job waits for it before its retry delay begins.
    std::atomic<bool> attemptSeen{false};
    // True from the start when the dock already listens, so that the wait in the output callback
    // below ends at once in that row.
    std::atomic<bool> started{!startsLate};
    QTimer starter;
    // The timer fires on this thread while the run waits and handles its events. The callback for
    // the output runs on a job's thread, so the two sides talk only through the atomic flags.
    QObject::connect(&starter, &QTimer::timeout, [&] {
        if (attemptSeen && !started) {
            // A QVERIFY here would return from the lambda alone and leave the job waiting for a
            // dock that does not come, so a failed start ends the whole program with its reason.
            if (!host.start())
                qFatal("%s", qPrintable(testing::ListenError(host.address(), host.errorString())));
            started = true;
        }
    });
    starter.start(5);

    QStringList args{command, "--dock", Dock(host.address()), "--retries", "3", "--retry-delay", "0.1", "--json"};
    // Index 1 is right behind the command, which gives: upload, the file, --dock and the rest.
    if (command == QLatin1String("upload"))
        args.insert(1, FirmwarePath());
    const CliRun run = RunCli(args, [&](const QByteArray& bytes) {
        if (!bytes.contains("\"event\":\"attempt\""))
            return;
        attemptSeen = true;
        // At most 2000 waits of 5 ms, about 10 seconds. If the dock is not started by then the job
        // goes on, and the checks below fail instead of the test hanging.
        for (int i = 0; i < 2000 && !started; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });

    QVERIFY2(run.exitCode == 0, Said(run));
    const QList<QJsonObject> attempts = run.Events(QStringLiteral("attempt"));
    // An attempt event is given for a failed attempt that will be followed by another. Two
    // attempts thus make one such event, and the last attempt is told by the result event.
    QCOMPARE(attempts.size(), 1);
    const QJsonObject attempt = attempts.first();
    QCOMPARE(attempt.value("dock").toString(), Dock(host.address()));
    QCOMPARE(attempt.value("attempt").toInt(), 1);
    QCOMPARE(attempt.value("result").toString(), firstResult);
    QCOMPARE(attempt.value("exit").toInt(), firstExit);
    QCOMPARE(attempt.value("text").toString(), firstText);
    QCOMPARE(attempt.value("retryIn").toDouble(), 0.1);

    const QList<QJsonObject> results = run.Events(QStringLiteral("result"));
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().value("exit").toInt(), 0);
    // The first attempt counts as well. With --retries 3 up to four would be allowed, and the run
    // stops at the second because it succeeded.
    QCOMPARE(results.first().value("attempts").toInt(), 2);
    if (command == QLatin1String("upload")) {
        QCOMPARE(results.first().value("text").toString(), QStringLiteral("Flash Upload Completed"));
        // The dock ends up with the complete file, although the first attempt had already sent
        // part of it before the link dropped.
        QCOMPARE(host.dock().imageSha256(), QCryptographicHash::hash(FBytes, QCryptographicHash::Sha256));
        QCOMPARE(host.firmwareVersion(), FileVersion);
    } else {
        QCOMPARE(results.first().value("text").toString(), InfoText);
    }

    // A record per attempt, each with its number.
    const QList<QJsonObject> records = HistoryRecords();
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.at(0).value("attempt").toInt(), 1);
    QCOMPARE(records.at(0).value("outcome").toString(), firstOutcome);
    QCOMPARE(records.at(1).value("attempt").toInt(), 2);
    QCOMPARE(records.at(1).value("outcome").toString(), QStringLiteral("done"));
}

void TestCliFleet::attemptsEndWhereARetryCannotHelp_data()
{
    // The run is given two retries, so three attempts are possible. Only the unreachable dock may
    // use them all; the refusals (exit 1) and the unconfirmed upload (exit 5) must end after the
    // first.
    QTest::addColumn<bool>("listens");
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("text");

    QTest::newRow("erase refused") << true << QByteArray("refuse ERS") << 1 << 1 << "Flash Upload Failed!";
    QTest::newRow("kernel refused") << true << QByteArray("refuse LDK") << 1 << 1 << "Failed to Load Kernel!";
    QTest::newRow("old firmware after the reset: not confirmed")
        << true << QByteArray("keep firmware") << 1 << 5 << "Upload not confirmed";
    QTest::newRow("unreachable: every retry used up")
        << false << QByteArray() << 3 << 3 << "Connection with dock failed!";
}

void TestCliFleet::attemptsEndWhereARetryCannotHelp()
{
    QFETCH(bool, listens);
    QFETCH(QByteArray, fault);
    QFETCH(int, attempts);
    QFETCH(int, exit);
    QFETCH(QString, text);

    sim::DockFaults faults;
    // The prefix "refuse " is seven characters long, so "refuse ERS" leaves "ERS" as the command
    // to refuse. The other fault texts add nothing to this list.
    if (fault.startsWith("refuse "))
        faults.refuse << fault.mid(7);
    faults.keepFirmware = fault == "keep firmware";
    sim::DockHost host(testing::NextLoopbackAddress(), faults);
    if (listens)
        QVERIFY(host.start());

    // The short confirm timeout matters for the dock that keeps its old firmware: the run has to
    // wait in vain for the new version there before it can give up.
    const CliRun run = RunCli({"upload", FirmwarePath(), "--dock", Dock(host.address()), "--retries", "2",
                               "--retry-delay", "0.05", "--confirm-timeout", "1", "--json"});

    QVERIFY2(run.exitCode == exit, Said(run));
    // The last attempt is not announced by an attempt event: three attempts give two events, a
    // single one gives none.
    QCOMPARE(run.Events(QStringLiteral("attempt")).size(), attempts - 1);
    const QJsonObject result = run.Events(QStringLiteral("result")).first();
    QCOMPARE(result.value("text").toString(), text);
    QCOMPARE(result.value("exit").toInt(), exit);
    // The result event mentions the number of attempts only when there was more than one. The
    // history below is different and numbers even a single attempt.
    if (attempts > 1)
        QCOMPARE(result.value("attempts").toInt(), attempts);
    else
        QVERIFY(!result.contains("attempts"));
    // Refused commands are counted too, so one is the right number also for the row in which the
    // kernel load is refused.
    if (listens)
        QCOMPARE(CommandCodes(host).count("LDK"), 1);  // one upload, no more
    const QList<QJsonObject> records = HistoryRecords();
    QCOMPARE(records.size(), attempts);
    for (int i = 0; i < attempts; ++i)
        QCOMPARE(records.at(i).value("attempt").toInt(), i + 1);
}

void TestCliFleet::reportOfThreeDocks_data()
{
    // The rows differ only in the extension of the report's name, and that decides the format.
    QTest::addColumn<QString>("file");
    QTest::newRow("json") << "three.json";
    QTest::newRow("csv") << "three.csv";
}

void TestCliFleet::reportOfThreeDocks()
{
    QFETCH(QString, file);
    sim::DockHost older(testing::NextLoopbackAddress());
    sim::DockHost current(testing::NextLoopbackAddress(), RunsTheFile());
    QVERIFY(older.start());
    QVERIFY(current.start());
    // No simulated dock is started at this address, so the connection to it fails.
    const QHostAddress nobody = testing::NextLoopbackAddress();
    const QString report = FDir.filePath(file);

    const CliRun run = RunCli({"upload", FirmwarePath(), "--skip-current", "--dock", Dock(older.address()), "--dock",
                               Dock(current.address()), "--dock", Dock(nobody), "--report", report, "--json"});
    // One dock out of reach decides the exit code of the run, although the other two end with 0.
    QVERIFY2(run.exitCode == 3, Said(run));

    if (file.endsWith(QLatin1String(".csv"))) {
        QFile csv(report);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QList<QStringList> rows = ParseCsv(csv.readAll());
        // The header and one row for each of the three docks, the unreachable one included.
        QCOMPARE(rows.size(), 4);
        const QStringList header = rows.first();
        // Looks a field up by its column name, so the order of columns is free. An unknown column
        // gives an empty string, which would satisfy a check for an empty field; after_version is
        // therefore first checked with a value in row 1.
        auto field = [&](int row, const char* column) { return rows.at(row).value(header.indexOf(column)); };
        // A comma written without quotes would give its row more fields than the header has and
        // shift the values behind it.
        for (int row = 1; row < 4; ++row)
            QCOMPARE(rows.at(row).size(), header.size());
        QCOMPARE(field(1, "dock"), Dock(older.address()));
        QCOMPARE(field(1, "outcome"), QStringLiteral("updated"));
        QCOMPARE(field(1, "before_version"), QStringLiteral("3.12"));
        QCOMPARE(field(1, "after_version"), QStringLiteral("2.61"));
        QCOMPARE(field(1, "after_date"), QString::fromLatin1(FileDate));
        QCOMPARE(field(1, "confirmed"), QStringLiteral("true"));
        QCOMPARE(field(2, "outcome"), QStringLiteral("current"));
        QCOMPARE(field(2, "before_version"), QStringLiteral("2.61"));
        // Nothing was sent to the current dock, so there is no firmware afterwards to report, and
        // the field stays empty instead of repeating the version before.
        QCOMPARE(field(2, "after_version"), QString());
        QCOMPARE(field(2, "message"), QStringLiteral("Already current"));
        QCOMPARE(field(3, "dock"), Dock(nobody));
        QCOMPARE(field(3, "outcome"), QStringLiteral("unreachable"));
        QCOMPARE(field(3, "exit"), QStringLiteral("3"));
        QCOMPARE(field(3, "message"), QStringLiteral("Connection with dock failed!"));
        QCOMPARE(field(3, "attempts"), QStringLiteral("1"));
        return;
    }

    const QJsonObject json = ReadJson(report);
    QCOMPARE(json.value("format").toString(), QStringLiteral("kv5flash-report"));
    QCOMPARE(json.value("command").toString(), QStringLiteral("upload"));
    QCOMPARE(json.value("complete").toBool(false), true);
    QCOMPARE(json.value("result").toString(), QStringLiteral("unreachable"));
    QCOMPARE(json.value("exit").toInt(), 3);
    QCOMPARE(json.value("file").toObject().value("sha256").toString(),
             QString::fromLatin1(QCryptographicHash::hash(FBytes, QCryptographicHash::Sha256).toHex()));
    // A dock left alone as current is also done, so "current" is a part of "done" and not added to
    // it: 2 done, 1 of them current, and 1 not done make the 3 docks.
    QCOMPARE(json.value("counts").toObject(), (QJsonObject{{"docks", 3}, {"done", 2}, {"current", 1}, {"notDone", 1}}));

    const QJsonArray docks = json.value("docks").toArray();
    QCOMPARE(docks.size(), 3);
    const QJsonObject a = docks.at(0).toObject();
    QCOMPARE(a.value("dock").toString(), Dock(older.address()));
    QCOMPARE(a.value("address").toString(), older.address().toString());
    QCOMPARE(a.value("link").toString(), QStringLiteral("tcp"));
    QCOMPARE(a.value("outcome").toString(), QStringLiteral("updated"));
    QCOMPARE(a.value("exit").toInt(), 0);
    QCOMPARE(a.value("before").toObject().value("version").toInt(), 312);
    QCOMPARE(a.value("after").toObject().value("version").toInt(), FileVersion);
    QCOMPARE(a.value("after").toObject().value("date").toString(), QString::fromLatin1(FileDate));
    QCOMPARE(a.value("confirmed").toBool(), true);
    const QJsonArray aAttempts = a.value("attempts").toArray();
    QCOMPARE(aAttempts.size(), 1);
    QVERIFY(a.value("seconds").toDouble() > 0);

    const QJsonObject b = docks.at(1).toObject();
    QCOMPARE(b.value("outcome").toString(), QStringLiteral("current"));
    QCOMPARE(b.value("before").toObject().value("versionText").toString(), QStringLiteral("2.61"));
    // An explicit JSON null is required here. A missing key would be undefined in Qt, for which
    // isNull() is false.
    QVERIFY(b.value("after").isNull());
    QCOMPARE(b.value("confirmed").toBool(true), false);

    const QJsonObject c = docks.at(2).toObject();
    QCOMPARE(c.value("outcome").toString(), QStringLiteral("unreachable"));
    QCOMPARE(c.value("result").toString(), QStringLiteral("unreachable"));
    QCOMPARE(c.value("exit").toInt(), 3);
    QCOMPARE(c.value("text").toString(), QStringLiteral("Connection with dock failed!"));
    QVERIFY(c.value("before").isNull() && c.value("after").isNull());
    const QJsonArray cAttempts = c.value("attempts").toArray();
    QCOMPARE(cAttempts.size(), 1);
    // A stage is listed once it is entered, not when it succeeds, so a failed connection still
    // shows "connect".
    QCOMPARE(cAttempts.first().toObject().value("stages").toArray(), QJsonArray{"connect"});

    // Every stage each attempt reached, from the connect on, as the stage
    // events and the upload history give them.
    auto stages = [](const QJsonObject& dock) {
        QStringList names;
        for (const QJsonValue& stage : dock.value("attempts").toArray().first().toObject().value("stages").toArray())
            names << stage.toString();
        return names.join(QLatin1Char(','));
    };
    // Reading its firmware is enough to find the dock current, so the attempt ends before the
    // kernel stage.
    QCOMPARE(stages(b), QStringLiteral("connect,read"));
    QCOMPARE(stages(a), UploadStages.join(QLatin1Char(',')));
}

void TestCliFleet::interruptionWritesTheReportAtOnce()
{
    // One dock at a time: the second waits its turn, which never comes.
    sim::DockHost first(testing::NextLoopbackAddress());
    sim::DockHost second(testing::NextLoopbackAddress());
    QVERIFY(first.start());
    QVERIFY(second.start());
    const QString report = FDir.filePath(QStringLiteral("interrupted.json"));

    // Once the write is under way the run is interrupted, and the first dock's
    // job is held here until the report of the run as it stands is on disk.
    std::mutex lock;
    // Written by the output callback on the job's thread and read on this one after the run, hence
    // the mutex around both.
    QByteArray atInterruption;
    std::atomic<bool> interrupted{false};
    const CliRun run = RunCli({"upload", FirmwarePath(), "--dock", Dock(first.address()), "--dock",
                               Dock(second.address()), "--max-parallel", "1", "--report", report, "--json"},
                              [&](const QByteArray& bytes) {
                                  // The first progress past 10240 bytes triggers the interruption,
                                  // so the image is surely begun. Once the flag is set, later
                                  // output passes through without another request.
                                  if (interrupted || !IsWriteProgressPast(bytes, 10240))
                                      return;
                                  interrupted = true;
                                  kv5cli::RequestInterrupt();
                                  QByteArray seen;
                                  // While this loop holds the job's thread the job cannot end, so
                                  // a report that appears now was written without waiting for it.
                                  // The loop gives up after about 10 seconds, which leaves the
                                  // text empty and fails the check for it below.
                                  for (int i = 0; i < 2000 && seen.isEmpty(); ++i) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                      QFile file(report);
                                      if (file.open(QIODevice::ReadOnly))
                                          seen = file.readAll();
                                  }
                                  const std::lock_guard<std::mutex> guard(lock);
                                  atInterruption = seen;
                              });
    QVERIFY2(run.exitCode == 130, Said(run));

    QByteArray early;
    {
        const std::lock_guard<std::mutex> guard(lock);
        early = atInterruption;
    }
    QVERIFY2(!early.isEmpty(), "no report was written while the first dock's job still ran");
    const QJsonObject partial = QJsonDocument::fromJson(early).object();
    // The default is true, so a report without the key fails here as well.
    QCOMPARE(partial.value("complete").toBool(true), false);
    QCOMPARE(partial.value("result").toString(), QStringLiteral("interrupted"));
    QCOMPARE(partial.value("exit").toInt(), 130);
    const QJsonArray partialDocks = partial.value("docks").toArray();
    QCOMPARE(partialDocks.size(), 2);
    QCOMPARE(partialDocks.at(0).toObject().value("outcome").toString(), QStringLiteral("interrupted"));
    QCOMPARE(partialDocks.at(0).toObject().value("detail").toString(),
             QStringLiteral("the run was interrupted while this dock's job ran"));
    QCOMPARE(partialDocks.at(1).toObject().value("outcome").toString(), QStringLiteral("interrupted"));
    QVERIFY(partialDocks.at(1).toObject().value("detail").toString().contains("before this dock's turn"));

    // The report the run ends with replaces it: the first dock as its job ended.
    const QJsonObject final = ReadJson(report);
    // "complete" says that the run has ended and nothing more will be added, not that the docks
    // succeeded. It is true here next to exit code 130.
    QCOMPARE(final.value("complete").toBool(false), true);
    QCOMPARE(final.value("exit").toInt(), 130);
    const QJsonArray docks = final.value("docks").toArray();
    QCOMPARE(docks.size(), 2);
    const QJsonObject a = docks.at(0).toObject();
    QCOMPARE(a.value("text").toString(), QStringLiteral("Upload interrupted"));
    QCOMPARE(a.value("attempts").toArray().size(), 1);
    QVERIFY(a.value("attempts").toArray().first().toObject().value("stages").toArray().contains("write"));
    const QJsonObject b = docks.at(1).toObject();
    QCOMPARE(b.value("outcome").toString(), QStringLiteral("interrupted"));
    // The second dock is listed although no attempt was made, and it must not have seen a single
    // control connection.
    QCOMPARE(b.value("attempts").toArray().size(), 0);
    QVERIFY(b.value("detail").toString().contains("nothing was sent"));
    QCOMPARE(second.simulator().connectionCount(sim::Channel::Control), 0);
    // Shows that the interruption came in the middle of the write; with a complete image the test
    // would not have covered that case.
    QVERIFY(!first.dock().imageComplete());
}

void TestCliFleet::interruptionDuringTheRetryDelayEndsWith130()
{
    // No dock listens: the first attempt fails, and the run is interrupted
    // while it waits to try again.
    const QHostAddress nobody = testing::NextLoopbackAddress();
    const QString report = FDir.filePath(QStringLiteral("interrupted-retry.json"));

    // The delay of 30 seconds is long enough for the request to arrive while the run is still
    // waiting. The request is made from the attempt event, which comes after the failure and
    // before the next attempt.
    const CliRun run =
        RunCli({"info", "--dock", Dock(nobody), "--retries", "3", "--retry-delay", "30", "--report", report, "--json"},
               [](const QByteArray& bytes) {
                   if (bytes.contains("\"event\":\"attempt\""))
                       kv5cli::RequestInterrupt();
               });

    // The announced second attempt does not take place, so there is one attempt event, one result
    // and one history record in spite of three allowed retries.
    QCOMPARE(run.Events(QStringLiteral("attempt")).size(), 1);
    QCOMPARE(run.Events(QStringLiteral("result")).size(), 1);
    QCOMPARE(HistoryRecords().size(), 1);
    // An interrupted run ends with 130, whatever its docks' last attempts ended with.
    QCOMPARE(run.Events(QStringLiteral("summary")).first().value("exit").toInt(), 130);
    QVERIFY2(run.exitCode == 130, Said(run));
    QCOMPARE(ReadJson(report).value("exit").toInt(), 130);
}

void TestCliFleet::reportOfUsbDocksThatNoBackendCanReach()
{
    // Nothing is started when the USB backend cannot run; the report still
    // says which docks those were.
    const QString path = QStringLiteral(R"(\\?\usb#vid_f055&pid_4b35#7#{d9a037fa-4214-4a73-8055-cd99edded50d})");
    const QString report = FDir.filePath(QStringLiteral("no-backend.json"));

    // The path need not belong to a dock, because the chosen backend fails before anything could
    // be opened.
    const CliRun run =
        RunCli({"info", "--dock", "usb:" + path, "--usb-backend", "broken", "--report", report, "--json"});

    QVERIFY2(run.exitCode == 3, Said(run));
    QCOMPARE(run.Texts(QStringLiteral("result")), QStringList{"No USB backend can run here"});
    const QJsonArray docks = ReadJson(report).value("docks").toArray();
    QCOMPARE(docks.size(), 1);
    const QJsonObject dock = docks.first().toObject();
    QCOMPARE(dock.value("dock").toString(), "usb:" + path);
    QCOMPARE(dock.value("outcome").toString(), QStringLiteral("unreachable"));
    QCOMPARE(dock.value("link").toString(), QStringLiteral("usb"));
    // The address is given without the "usb:" that the dock's name carries, just as a TCP dock's
    // address comes without "tcp:".
    QCOMPARE(dock.value("address").toString(), path);
}

void TestCliFleet::unwritableReportIsAUsageError_data()
{
    // Three ways in which the report cannot be created: the path is a folder (an empty string
    // stands for the temporary folder itself), its parent does not exist, or its parent is a
    // regular file, here the firmware.
    QTest::addColumn<QString>("path");
    QTest::newRow("a folder") << "";
    QTest::newRow("in a missing folder") << "missing/report.json";
    QTest::newRow("under a file") << "fw.bin/report.csv";
}

void TestCliFleet::unwritableReportIsAUsageError()
{
    QFETCH(QString, path);
    sim::DockHost host(testing::NextLoopbackAddress());
    QVERIFY(host.start());
    const QString report = path.isEmpty() ? FDir.path() : FDir.filePath(path);

    // The dock is listening, so the lack of any connection below means that the run stopped before
    // trying, not that the dock could not be reached.
    const CliRun run = RunCli({"upload", FirmwarePath(), "--dock", Dock(host.address()), "--report", report, "--json"});

    QVERIFY2(run.exitCode == 2, Said(run));
    QVERIFY2(run.err.contains("--report"), run.err.constData());
    // Even a usage error ends with a summary event carrying the exit code, so a reader of the JSON
    // output need not look at the process for it.
    QCOMPARE(run.Events(QStringLiteral("summary")).size(), 1);
    QCOMPARE(run.Events(QStringLiteral("summary")).first().value("exit").toInt(), 2);
    QVERIFY(run.Events(QStringLiteral("connected")).isEmpty());
    QCOMPARE(host.simulator().connectionCount(sim::Channel::Control), 0);
    QVERIFY(host.commands().isEmpty());
    // A run turned down before its jobs begin leaves no trace in the history.
    QVERIFY(HistoryRecords().isEmpty());
}

void TestCliFleet::allTakesEveryUsbDock()
{
    // Two simulated USB docks, one of them also named; no dock answers discovery.
    sim::UsbDockHost north(QStringLiteral("fleet-north"));
    sim::UsbDockHost south(QStringLiteral("fleet-south"));
    QVERIFY2(north.start(), qPrintable(north.errorString()));
    QVERIFY2(south.start(), qPrintable(south.errorString()));
    // Nothing answers at this address, and discovery is directed there, so --all can find docks
    // over USB only. The short timeout keeps the vain wait for answers brief.
    const QHostAddress silent = testing::NextLoopbackAddress();
    const QHostAddress local = testing::NextLoopbackAddress();
    // This dock is both named and found by --all, which makes it the duplicate that must be
    // dropped.
    const QString named = UsbDock(QStringLiteral("fleet-south"));
    const QString report = FDir.filePath(QStringLiteral("usb-all.json"));

    const CliRun run =
        RunCli({"info", "--all", "--dock", named, "--usb-backend", "sim", "--timeout", "0.3", "--test-enquiry-address",
                silent.toString(), "--test-local-address", local.toString(), "--report", report, "--json"});

    QVERIFY2(run.exitCode == 0, Said(run));
    // The named dock first, then the one found, each once (the summary
    // keeps the run's order; results come as the docks finish).
    QStringList docks;
    for (const QJsonValue& dock : run.Events(QStringLiteral("summary")).first().value("docks").toArray())
        docks << dock.toObject().value("dock").toString();
    // The order is checked before the list is sorted further down for the comparison with the
    // results, which may arrive in either order.
    QCOMPARE(docks, (QStringList{named, UsbDock(QStringLiteral("fleet-north"))}));
    QStringList finished;
    for (const QJsonObject& result : run.Events(QStringLiteral("result"))) {
        finished << result.value("dock").toString();
        QCOMPARE(result.value("text").toString(), InfoText);
        QVERIFY(!result.contains("name"));
    }
    finished.sort();
    docks.sort();
    QCOMPARE(finished, docks);
    QVERIFY(run.Texts(QStringLiteral("info")).filter("answered discovery").isEmpty());
    // One control connection each: the dock that was named as well as found was not worked on
    // twice.
    QCOMPARE(north.dock().connectionCount(sim::Channel::Control), 1);
    QCOMPARE(south.dock().connectionCount(sim::Channel::Control), 1);

    const QJsonArray reported = ReadJson(report).value("docks").toArray();
    QCOMPARE(reported.size(), 2);
    // A successful info command has the outcome "done", where a successful upload has "updated".
    for (const QJsonValue& dock : reported) {
        QCOMPARE(dock.toObject().value("link").toString(), QStringLiteral("usb"));
        QCOMPARE(dock.toObject().value("outcome").toString(), QStringLiteral("done"));
    }
}

void TestCliFleet::allWithNoDockFound()
{
    // Both ways of finding a dock are closed: the USB backend is "none", and the discovery enquiry
    // goes to an address where nobody answers.
    const QHostAddress silent = testing::NextLoopbackAddress();
    const QHostAddress local = testing::NextLoopbackAddress();
    const QString report = FDir.filePath(QStringLiteral("none-found.json"));

    const CliRun run = RunCli({"upload", FirmwarePath(), "--all", "--usb-backend", "none", "--timeout", "0.3",
                               "--test-enquiry-address", silent.toString(), "--test-local-address", local.toString(),
                               "--report", report, "--json"});

    QVERIFY2(run.exitCode == 3, Said(run));
    const QList<QJsonObject> results = run.Events(QStringLiteral("result"));
    // The single result belongs to the run and not to a dock. The report therefore has an empty
    // list of docks, yet the same exit code 3.
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().value("text").toString(), QStringLiteral("No dock found"));
    QCOMPARE(results.first().value("exit").toInt(), 3);
    // The summary stays the last event even when no job was started, so a reader can take it as
    // the end of the output.
    QCOMPARE(run.Events().last().value("event").toString(), QStringLiteral("summary"));
    QCOMPARE(run.Events().last().value("exit").toInt(), 3);
    const QJsonObject json = ReadJson(report);
    QCOMPARE(json.value("exit").toInt(), 3);
    QCOMPARE(json.value("docks").toArray().size(), 0);
}

// The main function comes with a QCoreApplication and no GUI, which is enough for the timer and
// the simulated docks' sockets. The include below it is needed because the Q_OBJECT class is
// declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCliFleet)
#include "test_cli_fleet.moc"
