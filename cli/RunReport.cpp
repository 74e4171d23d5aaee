/*
 * Turns a run's list of dock results into one JSON or CSV document and puts it on disk. The report
 * takes its start time when it is constructed. Check() tries the target without leaving a report,
 * and Write() picks the format by file name, builds the whole text in memory and replaces the
 * target in one step. Both formats draw on the same small helpers, so a dock's outcome, times and
 * duration agree between them. Nothing is kept between writes, so a later Write() simply replaces
 * an earlier report.
 */
#include "cli/RunReport.h"

#include "cli/Output.h"
#include "ops/DockSession.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace kv5cli {

namespace {

// An invalid time becomes an empty string; valid ones are converted to UTC, so reports from
// different time zones compare directly.
QString TimeText(const QDateTime& t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// Milliseconds divided by 1000.0 to keep the fraction: 1500 ms gives 1.5. If either end is missing
// the result is 0, not an error.
double Seconds(const QDateTime& from, const QDateTime& to)
{
    return from.isValid() && to.isValid() ? from.msecsTo(to) / 1000.0 : 0.0;
}

// Unknown firmware becomes JSON null, so a reader can tell "not read" from a real version number.
QJsonValue Firmware(const ops::DockFirmware& f)
{
    if (!f.Known)
        return QJsonValue();
    return QJsonObject{{QStringLiteral("version"), f.Version},
                       {QStringLiteral("versionText"), ops::DockSession::FileVersionText(f.Version)},
                       {QStringLiteral("date"), QString::fromLatin1(ops::DockFirmware::TrimmedDate(f.Date))}};
}

// What happened to the dock, in one word: "updated" and "current" for an
// upload that ended done, else the exit code's name.
QString Outcome(const JobResult& r, const QString& command)
{
    if (r.code != ExitCode::Done)
        return ExitCodeName(r.code);
    // Only an upload that ended Done reaches this choice; the same code for "info" falls through
    // to the plain exit code name.
    if (command == QLatin1String("upload"))
        return r.current ? QStringLiteral("current") : QStringLiteral("updated");
    return ExitCodeName(r.code);
}

// A dock without attempts yields an invalid time, which TimeText() turns into empty text and
// Seconds() into 0.
QDateTime FirstStart(const JobResult& r)
{
    return r.attempts.isEmpty() ? QDateTime() : r.attempts.first().started;
}

// Paired with FirstStart(), this makes a dock's duration span its retries and the pauses between
// them: attempts running from 0 to 2 s and from 5 to 6 s give 6 s, not 3.
QDateTime LastEnd(const JobResult& r)
{
    return r.attempts.isEmpty() ? QDateTime() : r.attempts.last().ended;
}

}  // namespace

RunReport::RunReport(QString path, QString command, const std::optional<FlashImage>& firmware)
    : FPath(std::move(path))
    , FCommand(std::move(command))
    , FFirmware(firmware)
    , FStarted(QDateTime::currentDateTimeUtc())
{ }

bool RunReport::IsCsv() const
{
    // Only the ending counts, in any case: "run.CSV" is CSV, while "run.csv.txt" is JSON.
    return FPath.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive);
}

QString RunReport::Check() const
{
    if (QFileInfo(FPath).isDir())
        return QStringLiteral("%1 is a folder").arg(FPath);
    QSaveFile file(FPath);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // Opening made only a temporary file; cancelling keeps an existing report at the path
    // untouched.
    file.cancelWriting();
    return {};
}

QString RunReport::Write(const QList<JobResult>& results, ExitCode overall, bool complete) const
{
    QSaveFile file(FPath);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // The CSV form has no place for the overall code or the complete flag, so only JSON shows that
    // a run was interrupted.
    const QByteArray bytes = IsCsv() ? Csv(results) : Json(results, overall, complete, QDateTime::currentDateTimeUtc());
    // commit() runs only after a full write. On a short write the temporary file is dropped and
    // the earlier report, if there is one, stays as it was.
    if (file.write(bytes) != bytes.size() || !file.commit())
        return file.errorString();
    return {};
}

// The end time comes in as a parameter, so the same arguments give the same text.
QByteArray RunReport::Json(const QList<JobResult>& results, ExitCode overall, bool complete,
                           const QDateTime& ended) const
{
    QJsonArray docks;
    int done = 0;
    int current = 0;
    for (const JobResult& r : results) {
        QJsonArray attempts;
        for (const AttemptResult& a : r.attempts)
            attempts.append(QJsonObject{{QStringLiteral("attempt"), a.attempt},
                                        {QStringLiteral("result"), ExitCodeName(a.code)},
                                        {QStringLiteral("exit"), static_cast<int>(a.code)},
                                        {QStringLiteral("text"), a.text},
                                        {QStringLiteral("detail"), a.detail},
                                        {QStringLiteral("stages"), QJsonArray::fromStringList(a.stages)},
                                        {QStringLiteral("started"), TimeText(a.started)},
                                        {QStringLiteral("ended"), TimeText(a.ended)},
                                        {QStringLiteral("seconds"), Seconds(a.started, a.ended)}});
        done += r.code == ExitCode::Done ? 1 : 0;
        // Counted by the flag alone, beside "done" and not instead of it: four docks done, one of
        // them already current, and one failed give done 4, current 1, notDone 1.
        current += r.current ? 1 : 0;
        docks.append(QJsonObject{
            {QStringLiteral("dock"), r.dock},
            {QStringLiteral("link"),
             r.target.kind == DockTarget::Kind::Usb ? QStringLiteral("usb") : QStringLiteral("tcp")},
            {QStringLiteral("address"), r.target.address},
            {QStringLiteral("name"), r.target.name},
            {QStringLiteral("outcome"), Outcome(r, FCommand)},
            {QStringLiteral("result"), ExitCodeName(r.code)},
            {QStringLiteral("exit"), static_cast<int>(r.code)},
            {QStringLiteral("text"), r.text},
            {QStringLiteral("detail"), r.detail},
            {QStringLiteral("before"), Firmware(r.before)},
            {QStringLiteral("after"), Firmware(r.after)},
            {QStringLiteral("confirmed"), r.confirmed},
            {QStringLiteral("started"), TimeText(FirstStart(r))},
            {QStringLiteral("ended"), TimeText(LastEnd(r))},
            {QStringLiteral("seconds"), Seconds(FirstStart(r), LastEnd(r))},
            {QStringLiteral("attempts"), attempts},
        });
    }
    // QJsonObject sorts its keys, so the output is alphabetical whatever the order here.
    QJsonObject report{
        {QStringLiteral("format"), QStringLiteral("kv5flash-report")},
        {QStringLiteral("version"), 1},
        {QStringLiteral("program"), QStringLiteral("kv5flash")},
        {QStringLiteral("programVersion"), QStringLiteral(KV5_VERSION)},
        {QStringLiteral("command"), FCommand},
        {QStringLiteral("started"), TimeText(FStarted)},
        {QStringLiteral("ended"), TimeText(ended)},
        {QStringLiteral("seconds"), Seconds(FStarted, ended)},
        {QStringLiteral("complete"), complete},
        {QStringLiteral("result"), ExitCodeName(overall)},
        {QStringLiteral("exit"), static_cast<int>(overall)},
        {QStringLiteral("counts"),
         QJsonObject{{QStringLiteral("docks"), int(results.size())},
                     {QStringLiteral("done"), done},
                     {QStringLiteral("current"), current},
                     {QStringLiteral("notDone"), int(results.size()) - done}}},
        {QStringLiteral("docks"), docks},
    };
    // Without an image the "file" key is left out altogether, not written as null.
    if (FFirmware)
        report.insert(
            QStringLiteral("file"),
            QJsonObject{{QStringLiteral("path"), QFileInfo(FFirmware->Path()).absoluteFilePath()},
                        {QStringLiteral("version"), FFirmware->Version()},
                        {QStringLiteral("versionText"), ops::DockSession::FileVersionText(FFirmware->Version())},
                        {QStringLiteral("date"), QString::fromLatin1(FFirmware->DateText())},
                        {QStringLiteral("sha256"), FFirmware->Sha256Hex()},
                        {QStringLiteral("bytes"), double(FFirmware->Bytes().size())}});
    return QJsonDocument(report).toJson(QJsonDocument::Indented);
}

QByteArray RunReport::Csv(const QList<JobResult>& results) const
{
    // The header's 18 names must stay in step with the row built below, which is matched to them
    // by position alone.
    QString text = QStringLiteral("dock,link,address,name,outcome,result,exit,before_version,before_date,"
                                  "after_version,after_date,confirmed,attempts,started,ended,seconds,message,"
                                  "detail\n");
    // Unknown firmware leaves its cells empty, where JSON has null, so the columns stay aligned.
    auto version = [](const ops::DockFirmware& f) {
        return f.Known ? ops::DockSession::FileVersionText(f.Version) : QString();
    };
    auto date = [](const ops::DockFirmware& f) {
        return f.Known ? QString::fromLatin1(ops::DockFirmware::TrimmedDate(f.Date)) : QString();
    };
    for (const JobResult& r : results) {
        const QStringList row{
            r.dock,
            r.target.kind == DockTarget::Kind::Usb ? QStringLiteral("usb") : QStringLiteral("tcp"),
            r.target.address,
            r.target.name,
            Outcome(r, FCommand),
            ExitCodeName(r.code),
            QString::number(static_cast<int>(r.code)),
            version(r.before),
            date(r.before),
            version(r.after),
            date(r.after),
            r.confirmed ? QStringLiteral("true") : QStringLiteral("false"),
            QString::number(r.attempts.size()),
            TimeText(FirstStart(r)),
            TimeText(LastEnd(r)),
            QString::number(Seconds(FirstStart(r), LastEnd(r)), 'f', 3),
            r.text,
            r.detail,
        };
        QStringList fields;
        // Every cell goes through CsvField(), so a comma or line break in a dock's message can't
        // add a column or split the row.
        for (const QString& field : row)
            fields << CsvField(field);
        text += fields.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    return text.toUtf8();
}

}  // namespace kv5cli
