// kv5flash and the upload history, run in process against simulated docks on
// loopback: one record per dock action, several docks at once, --no-history,
// a history file that cannot be used (left byte for byte as it was, the
// action runs all the same), and `kv5flash history` with its filters in the
// table, CSV and JSON.

#include "tests/cli/CliRun.h"

#include "ops/UploadHistory.h"
#include "platform/Pacing.h"
#include "sim/DockHost.h"
#include "testing/LoopbackAddresses.h"
#include "tools/FirmwareImage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

using ops::HistoryRecord;

namespace {

QString Dock(const QHostAddress& address)
{
    return QStringLiteral("tcp:") + address.toString();
}

// A file that cannot be opened reads as empty, the same as an empty file. The callers compare with
// 4096 bytes of garbage, so a history that vanished fails the comparison as surely as one that
// changed.
QByteArray Contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A trailing "Z" makes the result a UTC time, which the listing checks rely on when they format it
// without a zone. Text that does not parse gives an invalid QDateTime rather than an error.
QDateTime At(const QString& iso)
{
    return QDateTime::fromString(iso, Qt::ISODate);
}

// Texts a dock may send, with what a listing must not print as it is.
const QString AwkwardText = QStringLiteral("Failed, \"EEProm\" \x1b[2J");

}  // namespace

class TestHistoryCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test runs this before each data row, not once per test function, so the rows of a table
    // never see each other's records.
    void init();
    void cleanup();

    void eachDockActionAddsOneRecord_data();
    void eachDockActionAddsOneRecord();
    void severalDocksAtOnceEachAddTheirRecord();
    void demoUploadListedAsCsv();
    void noHistoryLeavesTheRunOut();
    void unusableHistoryIsLeftAloneAndTheActionRuns_data();
    void unusableHistoryIsLeftAloneAndTheActionRuns();
    void listingFilters_data();
    void listingFilters();
    void listingShowsWhatWasRecorded();
    void listingWithoutHistoryYet();
    void usageErrors_data();
    void usageErrors();

private:
    QByteArray FirmwareBytes() const;
    QString WriteFirmware(const QByteArray& bytes, const QString& name = QStringLiteral("fw.bin"));
    QList<HistoryRecord> Records();
    void AddListingRecords();

    // Deleted with all it holds when the test object goes. Firmware files lie at its top and are
    // overwritten from test to test; the histories lie in numbered folders below it.
    QTemporaryDir FDir;
    QString FHistory;
    // Counts the calls of init() and so the data rows; it only goes up, which keeps each history
    // path unused.
    int FRound = 0;
};

void TestHistoryCli::initTestCase()
{
    QVERIFY(FDir.isValid());
    // The tool runs inside this process, so the scale set here shortens its waits as well; at 1.0
    // they would run at full length.
    platform::SetPacingScale(0.02);
}

void TestHistoryCli::init()
{
    // A history of each test's own, never the user's.
    FHistory = FDir.filePath(QStringLiteral("round-%1/kv5flash/history.sqlite").arg(++FRound));
    // The run finds its history through this variable, so it has to be set before RunCli. Neither
    // the file nor its folders exist yet: listingWithoutHistoryYet and noHistoryLeavesTheRunOut
    // need that, and a first write has to make them.
    qputenv("KV5_HISTORY_DB", FHistory.toLocal8Bit());
}

void TestHistoryCli::cleanup()
{
    // Called after failed rows too. All runs share one process, so an interrupt left standing
    // could reach into the next test.
    kv5cli::ResetInterrupt();
}

// Version 261 is shown as "2.61". It differs from the 312 the simulated dock starts with, so a
// before and an after value cannot be mistaken for each other.
QByteArray TestHistoryCli::FirmwareBytes() const
{
    FirmwareImage image;
    image.Version = 261;
    image.DateText = "Dec 14 2026 04:25:10";
    image.Seed = 5;
    return image.Build();
}

// Replaces a file of the same name. The byte count is compared so that a short write is caught
// here and not later as a puzzling bad-file result. qFatal stands in for QVERIFY, which returns
// without a value and so cannot be used in a function that returns one. The file is closed on
// return, before a run reads it.
QString TestHistoryCli::WriteFirmware(const QByteArray& bytes, const QString& name)
{
    const QString path = FDir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Opens the file afresh through a store of its own, so the tests judge what a run left on disk. A
// failed open or query gives an empty list; callers compare the size before they touch the first
// record.
QList<HistoryRecord> TestHistoryCli::Records()
{
    ops::UploadHistory store;
    if (!store.Open(FHistory, false))
        return {};
    return store.Query({}).value_or(QList<HistoryRecord>{});
}

void TestHistoryCli::eachDockActionAddsOneRecord_data()
{
    QTest::addColumn<QStringList>("args");  // FILE: the firmware file, BAD: a file too short
    QTest::addColumn<QList<QByteArray>>("refuse");
    // When false, the host is built for its address but never started, so nothing accepts the
    // connection.
    QTest::addColumn<bool>("listening");
    // The rows use 0 for done, 1 for a failed action, 3 for an unreachable dock and 4 for a bad
    // file. usageErrors covers 2.
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("outcome");
    // The stages entered, joined by commas. The one that failed is included, so the last name
    // shows where a failed action stopped.
    QTest::addColumn<QString>("stages");
    QTest::addColumn<int>("before");  // -1: not known
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("file");  // the file's version, date and digest are kept

    using Refuse = QList<QByteArray>;
    // An action that only reads knows the version before and leaves the one after unknown, even
    // though it succeeded.
    QTest::newRow("info") << QStringList{"info"} << Refuse{} << true << 0 << "info"
                          << "done"
                          << "connect,read" << 312 << -1 << false;
    QTest::newRow("upload") << QStringList{"upload", "FILE"} << Refuse{} << true << 0 << "upload"
                            << "done"
                            << "connect,read,kernel,erase,write,reset,confirm" << 312 << 261 << true;
    // Without the confirmation nothing reads the dock again after the reset, so the version after
    // stays unknown although the upload is done and exits with 0.
    QTest::newRow("upload without confirmation")
        << QStringList{"upload", "FILE", "--no-confirm"} << Refuse{} << true << 0 << "upload"
        << "done"
        << "connect,read,kernel,erase,write,reset" << 312 << -1 << true;
    // The refusal comes after the dock and the file have been read, so the record still holds the
    // version before and the file's details.
    QTest::newRow("upload, erase refused") << QStringList{"upload", "FILE"} << Refuse{"ERS"} << true << 1 << "upload"
                                           << "failed"
                                           << "connect,read,kernel,erase" << 312 << -1 << true;
    // Stops after the read stage. It is recorded as an action of its own, which keeps it out of
    // the checks for a finished upload further down.
    QTest::newRow("dry run") << QStringList{"upload", "FILE", "--dry-run"} << Refuse{} << true << 0 << "dry-run"
                             << "done"
                             << "connect,read" << 312 << -1 << true;
    // The file is judged before the dock is contacted: no stage is entered and no version is
    // known, even though the dock is listening.
    QTest::newRow("bad file") << QStringList{"upload", "BAD"} << Refuse{} << true << 4 << "upload"
                              << "bad-file"
                              << "" << -1 << -1 << false;
    QTest::newRow("unreachable") << QStringList{"info"} << Refuse{} << false << 3 << "info"
                                 << "unreachable"
                                 << "connect" << -1 << -1 << false;
    // This action has a read stage too, but its record keeps no firmware version, so both are
    // expected as unknown.
    QTest::newRow("clear-eeprom") << QStringList{"clear-eeprom"} << Refuse{} << true << 0 << "clear-eeprom"
                                  << "done"
                                  << "connect,read,configure" << -1 << -1 << false;
    QTest::newRow("set-time") << QStringList{"set-time"} << Refuse{} << true << 0 << "set-time"
                              << "done"
                              << "connect,set-time" << -1 << -1 << false;
    QTest::newRow("set-time refused") << QStringList{"set-time"} << Refuse{"STC"} << true << 1 << "set-time"
                                      << "failed"
                                      << "connect,set-time" << -1 << -1 << false;
    QTest::newRow("test-email") << QStringList{"test-email"} << Refuse{} << true << 0 << "test-email"
                                << "done"
                                << "connect,test-email" << -1 << -1 << false;
}

void TestHistoryCli::eachDockActionAddsOneRecord()
{
    QFETCH(QStringList, args);
    QFETCH(QList<QByteArray>, refuse);
    QFETCH(bool, listening);
    QFETCH(int, exit);
    QFETCH(QString, action);
    QFETCH(QString, outcome);
    QFETCH(QString, stages);
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(bool, file);

    sim::DockFaults faults;
    // The faults are handed to the host's constructor, so they have to be filled in before it is
    // built.
    faults.refuse = refuse;
    sim::DockHost host(testing::NextLoopbackAddress(), faults);
    if (listening)
        QVERIFY2(host.start(), qPrintable(testing::ListenError(host.address(), host.errorString())));
    const QByteArray bytes = FirmwareBytes();
    const QString firmware = WriteFirmware(bytes);
    // The first 1000 bytes of a good image, too few to be accepted as firmware.
    const QString bad = WriteFirmware(bytes.left(1000), QStringLiteral("short.bin"));
    // The rows are built before any file exists, so they carry placeholders. The anchors limit the
    // replacement to an argument that is exactly the placeholder.
    args.replaceInStrings(QRegularExpression(QStringLiteral("^FILE$")), firmware);
    args.replaceInStrings(QRegularExpression(QStringLiteral("^BAD$")), bad);

    // One millisecond of slack on both sides keeps the range check below from failing when a
    // stored time is rounded to a neighbouring millisecond.
    const QDateTime started = QDateTime::currentDateTimeUtc().addMSecs(-1);
    const CliRun run = RunCli(args + QStringList{"--dock", Dock(host.address()), "--json"});
    const QDateTime ended = QDateTime::currentDateTimeUtc().addMSecs(1);

    QCOMPARE(run.exitCode, exit);
    // One dock gives one result event, and its text and detail are compared with the record below:
    // the history has to say what the run itself reported.
    const QJsonObject result = run.Events(QStringLiteral("result")).first();
    QCOMPARE(result.value("history").toString(), QStringLiteral("written"));
    QVERIFY2(!run.err.contains("history"), run.err.constData());

    const QList<HistoryRecord> records = Records();
    // Must hold before first() is called, which is not allowed on an empty list. It also catches
    // an action that is recorded twice, such as once per stage.
    QCOMPARE(records.size(), 1);
    const HistoryRecord& r = records.first();
    QVERIFY(r.Started >= started && r.Started <= r.Ended && r.Ended <= ended);
    QCOMPARE(r.Host, QSysInfo::machineHostName());
    QVERIFY(!r.User.isEmpty());
    QCOMPARE(r.Program, QStringLiteral("kv5flash"));
    QCOMPARE(r.ProgramVersion, QStringLiteral(KV5_VERSION));
    QCOMPARE(r.Action, action);
    QCOMPARE(r.Link, QStringLiteral("tcp"));
    QCOMPARE(r.Address, host.address().toString());
    QCOMPARE(r.DockName, QString());
    QCOMPARE(r.Stages.join(','), stages);
    QCOMPARE(r.Outcome, outcome);
    QCOMPARE(r.ExitCode, exit);
    QCOMPARE(r.Text, result.value("text").toString());
    QCOMPARE(r.Detail, result.value("detail").toString());
    // The version counts only when Known is set; otherwise -1 stands for it, matching the tables'
    // mark for unknown.
    QCOMPARE(r.Before.Known ? r.Before.Version : -1, before);
    QCOMPARE(r.After.Known ? r.After.Version : -1, after);
    if (after == 261)
        QCOMPARE(r.After.Date, QByteArray("Dec 14 2026 04:25:10"));
    // The digest is the sign that the file was accepted as firmware. The path alone would not do,
    // since a bad file's path is kept as well.
    QCOMPARE(!r.FileSha256.isEmpty(), file);
    if (file) {
        QCOMPARE(r.FilePath, firmware);
        QCOMPARE(r.FileVersion, 261);
        QCOMPARE(r.FileDate, QByteArray("Dec 14 2026 04:25:10"));
        QCOMPARE(r.FileSha256,
                 QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    }
    if (outcome == QLatin1String("bad-file"))
        QCOMPARE(r.FilePath, bad);  // named, though it was no firmware
    // A dry run exits with 0 but has another action name, so it does not count as uploaded. The
    // upload without confirmation does: its reset is acknowledged, yet with after at -1 it must
    // not be marked as confirmed.
    const bool uploaded = action == QLatin1String("upload") && exit == 0;
    QCOMPARE(r.Confirmed, uploaded && after == 261);
    QCOMPARE(r.ResetAcknowledged, uploaded);
    QCOMPARE(r.EraseErrors, 0);
    QCOMPARE(r.WriteErrors, 0);
    QCOMPARE(r.Attempt, 1);
}

void TestHistoryCli::severalDocksAtOnceEachAddTheirRecord()
{
    // Each dock's thread writes through a connection of its own.
    std::vector<std::unique_ptr<sim::DockHost>> hosts;
    // One run and one firmware file serve all three docks; the loop adds a `--dock` pair for each.
    QStringList args{"upload", WriteFirmware(FirmwareBytes()), "--json"};
    for (int i = 0; i < 3; ++i) {
        sim::DockFaults faults;
        // Only the middle dock refuses the erase, so the same run has to record both successes and
        // a failure.
        if (i == 1)
            faults.refuse << "ERS";
        // Held by pointer, so a growing vector moves the pointers and leaves the running hosts
        // where they are.
        hosts.push_back(std::make_unique<sim::DockHost>(testing::NextLoopbackAddress(), faults));
        QVERIFY(hosts.back()->start());
        args << "--dock" << Dock(hosts.back()->address());
    }

    const CliRun run = RunCli(args);

    // One failed dock is enough to make the whole run exit with 1, though the other two finish
    // their uploads.
    QCOMPARE(run.exitCode, 1);
    for (const QJsonObject& result : run.Events(QStringLiteral("result")))
        QCOMPARE(result.value("history").toString(), QStringLiteral("written"));
    const QList<HistoryRecord> records = Records();
    QCOMPARE(records.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QString address = hosts[std::size_t(i)]->address().toString();
        // The docks work at the same time and may finish in any order, so records are matched by
        // address and not by position.
        const auto found =
            std::find_if(records.begin(), records.end(), [&](const HistoryRecord& r) { return r.Address == address; });
        QVERIFY2(found != records.end(), qPrintable(address));
        QCOMPARE(found->Outcome, i == 1 ? QStringLiteral("failed") : QStringLiteral("done"));
    }
}

void TestHistoryCli::demoUploadListedAsCsv()
{
    // As the README's demo runs it: info, upload, info; then the CSV export.
    sim::DockHost host(testing::NextLoopbackAddress());
    QVERIFY(host.start());
    const QByteArray bytes = FirmwareBytes();
    const QString firmware = WriteFirmware(bytes);
    // The same host serves all three runs and keeps its state between them, so the last info reads
    // the firmware the upload wrote.
    QCOMPARE(RunCli({"info", "--dock", Dock(host.address())}).exitCode, 0);
    QCOMPARE(RunCli({"upload", firmware, "--dock", Dock(host.address())}).exitCode, 0);
    QCOMPARE(RunCli({"info", "--dock", Dock(host.address())}).exitCode, 0);

    const CliRun csv = RunCli({"history", "--csv"});
    QCOMPARE(csv.exitCode, 0);
    // Trimming drops the final line break, which would otherwise add an empty fifth entry. The
    // four lines are the header, info, upload and info.
    const QList<QByteArray> lines = csv.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines.first().startsWith("id,started,ended,host,user,program,program_version,action,dock,"));
    const QByteArray upload = lines.at(2);
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    // The empty field after the address is the dock's name, which this run does not have. Then
    // come the version and date before the upload and those after it.
    QVERIFY2(upload.contains(",upload,tcp:" + host.address().toString().toLatin1()
                             + ",,3.12,Mar 14 2025 10:21:07,"
                               "2.61,Dec 14 2026 04:25:10,"),
             upload.constData());
    // The stage list contains commas, so it is one quoted field; the digest before it needs no
    // quotes.
    QVERIFY2(upload.contains("," + digest + ",\"connect,read,kernel,erase,write,reset,confirm\",done,0,"),
             upload.constData());
    QVERIFY(lines.at(3).contains(",info,") && lines.at(3).contains(",2.61,"));
}

void TestHistoryCli::noHistoryLeavesTheRunOut()
{
    sim::DockHost host(testing::NextLoopbackAddress());
    QVERIFY(host.start());

    // Comes first, while no history exists, so the check below can show that the option also keeps
    // the file from being made.
    CliRun run = RunCli({"info", "--dock", Dock(host.address()), "--json", "--no-history"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.Events(QStringLiteral("result")).first().value("history").toString(), QStringLiteral("not-written"));
    QVERIFY(!QFile::exists(FHistory));  // not even made
    QVERIFY(run.err.isEmpty());

    // An ordinary run now makes the history with one record. The upload after it must leave the
    // count at 1, which shows that the option also holds when a history is already there.
    QCOMPARE(RunCli({"info", "--dock", Dock(host.address())}).exitCode, 0);
    QCOMPARE(Records().size(), 1);
    run = RunCli({"upload", WriteFirmware(FirmwareBytes()), "--dock", Dock(host.address()), "--no-history"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(Records().size(), 1);
}

void TestHistoryCli::unusableHistoryIsLeftAloneAndTheActionRuns_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("garbage bytes") << "garbage";
    QTest::newRow("a folder in its place") << "folder";
}

void TestHistoryCli::unusableHistoryIsLeftAloneAndTheActionRuns()
{
    QFETCH(QString, kind);
    // No run has made the folder yet, and the obstacle has to be in place before the tool first
    // looks.
    QVERIFY(QDir().mkpath(QFileInfo(FHistory).absolutePath()));
    QByteArray garbage;
    if (kind == QLatin1String("garbage")) {
        // A fixed pattern, so the comparison afterwards is exact: it begins 13, 210, 151 (407 &
        // 0xff). That is not how an SQLite file starts, so it cannot be taken for a database.
        for (int i = 0; i < 4096; ++i)
            garbage += char((i * 197 + 13) & 0xff);
        QFile file(FHistory);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    } else {
        // A folder at the file's own path cannot be opened as a database, whatever its permissions
        // are.
        QVERIFY(QDir().mkpath(FHistory));
    }

    sim::DockHost host(testing::NextLoopbackAddress());
    QVERIFY(host.start());
    const QByteArray bytes = FirmwareBytes();
    const CliRun run = RunCli({"upload", WriteFirmware(bytes), "--dock", Dock(host.address()), "--json"});

    // The upload went through.
    QCOMPARE(run.exitCode, 0);
    // Compared with the dock's own copy of the image, so success does not rest on the exit code
    // alone.
    QCOMPARE(host.dock().imageSha256(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    const QJsonObject result = run.Events(QStringLiteral("result")).first();
    QCOMPARE(result.value("history").toString(), QStringLiteral("not-written"));
    // The missing history must not cut the event stream short; a reader of the JSON still gets its
    // closing event.
    QCOMPARE(run.Events().last().value("event").toString(), QStringLiteral("summary"));
    // One line says where the file is and what to do.
    QCOMPARE(run.err.count('\n'), 1);
    QVERIFY2(run.err.contains(FHistory.toLocal8Bit()) && run.err.contains("move it aside; a new one is made"),
             run.err.constData());
    // The file is as it was.
    if (kind == QLatin1String("garbage"))
        QCOMPARE(Contents(FHistory), garbage);
    else
        QVERIFY(QFileInfo(FHistory).isDir());

    // Listing it says the same, and fails.
    const CliRun list = RunCli({"history", "--json"});
    // For an upload the history is a side matter and the exit code stays 0. For a listing it is
    // the whole task, so the same obstacle gives 1.
    QCOMPARE(list.exitCode, 1);
    QVERIFY2(list.err.contains(FHistory.toLocal8Bit()) && list.err.contains("move it aside"), list.err.constData());
    QCOMPARE(list.Events(QStringLiteral("result")).first().value("exit").toInt(), 1);
    QCOMPARE(list.Events().last().value("event").toString(), QStringLiteral("summary"));
    // Checked again because the listing opened the path a second time, and reading must not alter
    // the file either.
    if (kind == QLatin1String("garbage"))
        QCOMPARE(Contents(FHistory), garbage);
}

// Fills the history with four records at fixed times, written through the store and not by runs,
// so the listings can be compared exactly. The store closes on return, before the tool opens the
// file. A QVERIFY that fails in here leaves only this helper; the calling test goes on.
void TestHistoryCli::AddListingRecords()
{
    ops::UploadHistory store;
    QVERIFY(store.Open(FHistory));
    // Builds a record without storing it, so the upload can be completed first. The fixed times
    // are set after Begin and Take so that they replace whatever those filled in. No exit code is
    // set here, yet the listings expect 0 for done and 1 for failed: it has to come from the
    // outcome.
    auto add = [&](const QString& started, const QString& link, const QString& address, const QString& action,
                   ops::Outcome outcome, const QString& text) {
        HistoryRecord r = HistoryRecord::Begin(QStringLiteral("kv5flash"), QStringLiteral(KV5_VERSION), action);
        ops::OperationResult result;
        result.Result = outcome;
        result.Text = text;
        result.Stages = {ops::Stage::Connect};
        r.Take(result);
        r.Started = At(started);
        r.Ended = r.Started.addSecs(20);
        r.Link = link;
        r.Address = address;
        return r;
    };
    HistoryRecord upload =
        add("2026-03-01T09:00:00Z", "tcp", "127.0.0.2", "upload", ops::Outcome::Done, "Flash Upload Completed");
    // Replaces the single connect stage that the lambda gives to all of its records.
    upload.Stages = QStringList{"connect", "read", "kernel", "erase", "write", "reset", "confirm"};
    upload.Before = {true, 312, "Mar 14 2025 10:21:07"};
    upload.After = {true, 261, "Dec 14 2026 04:25:10"};
    upload.FilePath = QStringLiteral("/srv/firmware/KV5-2.61.bin");
    upload.FileVersion = 261;
    upload.FileDate = "Dec 14 2026 04:25:10";
    // As long as a SHA-256 in hex, and easy to recognise in the output.
    upload.FileSha256 = QString(64, QLatin1Char('a'));
    upload.Confirmed = upload.ResetAcknowledged = true;
    upload.DockName = QStringLiteral("KV5 Dock");
    QVERIFY(store.Add(upload));
    QVERIFY(store.Add(add("2026-03-01T10:00:00Z", "tcp", "127.0.0.3", "info", ops::Outcome::Unreachable,
                          "Connection with dock failed!")));
    // The address is \\?\kv5sim#demo once the C++ escapes are resolved. It is the only USB record,
    // and its backslashes have to pass through the dock filter unchanged.
    QVERIFY(store.Add(add("2026-03-02T08:00:00Z", "usb", "\\\\?\\kv5sim#demo", "info", ops::Outcome::Done,
                          "Current dock flash version is 2.61")));
    // The text holds a comma, quotes and an escape character, so each output format has to deal
    // with it in its own way.
    QVERIFY(
        store.Add(add("2026-03-02T09:00:00Z", "tcp", "127.0.0.2", "clear-eeprom", ops::Outcome::Failed, AwkwardText)));
}

void TestHistoryCli::listingFilters_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("started");  // of the records listed, in order

    // The start times of the four records in the order AddListingRecords adds them, written with
    // milliseconds as CSV and JSON print them.
    const QString r1 = "2026-03-01T09:00:00.000Z";
    const QString r2 = "2026-03-01T10:00:00.000Z";
    const QString r3 = "2026-03-02T08:00:00.000Z";
    const QString r4 = "2026-03-02T09:00:00.000Z";
    QTest::newRow("everything, oldest first") << QStringList{} << QStringList{r1, r2, r3, r4};
    QTest::newRow("one dock") << QStringList{"--dock", "tcp:127.0.0.2"} << QStringList{r1, r4};
    // A link without an address stands for all docks on that link.
    QTest::newRow("every USB dock") << QStringList{"--dock", "usb"} << QStringList{r3};
    // Repeated docks widen the selection: a record passes if it matches either one.
    QTest::newRow("two docks") << QStringList{"--dock", "tcp:127.0.0.3", "--dock", "usb:\\\\?\\kv5sim#demo"}
                               << QStringList{r2, r3};
    // A date alone means the start of that day, so the record from 08:00 passes.
    QTest::newRow("since a date") << QStringList{"--since", "2026-03-02"} << QStringList{r3, r4};
    // A time without a zone is taken as UTC: 08:30 leaves out the record from 08:00Z and keeps the
    // one from 09:00Z.
    QTest::newRow("since a time") << QStringList{"--since", "2026-03-02T08:30"} << QStringList{r4};
    // The bound is inclusive; the third record started at exactly 08:00:00 and is listed.
    QTest::newRow("since a time with a space") << QStringList{"--since", "2026-03-02 08:00:00"} << QStringList{r3, r4};
    // 10:00 at +02:00 is 08:00 UTC, the same bound as in the row above, so the same two records
    // pass.
    QTest::newRow("since a time of a zone") << QStringList{"--since", "2026-03-02T10:00+02:00"} << QStringList{r3, r4};
    // Covers more than the outcome "failed": the unreachable dock is listed too.
    QTest::newRow("failed") << QStringList{"--failed"} << QStringList{r2, r4};
    // Different filters narrow each other. The first record is on this dock but done and too
    // early; the second failed but is on another dock.
    QTest::newRow("all filters") << QStringList{"--failed", "--dock", "tcp:127.0.0.2", "--since", "2026-03-02"}
                                 << QStringList{r4};
    // An empty result is no error; the test below expects exit code 0 for it as well.
    QTest::newRow("nothing passes") << QStringList{"--dock", "tcp:127.0.0.9"} << QStringList{};
}

void TestHistoryCli::listingFilters()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, started);
    AddListingRecords();

    // Table: a header, a row per record, the count.
    const CliRun table = RunCli(QStringList{"history"} + args);
    QCOMPARE(table.exitCode, 0);
    QVERIFY(table.err.isEmpty());
    QStringList lines = QString::fromUtf8(table.out).split('\n', Qt::SkipEmptyParts);
    // Takes the closing count line off the list, so only the header and the rows are left for the
    // checks that follow.
    QCOMPARE(lines.takeLast(),
             (started.isEmpty() ? QStringLiteral("No records in %1").arg(FHistory)
                                : QStringLiteral("%1 record(s) in %2").arg(started.size()).arg(FHistory)));
    QStringList times;
    for (const QString& time : started)
        times << At(time).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // With no records the table has no header either. Nothing is removed then, and a stray line
    // would show up in the comparison below.
    if (!started.isEmpty())
        QVERIFY(lines.takeFirst().startsWith(QStringLiteral("STARTED (UTC) ")));
    QStringList listed;
    // "yyyy-MM-dd HH:mm:ss" is 19 characters long, so this cuts out just the start time.
    for (const QString& line : lines)
        listed << line.left(19);
    QCOMPARE(listed, times);

    // CSV: the header row, then a row per record.
    const CliRun csv = RunCli(QStringList{"history", "--csv"} + args);
    QCOMPARE(csv.exitCode, 0);
    lines = QString::fromUtf8(csv.out).split('\n', Qt::SkipEmptyParts);
    // Unlike the table, the CSV prints its header even when no record passes.
    QVERIFY(lines.takeFirst().startsWith(QStringLiteral("id,started,ended,")));
    listed.clear();
    // The second field is the start time. Splitting at plain commas works this far because neither
    // the id nor the time is ever quoted.
    for (const QString& line : lines)
        listed << line.section(',', 1, 1);
    QCOMPARE(listed, started);

    // JSON: an info event per record, the result with the count, the summary last.
    const CliRun json = RunCli(QStringList{"history", "--json"} + args);
    QCOMPARE(json.exitCode, 0);
    listed.clear();
    for (const QJsonObject& e : json.Events(QStringLiteral("info")))
        listed << e.value("started").toString();
    QCOMPARE(listed, started);
    QCOMPARE(json.Events(QStringLiteral("result")).first().value("count").toInt(), started.size());
    QCOMPARE(json.Events().last().value("event").toString(), QStringLiteral("summary"));
    QCOMPARE(json.Events().last().value("exit").toInt(), 0);
}

void TestHistoryCli::listingShowsWhatWasRecorded()
{
    AddListingRecords();

    const CliRun table = RunCli({"history"});
    const QStringList rows = QString::fromUtf8(table.out).split('\n');
    // Row 0 is the header. " +" allows for any column padding, so the widths may change without
    // breaking the test.
    QVERIFY2(rows.at(1).contains(QRegularExpression(QStringLiteral(
                 "^2026-03-01 09:00:00 +tcp:127.0.0.2 \\(KV5 Dock\\) +upload +done +3.12 +2.61 +KV5-2.61.bin 2.61 "
                 "+Flash Upload Completed$"))),
             qPrintable(rows.at(1)));
    // The escape character is printed as the four visible characters \x1b, so text from a dock
    // cannot steer the terminal that shows the listing.
    QVERIFY2(rows.at(4).endsWith(QStringLiteral("Failed, \"EEProm\" \\x1b[2J")), qPrintable(rows.at(4)));
    QVERIFY(!table.out.contains('\x1b'));

    const CliRun csv = RunCli({"history", "--csv"});
    const QStringList lines = QString::fromUtf8(csv.out).split('\n');
    QCOMPARE(lines.first(),
             QStringLiteral("id,started,ended,host,user,program,program_version,action,dock,dock_name,"
                            "before_version,before_date,after_version,after_date,file,file_version,"
                            "file_date,file_sha256,stages,outcome,exit_code,message,detail,confirmed,"
                            "reset_acknowledged,erase_errors,write_errors,attempt"));
    // Fields without a comma or quote stay bare. The empty field before "true" is the detail,
    // which this record does not have.
    QVERIFY2(lines.at(1).contains(
                 QStringLiteral(",upload,tcp:127.0.0.2,KV5 Dock,3.12,Mar 14 2025 10:21:07,2.61,Dec 14 2026 04:25:10,"
                                "/srv/firmware/KV5-2.61.bin,2.61,Dec 14 2026 04:25:10,%1,"
                                "\"connect,read,kernel,erase,write,reset,confirm\",done,0,Flash Upload Completed,,"
                                "true,true,0,0,1")
                     .arg(QString(64, QLatin1Char('a')))),
             qPrintable(lines.at(1)));
    // Ten commas in a row enclose nine empty fields, from the dock's name to the file's digest.
    // The message is quoted for its comma, and its own quotes are doubled.
    QVERIFY2(lines.at(4).contains(QStringLiteral(",clear-eeprom,tcp:127.0.0.2,,,,,,,,,,connect,failed,1,"
                                                 "\"Failed, \"\"EEProm\"\" \\x1b[2J\",,false,false,0,0,1")),
             qPrintable(lines.at(4)));
    QVERIFY(!csv.out.contains('\x1b'));

    const CliRun json = RunCli({"history", "--json"});
    const QList<QJsonObject> records = json.Events(QStringLiteral("info"));
    QCOMPARE(records.size(), 4);
    const QJsonObject upload = records.first();
    QCOMPARE(upload.value("dock").toString(), QStringLiteral("tcp:127.0.0.2"));
    QCOMPARE(upload.value("dockName").toString(), QStringLiteral("KV5 Dock"));
    QCOMPARE(upload.value("beforeVersion").toInt(), 312);
    QCOMPARE(upload.value("afterVersionText").toString(), QStringLiteral("2.61"));
    QCOMPARE(upload.value("fileSha256").toString(), QString(64, QLatin1Char('a')));
    QCOMPARE(upload.value("stages").toArray().size(), 7);
    QCOMPARE(upload.value("confirmed").toBool(), true);
    QCOMPARE(upload.value("attempt").toInt(), 1);
    const QJsonObject unreachable = records.at(1);
    // isNull() is false for a missing key, so an unknown value has to be present as null. A reader
    // can then tell it from a version of 0.
    QVERIFY(unreachable.value("beforeVersion").isNull());
    QVERIFY(unreachable.value("fileSha256").isNull());
    QCOMPARE(unreachable.value("outcome").toString(), QStringLiteral("unreachable"));
    QCOMPARE(records.at(3).value("text").toString(), AwkwardText);  // whole, in JSON escapes
    QVERIFY(!json.out.contains('\x1b'));
}

void TestHistoryCli::listingWithoutHistoryYet()
{
    const CliRun table = RunCli({"history"});
    QCOMPARE(table.exitCode, 0);
    QCOMPARE(table.out, QStringLiteral("No records in %1\n").arg(FHistory).toUtf8());
    const CliRun json = RunCli({"history", "--json"});
    QCOMPARE(json.exitCode, 0);
    QCOMPARE(json.Events(QStringLiteral("result")).first().value("count").toInt(), 0);
    // The folder is checked and not just the file, since opening a store for writing would have
    // made both.
    QVERIFY(!QFileInfo::exists(QFileInfo(FHistory).absolutePath()));  // listing makes nothing
}

void TestHistoryCli::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("csv and json") << QStringList{"history", "--csv", "--json"};
    QTest::newRow("since no date") << QStringList{"history", "--since", "yesterday"};
    // Has the shape of a date, but February has no 30th day, so matching the pattern is not
    // enough.
    QTest::newRow("since no day") << QStringList{"history", "--since", "2026-02-30"};
    QTest::newRow("history with an argument") << QStringList{"history", "all"};
    QTest::newRow("history with a bad dock") << QStringList{"history", "--dock", "serial:1"};
    QTest::newRow("history with an upload option") << QStringList{"history", "--dry-run"};
    QTest::newRow("no-history with history") << QStringList{"history", "--no-history"};
    QTest::newRow("no-history with discover") << QStringList{"discover", "--no-history"};
    QTest::newRow("since with info") << QStringList{"info", "--dock", "tcp:127.0.0.1", "--since", "2026-01-01"};
    // No file "f" is provided, yet 2 is expected and not the 4 of a bad file: the options are
    // checked before the file is opened.
    QTest::newRow("failed with upload") << QStringList{"upload", "f", "--dock", "tcp:127.0.0.1", "--failed"};
    QTest::newRow("csv with list") << QStringList{"list", "--csv"};
}

void TestHistoryCli::usageErrors()
{
    QFETCH(QStringList, args);
    const CliRun run = RunCli(args);
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.err.contains("kv5flash --help"));
    // With --json the usage error is a result and the closing summary.
    if (args.contains(QStringLiteral("--json")))
        QCOMPARE(run.Events().last().value("exit").toInt(), 2);
    else
        QVERIFY(run.out.isEmpty());
    // A mistyped command is not a dock action, so it leaves no record and makes no history.
    QVERIFY(!QFile::exists(FHistory));
}

// Runs with a QCoreApplication, so no display is needed. The moc file has to be included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHistoryCli)
#include "test_history_cli.moc"
