/*
 * Keeps the station's dock actions in one SQLite table, a row per record, and reads them back
 * through a filter. A record is filled in steps: Begin stamps the station and the start, Take and
 * TakeFile copy in the result and the firmware file, and Add binds it all to a single INSERT. Open
 * has to succeed first, because it checks the file, brings its schema up to date and only then
 * sets FOpen, which Add, Query and FileSchemaVersion test. Statements go through Retrying, so a
 * lock held by another connection means a wait and a new try, not an immediate failure. A failed
 * Open, Add or Query leaves its reason in FError and FAdvice.
 */
#include "ops/UploadHistory.h"

#include "dock/FlashImage.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace ops {

namespace {

const QString Driver = QStringLiteral("QSQLITE");
// How long a statement is tried again while other writers hold the database.
constexpr int RetryForMs = 30000;

// The first schema: one table of dock actions.
const char* const SchemaV1[] = {
    R"(CREATE TABLE history (
         id INTEGER PRIMARY KEY AUTOINCREMENT,
         started_at TEXT NOT NULL,
         ended_at TEXT NOT NULL,
         station_host TEXT NOT NULL,
         station_user TEXT NOT NULL,
         program TEXT NOT NULL,
         program_version TEXT NOT NULL,
         action TEXT NOT NULL,
         dock_link TEXT NOT NULL,
         dock_address TEXT NOT NULL,
         before_version INTEGER,
         before_date TEXT,
         after_version INTEGER,
         after_date TEXT,
         file_path TEXT,
         file_version INTEGER,
         file_date TEXT,
         file_sha256 TEXT,
         stages TEXT NOT NULL,
         outcome TEXT NOT NULL,
         exit_code INTEGER NOT NULL,
         message TEXT NOT NULL,
         detail TEXT NOT NULL,
         confirmed INTEGER NOT NULL,
         reset_acknowledged INTEGER NOT NULL))",
};

// Version 2: the dock's discovery name, the dock's flash error reports, the
// attempt number, and indexes for the listing's filters.
const char* const MigrationV1ToV2[] = {
    "ALTER TABLE history ADD COLUMN dock_name TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE history ADD COLUMN erase_errors INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE history ADD COLUMN write_errors INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE history ADD COLUMN attempt INTEGER NOT NULL DEFAULT 1",
    "CREATE INDEX history_started ON history (started_at)",
    "CREATE INDEX history_dock ON history (dock_link, dock_address)",
};

// SQLITE_BUSY and SQLITE_LOCKED, extended codes included: another connection
// holds the lock, and the statement may be tried again.
bool IsBusy(const QSqlError& Error)
{
    // The driver gives the code as text. A text that is not a number leaves Ok false and counts as
    // not busy, so such an error is reported at once and not retried.
    bool Ok = false;
    // SQLite keeps the primary code in the low byte of an extended one: 517 & 0xff is 5, so it is
    // retried like a plain 5, while 11 (a corrupt file) is not.
    const int Code = Error.nativeErrorCode().toInt(&Ok);
    return Ok && ((Code & 0xff) == 5 || (Code & 0xff) == 6);
}

QString ErrorOf(const QSqlError& Error)
{
    // The database's own text is preferred. The result is never empty, because callers put it in
    // parentheses inside their messages.
    const QString Text = Error.databaseText().isEmpty() ? Error.text() : Error.databaseText();
    return Text.isEmpty() ? QStringLiteral("unknown error") : Text;
}

// Runs Step until it succeeds, fails for another reason than a lock held
// elsewhere, or the retries run out. Step returns false and sets its error.
template <typename F>
bool Retrying(F&& Step, QSqlError* Last)
{
    // The deadline is looked at only after a failed try, and one try may itself wait BusyTimeoutMs
    // inside SQLite. A statement started just before 30 s can therefore end at about 35 s.
    const QDeadlineTimer Deadline(RetryForMs);
    for (;;) {
        // A fresh error for each round, so that an earlier busy code cannot be taken for the
        // reason of a later failure.
        QSqlError Error;
        if (Step(Error))
            return true;
        // Last is written only on this path; after a success it keeps what it held before.
        if (!IsBusy(Error) || Deadline.hasExpired()) {
            *Last = Error;
            return false;
        }
        // A random pause of 5 to 49 ms keeps two waiting writers from trying again in step with
        // each other.
        QThread::msleep(QRandomGenerator::global()->bounded(5, 50));
    }
}

// One statement with no result wanted, tried again while the database is busy.
bool Exec(const QSqlDatabase& Db, const QString& Sql, QSqlError* Last)
{
    // Each try builds a new query, so nothing of the failed one is carried over. The statement may
    // run several times, which is harmless because a try that ended busy has not taken effect.
    return Retrying(
        [&](QSqlError& Error) {
            QSqlQuery Query(Db);
            if (Query.exec(Sql))
                return true;
            Error = Query.lastError();
            return false;
        },
        Last);
}

// The first column of the first row of Sql.
std::optional<QVariant> Value(const QSqlDatabase& Db, const QString& Sql, QSqlError* Last)
{
    // Two kinds of nothing are kept apart: nullopt means the statement failed, a null QVariant
    // inside the optional means it ran but gave no row or a NULL.
    QVariant Result;
    const bool Ok = Retrying(
        [&](QSqlError& Error) {
            QSqlQuery Query(Db);
            if (!Query.exec(Sql)) {
                Error = Query.lastError();
                return false;
            }
            Result = Query.next() ? Query.value(0) : QVariant();
            return true;
        },
        Last);
    if (!Ok)
        return std::nullopt;
    return Result;
}

// An empty text, not NULL, for the columns that always hold one.
QVariant NotNull(const QString& Text)
{
    // Qt binds a null QString as SQL NULL, which the NOT NULL columns would refuse, and the whole
    // record would be lost with it.
    return Text.isNull() ? QVariant(QStringLiteral("")) : QVariant(Text);
}

QString TimeText(const QDateTime& Time)
{
    // UTC and a fixed width make the order of the texts the order of the times: "T09:05:00.000Z"
    // sorts before "T10:00:00.000Z". The started_at filter and the ORDER BY in Query rely on this,
    // so changing the format would mix up old and new rows.
    return Time.toUTC().toString(Qt::ISODateWithMs);
}

QVariant Firmware(const DockFirmware& F, bool Date)
{
    // NULL stands for firmware that was not read. A known version 0 is stored as 0 and so stays
    // distinct from it.
    if (!F.Known)
        return QVariant();
    return Date ? QVariant(QString::fromLatin1(DockFirmware::TrimmedDate(F.Date))) : QVariant(F.Version);
}

DockFirmware FirmwareFrom(const QVariant& Version, const QVariant& Date)
{
    DockFirmware F;
    // The reverse of Firmware(): the version column alone decides Known, and a NULL version turns
    // into 0 beside Known false.
    F.Known = !Version.isNull();
    F.Version = Version.toInt();
    F.Date = Date.toString().toLatin1();
    return F;
}

// The stages as stored: names joined by commas ("connect,read,kernel").
QString StagesText(const HistoryRecord& R)
{
    // Query splits this text at the commas again, so a stage name must not contain one.
    return R.Stages.join(QLatin1Char(','));
}

int ExitCodeOf(Outcome O)
{
    // The codes kv5flash ends with, so that both programs' records read alike.
    switch (O) {
    case Outcome::Done:
        return 0;
    case Outcome::Failed:
        return 1;
    case Outcome::Unreachable:
        return 3;
    case Outcome::BadFile:
        return 4;
    case Outcome::NotConfirmed:
        return 5;
    case Outcome::Interrupted:
        return 130;
    }
    // Reached only by a value that is none of the enumerators. With no default label, a compiler
    // that checks enum switches can point out an Outcome added later.
    return 1;
}

}  // namespace

// --- the record -------------------------------------------------------------------

HistoryRecord HistoryRecord::Begin(const QString& Program, const QString& ProgramVersion, const QString& Action)
{
    HistoryRecord R;
    R.Started = QDateTime::currentDateTimeUtc();
    // Ended starts out equal to Started, so a record stored without Take() still has a valid end
    // time.
    R.Ended = R.Started;
    R.Host = StationHost();
    R.User = StationUser();
    R.Program = Program;
    R.ProgramVersion = ProgramVersion;
    R.Action = Action;
    return R;
}

void HistoryRecord::Take(const OperationResult& Result)
{
    Ended = QDateTime::currentDateTimeUtc();
    Before = Result.Before;
    After = Result.After;
    // Cleared first, so that taking a second result replaces the stages and does not append to
    // them.
    Stages.clear();
    for (Stage S : Result.Stages)
        Stages << StageName(S);
    // A dock left alone because it already ran the file's firmware.
    Outcome = Result.AlreadyCurrent ? QStringLiteral("current") : OutcomeName(Result.Result);
    // The code follows Result.Result even when AlreadyCurrent has made the outcome text "current".
    ExitCode = ExitCodeOf(Result.Result);
    Text = Result.Text;
    Detail = Result.Detail;
    Confirmed = Result.Confirmed;
    ResetAcknowledged = Result.ResetAcknowledged;
    EraseErrors = Result.EraseErrors;
    WriteErrors = Result.WriteErrors;
}

void HistoryRecord::TakeFile(const FlashImage& Image)
{
    // Made absolute because a relative path would mean nothing once the program's working
    // directory is gone. An image without a path keeps an empty text, which Add stores as NULL.
    FilePath = Image.Path().isEmpty() ? QString() : QFileInfo(Image.Path()).absoluteFilePath();
    FileVersion = Image.Version();
    FileDate = DockFirmware::TrimmedDate(Image.DateText());
    FileSha256 = Image.Sha256Hex();
}

QString StationHost()
{
    return QSysInfo::machineHostName();
}

QString StationUser()
{
    // The first name that is not empty wins: USER, then LOGNAME, then the password database, and
    // last the numeric user id, so a record always names some user.
    for (const char* Variable : {"USER", "LOGNAME"}) {
        const QString Name = qEnvironmentVariable(Variable);
        if (!Name.isEmpty())
            return Name;
    }
    // Docks finish on their own threads: the reentrant lookup, never getpwuid's shared buffer.
    passwd Entry{};
    passwd* Found = nullptr;
    // The strings of the entry lie in this buffer, so it has to live until pw_name has been copied
    // into the QString.
    std::vector<char> Buffer(16384);
    // getpwuid_r also returns 0 when the user has no entry; only Found tells the two cases apart.
    if (::getpwuid_r(::getuid(), &Entry, Buffer.data(), Buffer.size(), &Found) == 0 && Found != nullptr
        && Found->pw_name != nullptr)
        return QString::fromLocal8Bit(Found->pw_name);
    return QString::number(::getuid());
}

// --- the store ----------------------------------------------------------------------

UploadHistory::UploadHistory()
{
    // Qt keeps connections in a registry shared by the whole process, and adding a name twice
    // replaces the first connection. The counter gives each object its own name (the first ends in
    // 0, the next in 1), and being atomic it does so for objects made on different threads.
    static std::atomic<int> Next{0};
    FConnection = QStringLiteral("kv5-upload-history-%1").arg(Next.fetch_add(1));
}

UploadHistory::~UploadHistory()
{
    Close();
}

QString UploadHistory::DefaultPath()
{
    const QString Override = qEnvironmentVariable("KV5_HISTORY_DB");
    if (!Override.isEmpty())
        return Override;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/kv5flash/history.sqlite");
}

bool UploadHistory::Fail(const QString& Text, const QString& Advice)
{
    // Always returns false, so callers can write "return Fail(...)". FOpen is left alone: after a
    // failed Add or Query the connection stays usable. The texts stay until the next failure or
    // the next OpenFile, so they say something about a call only when that call has failed.
    FError = Text;
    FAdvice = Advice.isEmpty() ? QStringLiteral("move it aside; a new one is made at the next run") : Advice;
    return false;
}

void UploadHistory::Close()
{
    FOpen = false;
    // Makes Close() harmless before the first Open() and when called twice.
    if (!QSqlDatabase::contains(FConnection))
        return;
    {
        // The handle lives in a block of its own because removeDatabase must not run while a
        // QSqlDatabase for the connection still exists; Qt would warn that it is in use. The false
        // argument keeps the lookup from opening a closed connection.
        QSqlDatabase Db = QSqlDatabase::database(FConnection, false);
        Db.close();
    }
    QSqlDatabase::removeDatabase(FConnection);
}

bool UploadHistory::Open(const QString& Path, bool CreateIfMissing)
{
    // The work is in a function of its own so that its early returns share one cleanup, and so
    // that its local database handle is gone before Close() removes the connection. Close() does
    // not touch FError, FAdvice or FMissing, so the reason survives.
    if (OpenFile(Path, CreateIfMissing))
        return true;
    // A file that cannot be used is let go of at once: nothing of this
    // connection stays beside it.
    Close();
    return false;
}

bool UploadHistory::OpenFile(const QString& Path, bool CreateIfMissing)
{
    // Opening again first drops the earlier connection, so one object never holds two files.
    Close();
    FPath = Path;
    FMissing = false;
    FError.clear();
    if (!QSqlDatabase::isDriverAvailable(Driver))
        return Fail(QStringLiteral("Qt's SQLite driver is not installed"),
                    QStringLiteral("install it (Debian package libqt6sql6-sqlite)"));
    const QFileInfo Info(Path);
    if (Info.exists() && !Info.isFile())
        return Fail(QStringLiteral("it is not a regular file"));
    // Another program may create the file right after this check. That does no harm, since the
    // version and the tables are read from the file itself further down.
    if (!Info.exists()) {
        if (!CreateIfMissing) {
            FMissing = true;
            return Fail(QStringLiteral("there is no history yet"),
                        QStringLiteral("it is made at the first dock action"));
        }
        if (!QDir().mkpath(Info.absolutePath()))
            return Fail(QStringLiteral("its folder %1 cannot be made").arg(Info.absolutePath()),
                        QStringLiteral("check the folder's permissions, or name another file in KV5_HISTORY_DB"));
    }

    QSqlDatabase Db = QSqlDatabase::addDatabase(Driver, FConnection);
    Db.setDatabaseName(Path);
    // Has to be set before open(), which is when the driver reads its options.
    Db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    if (!Db.open())
        return Fail(QStringLiteral("it cannot be opened (%1)").arg(ErrorOf(Db.lastError())),
                    QStringLiteral("check its permissions and its folder's, or move it aside; a new one is made at "
                                   "the next run"));

    // Reading the header tells a database from other bytes; nothing is written
    // before the file has shown itself to be an intact history of ours. The
    // version and the tables are read in one statement: another program may be
    // making the schema of a new file right now.
    QSqlError Error;
    int FileVersion = 0;
    int Tables = 0;
    // Read in two statements, the values could straddle another program's commit: version 0 from
    // before it and a table count from after it, which the check below would take for a foreign
    // database. One statement sees one state of the file.
    const bool Read = Retrying(
        [&](QSqlError& Failed) {
            QSqlQuery Query(Db);
            if (!Query.exec(QStringLiteral("SELECT (SELECT user_version FROM pragma_user_version),"
                                           " (SELECT count(*) FROM sqlite_master)"))
                || !Query.next()) {
                Failed = Query.lastError();
                return false;
            }
            FileVersion = Query.value(0).toInt();
            Tables = Query.value(1).toInt();
            return true;
        },
        &Error);
    // Told apart from damage because the default advice is to move the file aside, which would be
    // wrong for an intact history that is merely in use.
    if (!Read && IsBusy(Error))
        return Fail(QStringLiteral("it stays locked by another program (%1)").arg(ErrorOf(Error)),
                    QStringLiteral("try again once the other programs are done"));
    if (!Read)
        return Fail(QStringLiteral("it is not an SQLite database or it is damaged (%1)").arg(ErrorOf(Error)));
    // A file at version 3 is refused here by a program that knows 2, before anything is changed in
    // it.
    if (FileVersion > SchemaVersion)
        return Fail(QStringLiteral("it was written by a newer program (schema version %1, this one knows %2)")
                        .arg(FileVersion)
                        .arg(SchemaVersion),
                    QStringLiteral("use the newer program, or move the file aside; a new one is made at the next run"));
    // A new or empty file has version 0 and no entries and passes. Version 0 together with tables
    // means another program's database, and creating the schema there would alter it.
    if (FileVersion == 0 && Tables > 0)
        return Fail(QStringLiteral("it is an SQLite database of something else, not an upload history"));
    // A new file has nothing to check. quick_check gives the single row "ok" for a sound file and
    // otherwise rows describing the problems, of which Value() returns the first.
    if (FileVersion > 0) {
        const std::optional<QVariant> Check = Value(Db, QStringLiteral("PRAGMA quick_check"), &Error);
        if (!Check)
            return Fail(QStringLiteral("it is damaged (%1)").arg(ErrorOf(Error)));
        if (Check->toString() != QLatin1String("ok"))
            return Fail(QStringLiteral("it is damaged (%1)").arg(Check->toString()));
    }

    // Writers of several programs at once: readers never wait for a writer.
    const std::optional<QVariant> Mode = Value(Db, QStringLiteral("PRAGMA journal_mode"), &Error);
    if (!Mode)
        return Fail(QStringLiteral("it cannot be read (%1)").arg(ErrorOf(Error)));
    // The mode is stored in the file, so it is changed only where it is not WAL yet. This has to
    // come before BEGIN IMMEDIATE, because SQLite cannot switch to or from WAL inside a
    // transaction.
    if (Mode->toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0
        && !Value(Db, QStringLiteral("PRAGMA journal_mode=WAL"), &Error))
        return Fail(QStringLiteral("it cannot be switched to its journal mode (%1)").arg(ErrorOf(Error)));

    if (FileVersion < SchemaVersion) {
        // Another program may be making or migrating the same file: the write
        // lock is taken first, and the version read again under it.
        if (!Exec(Db, QStringLiteral("BEGIN IMMEDIATE"), &Error))
            return Fail(QStringLiteral("it stays locked by another program (%1)").arg(ErrorOf(Error)),
                        QStringLiteral("try again once the other programs are done"));
        // Ends the transaction and then reports Why. The ROLLBACK's own error goes into a separate
        // variable and is dropped, so the message names the first failure.
        auto rollback = [&](const QString& Why) {
            QSqlError Ignored;
            Exec(Db, QStringLiteral("ROLLBACK"), &Ignored);
            return Fail(Why);
        };
        // FileVersion was read without the lock and may be out of date: if two programs both saw
        // 0, the second to get the lock finds 2 here and has nothing left to do.
        const std::optional<QVariant> Now = Value(Db, QStringLiteral("PRAGMA user_version"), &Error);
        if (!Now)
            return rollback(QStringLiteral("it cannot be read (%1)").arg(ErrorOf(Error)));
        // A new file takes the same path as an old one, version 1 first and then the migration, so
        // both end with the same columns. From 0 this makes 1 + 6 + 1 = 8 statements, from 1 it
        // makes 7, and from 2 none. A later schema needs its own block here and a higher
        // SchemaVersion.
        QStringList Steps;
        if (Now->toInt() < 1)
            for (const char* Sql : SchemaV1)
                Steps << QString::fromLatin1(Sql);
        if (Now->toInt() < 2)
            for (const char* Sql : MigrationV1ToV2)
                Steps << QString::fromLatin1(Sql);
        if (!Steps.isEmpty())
            Steps << QStringLiteral("PRAGMA user_version = %1").arg(SchemaVersion);
        for (const QString& Sql : Steps)
            if (!Exec(Db, Sql, &Error))
                return rollback(QStringLiteral("its schema cannot be brought up to date (%1)").arg(ErrorOf(Error)));
        // A COMMIT that fails can leave the transaction open, so it is rolled back as well to
        // release the write lock.
        if (!Exec(Db, QStringLiteral("COMMIT"), &Error))
            return rollback(QStringLiteral("its schema cannot be brought up to date (%1)").arg(ErrorOf(Error)));
    }
    // Set only after every check and migration has passed, so Add and Query never run on a
    // half-prepared file.
    FOpen = true;
    return true;
}

int UploadHistory::FileSchemaVersion()
{
    // -1 covers both a history that is not open and a version that could not be read. FError is
    // not changed in either case.
    if (!FOpen)
        return -1;
    QSqlError Error;
    const std::optional<QVariant> Version =
        Value(QSqlDatabase::database(FConnection, false), QStringLiteral("PRAGMA user_version"), &Error);
    return Version ? Version->toInt() : -1;
}

bool UploadHistory::Add(const HistoryRecord& R)
{
    // After a failed Open() its reason is kept, so the caller still learns why there is no
    // history; the general text is used only when no reason has been recorded.
    if (!FOpen)
        return FError.isEmpty() ? Fail(QStringLiteral("the history is not open")) : false;
    const QSqlDatabase Db = QSqlDatabase::database(FConnection, false);
    QSqlError Error;
    // One INSERT outside any explicit transaction is a transaction of its own: the row is stored
    // whole or not at all, and a try that ended busy can be repeated without a duplicate.
    const bool Written = Retrying(
        [&](QSqlError& Failed) {
            QSqlQuery Query(Db);
            Query.prepare(QStringLiteral(
                "INSERT INTO history (started_at, ended_at, station_host, station_user, program, program_version,"
                " action, dock_link, dock_address, dock_name, before_version, before_date, after_version, after_date,"
                " file_path, file_version, file_date, file_sha256, stages, outcome, exit_code, message, detail,"
                " confirmed, reset_acknowledged, erase_errors, write_errors, attempt)"
                " VALUES (:started_at, :ended_at, :station_host, :station_user, :program, :program_version,"
                " :action, :dock_link, :dock_address, :dock_name, :before_version, :before_date, :after_version,"
                " :after_date, :file_path, :file_version, :file_date, :file_sha256, :stages, :outcome, :exit_code,"
                " :message, :detail, :confirmed, :reset_acknowledged, :erase_errors, :write_errors, :attempt)"));
            // The digest decides whether there was a file. Without one, version, date and digest
            // become NULL, so FileVersion's default 0 is not stored as if it were real. The path
            // is judged on its own.
            const bool File = !R.FileSha256.isEmpty();
            Query.bindValue(QStringLiteral(":started_at"), TimeText(R.Started));
            Query.bindValue(QStringLiteral(":ended_at"), TimeText(R.Ended));
            Query.bindValue(QStringLiteral(":station_host"), NotNull(R.Host));
            Query.bindValue(QStringLiteral(":station_user"), NotNull(R.User));
            Query.bindValue(QStringLiteral(":program"), NotNull(R.Program));
            Query.bindValue(QStringLiteral(":program_version"), NotNull(R.ProgramVersion));
            Query.bindValue(QStringLiteral(":action"), NotNull(R.Action));
            Query.bindValue(QStringLiteral(":dock_link"), NotNull(R.Link));
            Query.bindValue(QStringLiteral(":dock_address"), NotNull(R.Address));
            Query.bindValue(QStringLiteral(":dock_name"), NotNull(R.DockName));
            // Version and date come from the same Known flag, so the pair is NULL together or
            // filled together, as FirmwareFrom expects.
            Query.bindValue(QStringLiteral(":before_version"), Firmware(R.Before, false));
            Query.bindValue(QStringLiteral(":before_date"), Firmware(R.Before, true));
            Query.bindValue(QStringLiteral(":after_version"), Firmware(R.After, false));
            Query.bindValue(QStringLiteral(":after_date"), Firmware(R.After, true));
            Query.bindValue(QStringLiteral(":file_path"), R.FilePath.isEmpty() ? QVariant() : QVariant(R.FilePath));
            Query.bindValue(QStringLiteral(":file_version"), File ? QVariant(R.FileVersion) : QVariant());
            Query.bindValue(QStringLiteral(":file_date"),
                            File ? QVariant(QString::fromLatin1(R.FileDate)) : QVariant());
            Query.bindValue(QStringLiteral(":file_sha256"), File ? QVariant(R.FileSha256) : QVariant());
            Query.bindValue(QStringLiteral(":stages"), NotNull(StagesText(R)));
            Query.bindValue(QStringLiteral(":outcome"), NotNull(R.Outcome));
            Query.bindValue(QStringLiteral(":exit_code"), R.ExitCode);
            Query.bindValue(QStringLiteral(":message"), NotNull(R.Text));
            Query.bindValue(QStringLiteral(":detail"), NotNull(R.Detail));
            Query.bindValue(QStringLiteral(":confirmed"), R.Confirmed ? 1 : 0);
            Query.bindValue(QStringLiteral(":reset_acknowledged"), R.ResetAcknowledged ? 1 : 0);
            Query.bindValue(QStringLiteral(":erase_errors"), R.EraseErrors);
            Query.bindValue(QStringLiteral(":write_errors"), R.WriteErrors);
            Query.bindValue(QStringLiteral(":attempt"), R.Attempt);
            if (Query.exec())
                return true;
            Failed = Query.lastError();
            return false;
        },
        &Error);
    // A lock gets the advice to try again; for other errors the empty text makes Fail() use its
    // default advice.
    if (!Written)
        return Fail(QStringLiteral("the record could not be written (%1)").arg(ErrorOf(Error)),
                    IsBusy(Error) ? QStringLiteral("try again once the other programs are done") : QString());
    return true;
}

std::optional<QList<HistoryRecord>> UploadHistory::Query(const HistoryFilter& Filter)
{
    if (!FOpen) {
        if (FError.isEmpty())
            Fail(QStringLiteral("the history is not open"));
        return std::nullopt;
    }
    QStringList Where;
    QStringList Docks;
    // Only the index goes into the SQL, the values are bound later. A tcp dock with an address
    // followed by usb without one gives "(dock_link = :link0 AND dock_address = :address0 COLLATE
    // NOCASE)" and "dock_link = :link1".
    for (qsizetype I = 0; I < Filter.Docks.size(); ++I)
        Docks << (Filter.Docks[I].Address.isEmpty()
                      ? QStringLiteral("dock_link = :link%1").arg(I)
                      : QStringLiteral("(dock_link = :link%1 AND dock_address = :address%1 COLLATE NOCASE)").arg(I));
    // The outer parentheses are needed because AND binds tighter than OR: without them the time
    // and outcome conditions would apply to the last dock only.
    if (!Docks.isEmpty())
        Where << QLatin1Char('(') + Docks.join(QStringLiteral(" OR ")) + QLatin1Char(')');
    if (Filter.Since.isValid())
        Where << QStringLiteral("started_at >= :since");
    // "current" is a success too: the dock already ran the file's firmware.
    if (Filter.FailedOnly)
        Where << QStringLiteral("outcome NOT IN ('done', 'current')");
    // The rows are read by position, so this column list and the reads below must stay in the same
    // order. The id settles the order of records that started in the same millisecond.
    const QString Sql =
        QStringLiteral("SELECT id, started_at, ended_at, station_host, station_user, program, program_version, action,"
                       " dock_link, dock_address, dock_name, before_version, before_date, after_version, after_date,"
                       " file_path, file_version, file_date, file_sha256, stages, outcome, exit_code, message, detail,"
                       " confirmed, reset_acknowledged, erase_errors, write_errors, attempt FROM history")
        + (Where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + Where.join(QStringLiteral(" AND ")))
        + QStringLiteral(" ORDER BY started_at, id");

    const QSqlDatabase Db = QSqlDatabase::database(FConnection, false);
    QList<HistoryRecord> Records;
    QSqlError Error;
    const bool Read = Retrying(
        [&](QSqlError& Failed) {
            // A try may fail after some rows were read. Without clearing, the next one would add
            // the same records again.
            Records.clear();
            QSqlQuery Query(Db);
            // The rows are read once from first to last, so Qt need not keep those already passed.
            Query.setForwardOnly(true);
            Query.prepare(Sql);
            for (qsizetype I = 0; I < Filter.Docks.size(); ++I) {
                Query.bindValue(QStringLiteral(":link%1").arg(I), Filter.Docks[I].Link);
                // Must follow the same test as the SQL above, which has an :addressN only for
                // docks with an address.
                if (!Filter.Docks[I].Address.isEmpty())
                    Query.bindValue(QStringLiteral(":address%1").arg(I), Filter.Docks[I].Address);
            }
            if (Filter.Since.isValid())
                Query.bindValue(QStringLiteral(":since"), TimeText(Filter.Since));
            if (!Query.exec()) {
                Failed = Query.lastError();
                return false;
            }
            while (Query.next()) {
                HistoryRecord R;
                int C = 0;
                R.Id = Query.value(C++).toLongLong();
                R.Started = QDateTime::fromString(Query.value(C++).toString(), Qt::ISODateWithMs);
                R.Ended = QDateTime::fromString(Query.value(C++).toString(), Qt::ISODateWithMs);
                R.Host = Query.value(C++).toString();
                R.User = Query.value(C++).toString();
                R.Program = Query.value(C++).toString();
                R.ProgramVersion = Query.value(C++).toString();
                R.Action = Query.value(C++).toString();
                R.Link = Query.value(C++).toString();
                R.Address = Query.value(C++).toString();
                R.DockName = Query.value(C++).toString();
                // Read into a variable first because C++ does not fix the order in which arguments
                // are evaluated: two C++ in one call could swap version and date.
                const QVariant BeforeVersion = Query.value(C++);
                R.Before = FirmwareFrom(BeforeVersion, Query.value(C++));
                const QVariant AfterVersion = Query.value(C++);
                R.After = FirmwareFrom(AfterVersion, Query.value(C++));
                R.FilePath = Query.value(C++).toString();
                // NULL reads back as 0 here, so an empty FileSha256, not the version, shows that
                // no file was recorded.
                R.FileVersion = Query.value(C++).toInt();
                R.FileDate = Query.value(C++).toString().toLatin1();
                R.FileSha256 = Query.value(C++).toString();
                // Skipping empty parts turns an empty text into an empty list; a plain split would
                // give one empty stage name.
                R.Stages = Query.value(C++).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
                R.Outcome = Query.value(C++).toString();
                R.ExitCode = Query.value(C++).toInt();
                R.Text = Query.value(C++).toString();
                R.Detail = Query.value(C++).toString();
                R.Confirmed = Query.value(C++).toInt() != 0;
                R.ResetAcknowledged = Query.value(C++).toInt() != 0;
                R.EraseErrors = Query.value(C++).toInt();
                R.WriteErrors = Query.value(C++).toInt();
                R.Attempt = Query.value(C++).toInt();
                Records << R;
            }
            // next() returns false both at the end and on an error. Without this check a list cut
            // short by an error would pass for the complete one.
            if (Query.lastError().isValid()) {
                Failed = Query.lastError();
                return false;
            }
            return true;
        },
        &Error);
    // Records read before the error are dropped. An empty list therefore means that nothing
    // matched, and nullopt that the reading failed.
    if (!Read) {
        Fail(QStringLiteral("the history cannot be read (%1)").arg(ErrorOf(Error)));
        return std::nullopt;
    }
    return Records;
}

}  // namespace ops
