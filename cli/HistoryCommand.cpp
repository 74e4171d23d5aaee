/*
 * Stores a record of finished dock operations in the upload history and lists the stored records
 * as a table, CSV or JSON. When writing, Prepare tries the history file before the run, then
 * RecordJob passes each result to Record, which adds it through a store opened just for that
 * record; a failure becomes a warning and a returned word, and the dock's own result stands. When
 * listing, HistoryCommand opens the file, turns the request into a filter and hands the records
 * found to one formatter. Both sides identify a dock by the link word usb or tcp plus its address,
 * so the words must stay the same in both.
 */
#include "cli/HistoryCommand.h"

#include "cli/CommandLine.h"
#include "cli/DockJob.h"
#include "ops/DockSession.h"
#include "ops/UploadHistory.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QTimeZone>

#include <algorithm>
#include <mutex>

namespace kv5cli {

namespace {

// What Record returns; a dock job puts the word under "history" in its result data.
const QString Written = QStringLiteral("written");
const QString NotWritten = QStringLiteral("not-written");

QString ActionName(const JobOptions& options)
{
    // A dry run has a name of its own, so that a listing does not show it as an upload. There is
    // no default label, which lets a compiler warn about a command added without a name here.
    switch (options.command) {
    case Command::Info:
        return QStringLiteral("info");
    case Command::Upload:
        return options.dryRun ? QStringLiteral("dry-run") : QStringLiteral("upload");
    case Command::ClearEeprom:
        return QStringLiteral("clear-eeprom");
    case Command::SetTime:
        return QStringLiteral("set-time");
    case Command::TestEmail:
        return QStringLiteral("test-email");
    case Command::List:
    case Command::Discover:
    case Command::History:
        break;
    }
    return QStringLiteral("other");
}

// --- listing ------------------------------------------------------------------------

QString DockText(const ops::HistoryRecord& r)
{
    DockTarget target;
    // Any link word other than usb is read as TCP. Going through DockTarget gives the dock the
    // same text here as in a run's output.
    target.kind = r.Link == QLatin1String("usb") ? DockTarget::Kind::Usb : DockTarget::Kind::Tcp;
    target.address = r.Address;
    return target.Text();
}

QString VersionText(const ops::DockFirmware& firmware)
{
    // An unknown version becomes empty text, so the number stored beside it is not shown as if it
    // had been read.
    return firmware.Known ? ops::DockSession::FileVersionText(firmware.Version) : QString();
}

QString TimeText(const QDateTime& time)
{
    // Converted to UTC before formatting: 14:00 at two hours ahead of UTC is written as
    // 12:00:00.000Z.
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QJsonValue OrNull(bool known, const QJsonValue& value)
{
    // A default QJsonValue is null, so the key stays in the object and a reader can tell unknown
    // from zero. The value is built in both cases, known or not.
    return known ? value : QJsonValue();
}

QJsonObject RecordData(const ops::HistoryRecord& r)
{
    // The checksum decides whether the file's version and date mean anything. The path has its own
    // test below, because Record can store a path without any firmware having been loaded.
    const bool file = !r.FileSha256.isEmpty();
    // The id goes through double, which is exact for whole numbers up to 2^53. The record's
    // message is left out, since HistoryCommand sends it as the event's text.
    return QJsonObject{
        {QStringLiteral("id"), double(r.Id)},
        {QStringLiteral("started"), TimeText(r.Started)},
        {QStringLiteral("ended"), TimeText(r.Ended)},
        {QStringLiteral("host"), r.Host},
        {QStringLiteral("user"), r.User},
        {QStringLiteral("program"), r.Program},
        {QStringLiteral("programVersion"), r.ProgramVersion},
        {QStringLiteral("action"), r.Action},
        {QStringLiteral("link"), r.Link},
        {QStringLiteral("address"), r.Address},
        {QStringLiteral("dockName"), r.DockName},
        {QStringLiteral("beforeVersion"), OrNull(r.Before.Known, r.Before.Version)},
        {QStringLiteral("beforeVersionText"), OrNull(r.Before.Known, VersionText(r.Before))},
        {QStringLiteral("beforeDate"), OrNull(r.Before.Known, QString::fromLatin1(r.Before.Date))},
        {QStringLiteral("afterVersion"), OrNull(r.After.Known, r.After.Version)},
        {QStringLiteral("afterVersionText"), OrNull(r.After.Known, VersionText(r.After))},
        {QStringLiteral("afterDate"), OrNull(r.After.Known, QString::fromLatin1(r.After.Date))},
        {QStringLiteral("file"), OrNull(!r.FilePath.isEmpty(), r.FilePath)},
        {QStringLiteral("fileVersion"), OrNull(file, r.FileVersion)},
        {QStringLiteral("fileVersionText"), OrNull(file, ops::DockSession::FileVersionText(r.FileVersion))},
        {QStringLiteral("fileDate"), OrNull(file, QString::fromLatin1(r.FileDate))},
        {QStringLiteral("fileSha256"), OrNull(file, r.FileSha256)},
        {QStringLiteral("stages"), QJsonArray::fromStringList(r.Stages)},
        {QStringLiteral("outcome"), r.Outcome},
        {QStringLiteral("exit"), r.ExitCode},
        {QStringLiteral("detail"), r.Detail},
        {QStringLiteral("confirmed"), r.Confirmed},
        {QStringLiteral("resetAcknowledged"), r.ResetAcknowledged},
        {QStringLiteral("eraseErrors"), r.EraseErrors},
        {QStringLiteral("writeErrors"), r.WriteErrors},
        {QStringLiteral("attempt"), r.Attempt},
    };
}

QString YesNo(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QByteArray Csv(const QList<ops::HistoryRecord>& records)
{
    // The column names and the fields below are matched by position alone, so a new column has to
    // go into the same place in both. With no records, this heading line is still the output.
    QString text = QStringLiteral(
        "id,started,ended,host,user,program,program_version,action,dock,dock_name,before_version,before_date,"
        "after_version,after_date,file,file_version,file_date,file_sha256,stages,outcome,exit_code,message,detail,"
        "confirmed,reset_acknowledged,erase_errors,write_errors,attempt\n");
    for (const ops::HistoryRecord& r : records) {
        // Without a checksum the version column stays empty instead of showing the text of an
        // unset number.
        const bool file = !r.FileSha256.isEmpty();
        const QStringList fields{
            QString::number(r.Id),
            TimeText(r.Started),
            TimeText(r.Ended),
            r.Host,
            r.User,
            r.Program,
            r.ProgramVersion,
            r.Action,
            DockText(r),
            r.DockName,
            VersionText(r.Before),
            QString::fromLatin1(r.Before.Date),
            VersionText(r.After),
            QString::fromLatin1(r.After.Date),
            r.FilePath,
            file ? ops::DockSession::FileVersionText(r.FileVersion) : QString(),
            QString::fromLatin1(r.FileDate),
            r.FileSha256,
            r.Stages.join(QLatin1Char(',')),
            r.Outcome,
            QString::number(r.ExitCode),
            r.Text,
            r.Detail,
            YesNo(r.Confirmed),
            YesNo(r.ResetAcknowledged),
            QString::number(r.EraseErrors),
            QString::number(r.WriteErrors),
            QString::number(r.Attempt),
        };
        QStringList line;
        // Fields are treated one at a time before the line is joined, since the stages field holds
        // commas of its own.
        for (const QString& field : fields)
            line << CsvField(field);
        text += line.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    return text.toUtf8();
}

QByteArray Table(const QList<ops::HistoryRecord>& records)
{
    // The headings are the first row, so they take part in the widths and rows.first() exists even
    // without records.
    QList<QStringList> rows{{QStringLiteral("STARTED (UTC)"), QStringLiteral("DOCK"), QStringLiteral("ACTION"),
                             QStringLiteral("OUTCOME"), QStringLiteral("BEFORE"), QStringLiteral("AFTER"),
                             QStringLiteral("FILE"), QStringLiteral("MESSAGE")}};
    for (const ops::HistoryRecord& r : records) {
        QString dock = DockText(r);
        if (!r.DockName.isEmpty())
            dock += QStringLiteral(" (") + r.DockName + QLatin1Char(')');
        QString file;
        if (!r.FilePath.isEmpty())
            file = QFileInfo(r.FilePath).fileName();
        if (!r.FileSha256.isEmpty())
            file += QLatin1Char(' ') + ops::DockSession::FileVersionText(r.FileVersion);
        QStringList row{r.Started.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                        dock,
                        r.Action,
                        r.Outcome,
                        VersionText(r.Before),
                        VersionText(r.After),
                        file,
                        r.Text};
        // Stored text can hold line breaks or other control characters that would spoil the
        // layout. Escaping changes a cell's length, so it has to happen before the widths are
        // measured.
        for (QString& cell : row)
            cell = EscapeControls(cell);
        rows << row;
    }
    QList<qsizetype> widths(rows.first().size(), 0);
    for (const QStringList& row : rows)
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    QString text;
    for (const QStringList& row : rows) {
        QString line;
        // Every column but the last is padded to its widest cell plus two: if the longest dock
        // text has 9 characters, the column takes 11 and a 6-character dock gets 5 spaces. The
        // message is not padded, so one long message does not widen the other lines.
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        // An empty message would otherwise leave the padding of the column before it at the line's
        // end.
        text += line.trimmed() + QLatin1Char('\n');
    }
    return text.toUtf8();
}

}  // namespace

// --- the run's records ----------------------------------------------------------------

RunHistory::RunHistory(QString path)
    : FPath(std::move(path))
{ }

bool RunHistory::Prepare(const Writer& err)
{
    // Set before the file is tried, because Warn writes through it.
    FErr = err;
    ops::UploadHistory store;
    if (!store.Open(FPath)) {
        // This one warning speaks for the whole run: FUsable stays false, so Record returns at
        // once for every dock.
        FWarned = true;
        Warn(store.ErrorText() + QStringLiteral("; this run is not recorded"), store.Advice());
        return false;
    }
    FUsable = true;
    return true;
}

void RunHistory::Warn(const QString& why, const QString& advice)
{
    // Without a writer the warning is dropped. The three texts go into one arg() call, which fills
    // all places in one pass, so a "%2" inside a path stays as it is.
    if (FErr)
        FErr(QStringLiteral("kv5flash: warning: upload history %1: %2; %3\n").arg(FPath, why, advice).toUtf8());
}

QString RunHistory::Record(const DockTarget& target, const JobOptions& options, const ops::OperationResult& result,
                           const QDateTime& started, int attempt, const QString& filePath)
{
    // Also the answer when Prepare has not been called or has failed.
    if (!FUsable)
        return NotWritten;
    ops::HistoryRecord record =
        ops::HistoryRecord::Begin(QStringLiteral("kv5flash"), QStringLiteral(KV5_VERSION), ActionName(options));
    // An invalid start time leaves the record with the one it got from Begin.
    if (started.isValid())
        record.Started = started.toUTC();
    record.Take(result);
    record.Link = target.kind == DockTarget::Kind::Usb ? QStringLiteral("usb") : QStringLiteral("tcp");
    record.Address = target.address;
    record.DockName = target.name;
    record.Attempt = attempt;
    // Loaded firmware takes precedence and filePath is then ignored. A path alone is stored as
    // absolute, so it still names the same file when the history is listed from another directory.
    if (options.firmware)
        record.TakeFile(*options.firmware);
    else if (!filePath.isEmpty())
        record.FilePath = QFileInfo(filePath).absoluteFilePath();

    // A connection of this thread's own, for this one record; one record at
    // a time, so that a thousand docks ending together do not each hold the
    // database's files open at once.
    static std::mutex OneAtATime;
    // Docks end on threads of their own, so this is reached from several at once. The store is
    // declared after the guard and so destroyed before it: opening, adding and closing all happen
    // under the lock.
    const std::lock_guard<std::mutex> guard(OneAtATime);
    ops::UploadHistory store;
    if (store.Open(FPath) && store.Add(record))
        return Written;
    // exchange() returns the old value, so only the first failure of the run warns: if 20 records
    // fail, one message names the first dock and the other 19 are told only by the returned word.
    // Later records still try the file again.
    if (!FWarned.exchange(true))
        Warn(store.ErrorText()
                 + QStringLiteral("; the record of %1 was not written").arg(EscapeControls(target.Text())),
             store.Advice());
    return NotWritten;
}

QString RecordJob(RunHistory* history, const DockTarget& target, const JobOptions& options,
                  const ops::OperationResult& result, const QDateTime& started, int attempt, const QString& filePath)
{
    // Without a history the caller gets the same word as for a failed write, and needs no check of
    // its own.
    return history ? history->Record(target, options, result, started, attempt, filePath) : NotWritten;
}

// --- kv5flash history -------------------------------------------------------------------

std::optional<QDateTime> ParseSince(const QString& given)
{
    QString text = given.trimmed();
    // Ten characters can only be a plain date, which means the start of that day in UTC, not in
    // local time.
    if (text.size() == 10) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (!date.isValid())
            return std::nullopt;
        return QDateTime(date, QTime(0, 0), QTimeZone::utc());
    }
    // Index 10 is the place just after the date. A space there is accepted for typing on a command
    // line, but the ISO parser is given a T.
    if (text.size() > 10 && text.at(10) == QLatin1Char(' '))
        text[10] = QLatin1Char('T');
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    // Date, separator and HH:mm make 10 + 1 + 5 = 16 characters; anything shorter lacks the
    // minutes and is refused.
    if (!time.isValid() || text.size() < 16)
        return std::nullopt;
    // A time without a zone is parsed as local, but its digits are meant as UTC, as the listings
    // print them. They are relabelled, not converted: 08:30 stays 08:30 UTC, while 08:30+02:00
    // becomes 06:30 UTC below.
    if (time.timeSpec() == Qt::LocalTime)
        time = QDateTime(time.date(), time.time(), QTimeZone::utc());
    return time.toUTC();
}

ExitCode HistoryCommand(const HistoryRequest& request, const QString& path, const Console& console)
{
    // Stays null for the other formats; the lambda tests it, and the JSON case below relies on the
    // same condition.
    std::unique_ptr<Output> json;
    if (request.format == HistoryRequest::Format::Json)
        json = MakeJsonOutput(console.out);

    // What the history file cannot give: said on standard error, and with
    // --json as the result before the closing summary.
    auto cannotRead = [&](const ops::UploadHistory& store) {
        const QString text = QStringLiteral("The upload history %1 cannot be read").arg(path);
        const QString detail = store.ErrorText() + QStringLiteral("; ") + store.Advice();
        console.err(QStringLiteral("kv5flash: %1: %2\n").arg(EscapeControls(text), detail).toUtf8());
        if (json) {
            Event e;
            e.kind = Event::Kind::Result;
            e.code = ExitCode::DockFailed;
            e.text = text;
            e.detail = detail;
            e.data = QJsonObject{{QStringLiteral("path"), path}};
            json->Post(e);
            json->Summary({}, ExitCode::DockFailed);
        }
        return ExitCode::DockFailed;
    };

    // A missing file is no history yet, and is not made by listing it.
    QList<ops::HistoryRecord> records;
    ops::UploadHistory store;
    // Only a file that exists but does not open is an error. A missing one leaves the list empty
    // and ends as "No records" with Done.
    if (!store.Open(path, false) && !store.Missing())
        return cannotRead(store);
    if (store.IsOpen()) {
        ops::HistoryFilter filter;
        // The link words and addresses have to be those that Record stores, or the filter matches
        // nothing.
        for (const DockTarget& dock : request.docks)
            filter.Docks << ops::HistoryFilter::Dock{
                dock.kind == DockTarget::Kind::Usb ? QStringLiteral("usb") : QStringLiteral("tcp"), dock.address};
        filter.Since = request.since;
        filter.FailedOnly = request.failedOnly;
        const std::optional<QList<ops::HistoryRecord>> found = store.Query(filter);
        // No value means that the query failed; an empty list is a valid answer.
        if (!found)
            return cannotRead(store);
        records = *found;
    }

    const QString count =
        records.isEmpty() ? QStringLiteral("No records") : QStringLiteral("%1 record(s)").arg(records.size());
    switch (request.format) {
    case HistoryRequest::Format::Table:
        // With no records the headings are left out and only the count line is printed.
        if (!records.isEmpty())
            console.out(Table(records));
        console.out(QStringLiteral("%1 in %2\n").arg(count, EscapeControls(path)).toUtf8());
        break;
    case HistoryRequest::Format::Csv:
        // No count line here: it would read as one more row of data.
        console.out(Csv(records));
        break;
    case HistoryRequest::Format::Json: {
        // Records go out as Info events, so that the single Result after them marks the end of the
        // list.
        for (const ops::HistoryRecord& r : records) {
            Event e;
            e.kind = Event::Kind::Info;
            e.dock = DockText(r);
            e.text = r.Text;
            e.data = RecordData(r);
            json->Post(e);
        }
        Event done;
        done.kind = Event::Kind::Result;
        done.text = count + QStringLiteral(" in ") + path;
        done.data = QJsonObject{{QStringLiteral("count"), int(records.size())}, {QStringLiteral("path"), path}};
        json->Post(done);
        json->Summary({}, ExitCode::Done);
        break;
    }
    }
    // Finding no records counts as success too.
    return ExitCode::Done;
}

}  // namespace kv5cli
