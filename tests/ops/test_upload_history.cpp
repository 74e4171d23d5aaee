// The station's upload history on its own: the schema a new file gets, the
// migration of a version-1 file, what a query returns for each filter, files
// that must never be written (garbage, another program's database, a newer
// schema, a damaged history), and eight processes writing at once.
//
// With "--write-records PATH WRITER COUNT" the test program is one of those
// writers: it adds COUNT records, each through a connection of its own.

#include "ops/UploadHistory.h"

#include "dock/FlashImage.h"
#include "tools/FirmwareImage.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

using ops::HistoryFilter;
using ops::HistoryRecord;
using ops::UploadHistory;

// Lets the docks column of query_data() travel through QVariant; it has to stand at global scope,
// ahead of the first use of the type.
Q_DECLARE_METATYPE(QList<ops::HistoryFilter::Dock>)

namespace {

// Eight writers with 25 records each make the 200 distinct texts the concurrent test looks for.
constexpr int Writers = 8;
constexpr int RecordsPerWriter = 25;

// A trailing Z gives a UTC time and an offset such as +02:00 is kept, so both kinds compare as
// moments. Text that does not parse gives an invalid QDateTime.
QDateTime At(const QString& iso)
{
    return QDateTime::fromString(iso, Qt::ISODate);
}

// Goes through Begin() and Take() as a real job does, then sets the times, link and address. The
// times are assigned after Take() so that the fixed values are the ones stored, with the end two
// seconds after the start.
HistoryRecord Record(const QString& text, const QString& link = QStringLiteral("tcp"),
                     const QString& address = QStringLiteral("127.0.0.2"),
                     const QDateTime& started = At(QStringLiteral("2026-03-01T10:00:00Z")),
                     ops::Outcome outcome = ops::Outcome::Done)
{
    HistoryRecord r = HistoryRecord::Begin(QStringLiteral("kv5flash"), QStringLiteral("1.2.3"), QStringLiteral("info"));
    ops::OperationResult result;
    result.Result = outcome;
    result.Text = text;
    result.Stages = {ops::Stage::Connect, ops::Stage::Read};
    result.Before.Known = true;
    result.Before.Version = 312;
    result.Before.Date = "Mar 14 2025 10:21:07";
    r.Take(result);
    r.Started = started;
    r.Ended = started.addSecs(2);
    r.Link = link;
    r.Address = address;
    return r;
}

// Keeps the order of the records, so comparing the result checks the sorting as well as the
// selection.
QStringList Texts(const QList<HistoryRecord>& records)
{
    QStringList texts;
    for (const HistoryRecord& r : records)
        texts << r.Text;
    return texts;
}

// Failure to open looks the same as an empty file; a caller comparing two readings must first make
// sure that one of them is not empty.
QByteArray Contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A connection of the test's own, beside the store's, to look inside a file.
class Inspect {
public:
    explicit Inspect(const QString& path)
    {
        // The named connection stays apart from the default one. The local handle ends with the
        // constructor, which leaves no reference behind for removeDatabase() to complain about.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), FName);
        db.setDatabaseName(path);
        if (!db.open())
            qFatal("cannot open %s", qPrintable(path));
    }
    // Qt wants no QSqlDatabase or QSqlQuery of this connection alive at this point; the methods
    // keep theirs local for that reason.
    ~Inspect() { QSqlDatabase::removeDatabase(FName); }
    // A copy would carry the same connection name, and the first of the two to be destroyed would
    // remove the connection under the other.
    Inspect(const Inspect&) = delete;
    Inspect& operator=(const Inspect&) = delete;

    // Every row's first column of Sql, as text.
    QStringList Column(const QString& sql) const
    {
        QStringList values;
        // The false stops Qt from reopening a closed connection, so a query after Close() ends in
        // qFatal instead of quietly touching the file again.
        QSqlQuery query(QSqlDatabase::database(FName, false));
        if (!query.exec(sql))
            qFatal("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
        while (query.next())
            values << query.value(0).toString();
        return values;
    }
    void Exec(const QString& sql) const
    {
        QSqlQuery query(QSqlDatabase::database(FName, false));
        if (!query.exec(sql))
            qFatal("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
    }
    // Closes the connection, so that the file is whole on its own (no WAL beside it).
    void Close() { QSqlDatabase::database(FName, false).close(); }

private:
    // The object's address makes the name unique among live inspectors. The initializer runs
    // before the constructor body, which already needs the name.
    QString FName = QStringLiteral("inspect-%1").arg(quintptr(this));
};

// The writer of the concurrent test: COUNT records, each with a connection
// of its own, as every dock job of kv5flash opens one.
int WriteRecords(int argc, char** argv)
{
    // Qt needs an application object to load the SQL driver plugin, and this path never reaches
    // the one made in main().
    QCoreApplication app(argc, argv);
    // Five arguments are the program, the switch, PATH, WRITER and COUNT. Exit code 2 means a
    // wrong call and 1 a failed record; the parent accepts nothing but 0.
    if (argc != 5)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[2]);
    const QString writer = QString::fromLocal8Bit(argv[3]);
    const int count = QByteArray(argv[4]).toInt();
    for (int i = 0; i < count; ++i) {
        // Declared inside the loop so that the connection opens and closes once per record, which
        // makes the processes compete over opening the file as well as over writing.
        UploadHistory store;
        // The text identifies the record across all processes: record 7 of writer-3 is
        // "writer-3:7".
        HistoryRecord r = Record(QStringLiteral("%1:%2").arg(writer).arg(i), QStringLiteral("tcp"), writer);
        // Add() is skipped when Open() fails, so the message printed below belongs to whichever
        // step failed first.
        if (!store.Open(path) || !store.Add(r)) {
            std::fprintf(stderr, "writer %s, record %d: %s\n", argv[3], i, qPrintable(store.ErrorText()));
            return 1;
        }
    }
    return 0;
}

}  // namespace

class TestUploadHistory : public QObject {
    Q_OBJECT

private slots:
    void init();

    void newFileGetsTheCurrentSchema();
    void versionOneFileIsMigrated();
    void recordReadsBackWhole();
    void query_data();
    void query();
    void filesThatAreNeverWritten_data();
    void filesThatAreNeverWritten();
    void missingFileIsNotMadeForReading();
    void eightProcessesWritingAtOnceLoseNothing();

private:
    // Replaced before each test; destroying the previous QTemporaryDir deletes its folder and
    // whatever the last test left there.
    std::unique_ptr<QTemporaryDir> FDir;
    QString FPath;
};

// FPath lies in a kv5flash subfolder that does not exist yet. Tests that plant a file make the
// folder themselves, and the others check whether the store does.
void TestUploadHistory::init()
{
    FDir = std::make_unique<QTemporaryDir>();
    QVERIFY(FDir->isValid());
    FPath = FDir->filePath(QStringLiteral("kv5flash/history.sqlite"));
}

void TestUploadHistory::newFileGetsTheCurrentSchema()
{
    {
        // The store lives in its own scope so that it is gone before Inspect opens the file and
        // reads what is really on disk.
        UploadHistory store;
        QVERIFY2(store.Open(FPath), qPrintable(store.ErrorText()));  // its folder is made too
        QCOMPARE(store.FileSchemaVersion(), 2);
        QVERIFY(store.Add(Record(QStringLiteral("first"))));
    }
    Inspect file(FPath);
    QCOMPARE(file.Column(QStringLiteral("PRAGMA user_version")), QStringList{"2"});
    // WAL mode is kept in the database file itself, which is why a fresh connection can see the
    // setting the store made.
    QCOMPARE(file.Column(QStringLiteral("PRAGMA journal_mode")), QStringList{"wal"});
    // The names come in table order. The last four, dock_name to attempt, are the ones the
    // version-1 table in the next test lacks.
    QCOMPARE(file.Column(QStringLiteral("SELECT name FROM pragma_table_info('history')")),
             (QStringList{"id",
                          "started_at",
                          "ended_at",
                          "station_host",
                          "station_user",
                          "program",
                          "program_version",
                          "action",
                          "dock_link",
                          "dock_address",
                          "before_version",
                          "before_date",
                          "after_version",
                          "after_date",
                          "file_path",
                          "file_version",
                          "file_date",
                          "file_sha256",
                          "stages",
                          "outcome",
                          "exit_code",
                          "message",
                          "detail",
                          "confirmed",
                          "reset_acknowledged",
                          "dock_name",
                          "erase_errors",
                          "write_errors",
                          "attempt"}));
    // Reads the raw text, not the store's view of it. Times are UTC with milliseconds and a Z, a
    // fixed width in which text order is also time order, and the stages are joined by commas.
    QCOMPARE(file.Column(QStringLiteral("SELECT started_at || ' ' || stages || ' ' || before_version FROM history")),
             QStringList{"2026-03-01T10:00:00.000Z connect,read 312"});

    // Opening it again changes nothing.
    UploadHistory again;
    QVERIFY(again.Open(FPath));
    QCOMPARE(again.FileSchemaVersion(), 2);
    QCOMPARE(again.Query({})->size(), 1);
}

void TestUploadHistory::versionOneFileIsMigrated()
{
    // A version-1 file as the first schema made it, with one record.
    QVERIFY(QDir().mkpath(QFileInfo(FPath).absolutePath()));
    {
        Inspect v1(FPath);
        // Written out as plain SQL, so the starting point of the migration stays fixed however the
        // store's own schema changes.
        v1.Exec(QStringLiteral(
            "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT NOT NULL,"
            " ended_at TEXT NOT NULL, station_host TEXT NOT NULL, station_user TEXT NOT NULL, program TEXT NOT NULL,"
            " program_version TEXT NOT NULL, action TEXT NOT NULL, dock_link TEXT NOT NULL, dock_address TEXT NOT NULL,"
            " before_version INTEGER, before_date TEXT, after_version INTEGER, after_date TEXT, file_path TEXT,"
            " file_version INTEGER, file_date TEXT, file_sha256 TEXT, stages TEXT NOT NULL, outcome TEXT NOT NULL,"
            " exit_code INTEGER NOT NULL, message TEXT NOT NULL, detail TEXT NOT NULL, confirmed INTEGER NOT NULL,"
            " reset_acknowledged INTEGER NOT NULL)"));
        // One value for each of the 25 columns, in table order; the leading NULL lets SQLite
        // assign the id.
        v1.Exec(QStringLiteral(
            "INSERT INTO history VALUES (NULL, '2025-11-02T08:00:00.000Z', '2025-11-02T08:00:30.000Z', 'bench',"
            " 'anna', 'kv5flash', '7.10.0.1200', 'upload', 'usb', 'PATH', 300, 'Jan 01 2025 00:00:00', 261,"
            " 'Dec 14 2026 04:25:10', '/srv/fw.bin', 261, 'Dec 14 2026 04:25:10', 'abc123',"
            " 'connect,read,kernel,erase,write,reset,confirm', 'done', 0, 'Flash Upload Completed', '', 1, 1)"));
        // SQLite leaves user_version at 0 unless it is set, so without this line the file would
        // not say that it is version 1.
        v1.Exec(QStringLiteral("PRAGMA user_version = 1"));
        v1.Close();
    }

    UploadHistory store;
    QVERIFY2(store.Open(FPath), qPrintable(store.ErrorText()));
    QCOMPARE(store.FileSchemaVersion(), 2);
    QList<HistoryRecord> records = *store.Query({});
    QCOMPARE(records.size(), 1);
    const HistoryRecord old = records.first();
    QCOMPARE(old.Started, At(QStringLiteral("2025-11-02T08:00:00Z")));
    QCOMPARE(old.Program, QStringLiteral("kv5flash"));
    QCOMPARE(old.Address, QStringLiteral("PATH"));
    QCOMPARE(old.Before.Version, 300);
    QCOMPARE(old.After.Version, 261);
    QCOMPARE(old.FileSha256, QStringLiteral("abc123"));
    // The seven comma-separated names stored in the stages column come back as a list.
    QCOMPARE(old.Stages.size(), 7);
    QVERIFY(old.Confirmed && old.ResetAcknowledged);
    // What version 2 added, as a version-1 record has it.
    QCOMPARE(old.DockName, QString());
    QCOMPARE(old.EraseErrors, 0);
    QCOMPARE(old.WriteErrors, 0);
    QCOMPARE(old.Attempt, 1);

    // Fills two of the added columns, to show that the migrated table takes new records and not
    // just that old ones can be read.
    HistoryRecord next = Record(QStringLiteral("after the migration"));
    next.DockName = QStringLiteral("KV5 Dock");
    next.WriteErrors = 3;
    QVERIFY(store.Add(next));
    records = *store.Query({});
    QCOMPARE(records.size(), 2);
    // The new record starts in March 2026 and the old one in November 2025, so the new one is
    // listed last.
    QCOMPARE(records.last().DockName, QStringLiteral("KV5 Dock"));
    QCOMPARE(records.last().WriteErrors, 3);
}

// Fills a record with values that mostly differ from each other, so that a column stored or read
// in the wrong place shows up, then compares field by field after a round trip through the file.
void TestUploadHistory::recordReadsBackWhole()
{
    FirmwareImage firmware;
    firmware.Version = 261;
    firmware.DateText = "Dec 14 2026 04:25:10";
    const std::optional<FlashImage> image = FlashImage::FromBytes(firmware.Build(), QStringLiteral("fw.bin"));
    QVERIFY(image);

    HistoryRecord r =
        HistoryRecord::Begin(QStringLiteral("KV5FlashUpload"), QStringLiteral("7.11"), QStringLiteral("upload"));
    ops::OperationResult result;
    // An outcome other than Done, so that its stored name "not-confirmed" and its exit code 5 are
    // checked as well.
    result.Result = ops::Outcome::NotConfirmed;
    result.Text = QStringLiteral("Upload not confirmed");
    result.Detail = QStringLiteral("the dock reports 3.12");
    result.Stages = {ops::Stage::Connect, ops::Stage::Kernel, ops::Stage::Confirm};
    result.After.Known = true;
    result.After.Version = 312;
    // The explicit length is needed because the literal holds a zero byte: 20 characters of date
    // plus NUL, CR and LF make 23. The record must come back with just the 20.
    result.After.Date = QByteArray("Mar 14 2025 10:21:07\0\r\n", 23);  // as a dock may send it
    result.ResetAcknowledged = true;
    result.EraseErrors = 1;
    result.WriteErrors = 2;
    r.Take(result);
    r.TakeFile(*image);
    r.Link = QStringLiteral("usb");
    r.Address = QStringLiteral("\\\\?\\usb#vid_1fc9&pid_0103#kv5-0001");

    UploadHistory store;
    QVERIFY(store.Open(FPath));
    QVERIFY(store.Add(r));
    const HistoryRecord back = store.Query({})->first();
    QVERIFY(back.Id > 0);
    // Equality holds only if the start time loses nothing when it is stored as text with
    // milliseconds.
    QCOMPARE(back.Started, r.Started);
    QVERIFY(back.Ended >= back.Started);
    QVERIFY(!back.Host.isEmpty() && !back.User.isEmpty());
    QCOMPARE(back.Host, r.Host);
    QCOMPARE(back.Program, QStringLiteral("KV5FlashUpload"));
    QCOMPARE(back.ProgramVersion, QStringLiteral("7.11"));
    QCOMPARE(back.Action, QStringLiteral("upload"));
    QCOMPARE(back.Address, r.Address);
    // Before was never filled in, and it has to come back as unknown rather than as a known
    // version 0.
    QVERIFY(!back.Before.Known);
    QVERIFY(back.After.Known);
    QCOMPARE(back.After.Date, QByteArray("Mar 14 2025 10:21:07"));
    // The image was given the relative name fw.bin; the record keeps the absolute path, which
    // still means something when read from another working directory.
    QCOMPARE(back.FilePath, QFileInfo(QStringLiteral("fw.bin")).absoluteFilePath());
    QCOMPARE(back.FileVersion, 261);
    QCOMPARE(back.FileDate, QByteArray("Dec 14 2026 04:25:10"));
    QCOMPARE(back.FileSha256, image->Sha256Hex());
    QCOMPARE(back.Stages, (QStringList{"connect", "kernel", "confirm"}));
    QCOMPARE(back.Outcome, QStringLiteral("not-confirmed"));
    QCOMPARE(back.ExitCode, 5);
    QCOMPARE(back.Text, result.Text);
    QCOMPARE(back.Detail, result.Detail);
    QVERIFY(!back.Confirmed);
    QVERIFY(back.ResetAcknowledged);
    QCOMPARE(back.EraseErrors, 1);
    QCOMPARE(back.WriteErrors, 2);
}

void TestUploadHistory::query_data()
{
    QTest::addColumn<QList<HistoryFilter::Dock>>("docks");
    QTest::addColumn<QString>("since");
    QTest::addColumn<bool>("failedOnly");
    QTest::addColumn<QStringList>("expected");

    using Docks = QList<HistoryFilter::Dock>;
    const QStringList all{"a1", "b1", "u1", "a2", "b2"};
    QTest::newRow("everything, oldest first") << Docks{} << QString() << false << all;
    QTest::newRow("one dock") << Docks{{"tcp", "127.0.0.2"}} << QString() << false << QStringList{"a1", "a2"};
    QTest::newRow("two docks") << Docks{{"tcp", "127.0.0.2"}, {"tcp", "127.0.0.3"}} << QString() << false
                               << QStringList{"a1", "b1", "a2", "b2"};
    // An empty address stands for any dock on that link.
    QTest::newRow("every USB dock") << Docks{{"usb", ""}} << QString() << false << QStringList{"u1"};
    // The stored path is in lower case and the filter has USB#KV5, so the match must ignore case.
    QTest::newRow("USB path in other case")
        << Docks{{"usb", "\\\\?\\USB#KV5"}} << QString() << false << QStringList{"u1"};
    QTest::newRow("unknown dock") << Docks{{"tcp", "127.0.0.9"}} << QString() << false << QStringList{};
    QTest::newRow("since a day") << Docks{} << "2026-03-02T00:00:00Z" << false << QStringList{"a2", "b2"};
    // The limit is inclusive: a2 starts at exactly 09:00:00Z and is still listed.
    QTest::newRow("since the very moment") << Docks{} << "2026-03-02T09:00:00Z" << false << QStringList{"a2", "b2"};
    // 11:00:01+02:00 is 09:00:01Z, which leaves out a2 by one second and keeps b2 on the limit.
    // Ignoring the offset would leave out both.
    QTest::newRow("since a zone's time") << Docks{} << "2026-03-02T11:00:01+02:00" << false << QStringList{"b2"};
    QTest::newRow("failed") << Docks{} << QString() << true << QStringList{"b1", "b2"};
    // The filters narrow each other: b1 fails on the date, a2 on the dock and outcome, and b2
    // alone passes all three.
    QTest::newRow("all filters") << Docks{{"tcp", "127.0.0.3"}} << "2026-03-02T00:00:00Z" << true << QStringList{"b2"};
}

void TestUploadHistory::query()
{
    QFETCH(QList<HistoryFilter::Dock>, docks);
    QFETCH(QString, since);
    QFETCH(bool, failedOnly);
    QFETCH(QStringList, expected);

    UploadHistory store;
    QVERIFY(store.Open(FPath));
    // Added out of order: the listing goes by the start time.
    const QString a = QStringLiteral("127.0.0.2");
    const QString b = QStringLiteral("127.0.0.3");
    const QString usb = QStringLiteral("\\\\?\\usb#kv5");
    QVERIFY(store.Add(Record("a2", "tcp", a, At("2026-03-02T09:00:00Z"))));
    QVERIFY(store.Add(Record("a1", "tcp", a, At("2026-03-01T09:00:00Z"))));
    QVERIFY(store.Add(Record("b1", "tcp", b, At("2026-03-01T09:30:00Z"), ops::Outcome::Unreachable)));
    QVERIFY(store.Add(Record("u1", "usb", usb, At("2026-03-01T10:00:00Z"))));
    QVERIFY(store.Add(Record("b2", "tcp", b, At("2026-03-02T09:00:01Z"), ops::Outcome::Failed)));

    HistoryFilter filter;
    filter.Docks = docks;
    // An invalid QDateTime sets no lower limit.
    filter.Since = since.isEmpty() ? QDateTime() : At(since);
    filter.FailedOnly = failedOnly;
    const std::optional<QList<HistoryRecord>> found = store.Query(filter);
    // A failed query gives no list at all, which differs from the empty list that the unknown dock
    // row expects.
    QVERIFY2(found, qPrintable(store.ErrorText()));
    QCOMPARE(Texts(*found), expected);
}

void TestUploadHistory::filesThatAreNeverWritten_data()
{
    QTest::addColumn<QString>("kind");
    // A piece of the error text that tells this refusal from the other three.
    QTest::addColumn<QString>("why");
    QTest::newRow("garbage bytes") << "garbage"
                                   << "not an SQLite database";
    QTest::newRow("another program's database") << "foreign"
                                                << "not an upload history";
    QTest::newRow("a newer schema") << "newer"
                                    << "newer program";
    QTest::newRow("a damaged history") << "truncated"
                                       << "damaged";
}

void TestUploadHistory::filesThatAreNeverWritten()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);

    QVERIFY(QDir().mkpath(QFileInfo(FPath).absolutePath()));
    if (kind == QLatin1String("garbage")) {
        QByteArray bytes;
        // A fixed pattern starting 7, 138, 13, which is not the header an SQLite file begins with
        // and is the same on every run.
        for (int i = 0; i < 8192; ++i)
            bytes += char((i * 131 + 7) & 0xff);
        QFile file(FPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    } else if (kind == QLatin1String("truncated")) {
        {
            // The scope ends the store's connection before the file is cut, so the cut hits a
            // finished database and not one still in use.
            UploadHistory store;
            QVERIFY(store.Open(FPath));
            for (int i = 0; i < 300; ++i)
                QVERIFY(store.Add(Record(QStringLiteral("record %1 ").arg(i).repeated(20))));
        }
        QFile file(FPath);
        // Makes sure that the file is past 65536 bytes, so that halving it removes many pages
        // while the start of the file stays intact.
        QVERIFY(file.size() > 16 * 4096);
        QVERIFY(file.resize(file.size() / 2));
    } else {
        Inspect other(FPath);
        if (kind == QLatin1String("foreign")) {
            other.Exec(QStringLiteral("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)"));
            other.Exec(QStringLiteral("INSERT INTO notes (text) VALUES ('keep me')"));
        } else {
            other.Exec(QStringLiteral("CREATE TABLE history (id INTEGER PRIMARY KEY, what TEXT)"));
            // One above the version 2 the store writes, and the table is also unlike its own, so
            // any attempt to use or migrate it would show.
            other.Exec(QStringLiteral("PRAGMA user_version = 3"));
        }
        other.Close();
    }
    const QByteArray before = Contents(FPath);
    // Contents() gives an empty array on failure, so without this check two failed readings would
    // pass as an unchanged file.
    QVERIFY(!before.isEmpty());

    {
        UploadHistory store;
        QVERIFY(!store.Open(FPath));
        QVERIFY2(store.ErrorText().contains(why), qPrintable(store.ErrorText()));
        QVERIFY(store.Advice().contains(QStringLiteral("move")));
        // After a refused Open() the store must turn down writing and reading too, instead of
        // working on a half-open connection.
        QVERIFY(!store.Add(Record(QStringLiteral("lost"))));
        QVERIFY(!store.Query({}));
        QCOMPARE(Contents(FPath), before);
    }

    // Checked again now that the store is destroyed, because closing an SQLite connection can
    // itself write to the file.
    QCOMPARE(Contents(FPath), before);
    // A leftover WAL or rollback journal would mean that the store had begun to write beside the
    // file.
    QVERIFY(!QFile::exists(FPath + QStringLiteral("-wal")));
    QVERIFY(!QFile::exists(FPath + QStringLiteral("-journal")));
}

void TestUploadHistory::missingFileIsNotMadeForReading()
{
    UploadHistory store;
    QVERIFY(!store.Open(FPath, false));
    QVERIFY(store.Missing());
    QVERIFY(!QFile::exists(FPath));
    // With false the folder is not made either, whereas a plain Open() creates it.
    QVERIFY(!QFileInfo::exists(QFileInfo(FPath).absolutePath()));
}

void TestUploadHistory::eightProcessesWritingAtOnceLoseNothing()
{
    // All of them start on a file that does not exist yet: they make and
    // migrate it at the same moment, then write.
    std::vector<std::unique_ptr<QProcess>> writers;
    // Every process is started before the first is waited for; waiting inside this loop would run
    // them one after another and nothing would compete.
    for (int w = 0; w < Writers; ++w) {
        writers.push_back(std::make_unique<QProcess>());
        writers.back()->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Runs this same program again; main() sees the switch and becomes a writer instead of
        // running the tests.
        writers.back()->start(QCoreApplication::applicationFilePath(),
                              {QStringLiteral("--write-records"), FPath, QStringLiteral("writer-%1").arg(w),
                               QString::number(RecordsPerWriter)});
    }
    for (const auto& writer : writers) {
        // The limit is two minutes per process. The exit status is checked before the code, since
        // a crashed process has no meaningful exit code.
        QVERIFY(writer->waitForFinished(120000));
        QCOMPARE(writer->exitStatus(), QProcess::NormalExit);
        QCOMPARE(writer->exitCode(), 0);
    }

    UploadHistory store;
    QVERIFY(store.Open(FPath));
    const QList<HistoryRecord> records = *store.Query({});
    QCOMPARE(records.size(), Writers * RecordsPerWriter);
    // The record count alone could hide a lost record behind a duplicate. The set proves that the
    // 200 texts are distinct, and the loops below that they are the expected ones.
    QSet<QString> seen;
    for (const HistoryRecord& r : records)
        seen.insert(r.Text);
    QCOMPARE(seen.size(), Writers * RecordsPerWriter);
    for (int w = 0; w < Writers; ++w)
        for (int i = 0; i < RecordsPerWriter; ++i)
            QVERIFY(seen.contains(QStringLiteral("writer-%1:%2").arg(w).arg(i)));
}

int main(int argc, char** argv)
{
    // Comes before the application object is made, because WriteRecords() creates its own and a
    // process may have just one. It also keeps QtTest from seeing a switch it does not know.
    if (argc > 1 && qstrcmp(argv[1], "--write-records") == 0)
        return WriteRecords(argc, argv);
    QCoreApplication app(argc, argv);
    TestUploadHistory test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_upload_history.moc"
