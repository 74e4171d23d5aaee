#pragma once

// kv5flash --report FILE: one document for a run, written when the run ends
// and also as soon as it is interrupted: each dock with its identity, the
// firmware before and after, every attempt, the outcome, exit code, message
// and durations. JSON, or CSV (a row per dock) when FILE ends in ".csv".

#include "cli/CliTypes.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace kv5cli {

class RunReport {
public:
    // `command`: "upload", "info", "set-time", ...; `firmware`: an upload's image.
    RunReport(QString path, QString command, const std::optional<FlashImage>& firmware);

    // Whether FILE can be written, tried before any dock is contacted (a file
    // is made and taken away again beside it). Empty, or why not.
    QString Check() const;

    // Writes the report of `results` (whole: written to a file beside it and
    // renamed over it). `complete` false: written at the interruption, while
    // docks still wind down. Empty, or why the file could not be written.
    QString Write(const QList<JobResult>& results, ExitCode overall, bool complete) const;

    bool IsCsv() const;
    QByteArray Json(const QList<JobResult>& results, ExitCode overall, bool complete, const QDateTime& ended) const;
    QByteArray Csv(const QList<JobResult>& results) const;

    const QString& Path() const { return FPath; }

private:
    QString FPath;
    QString FCommand;
    std::optional<FlashImage> FFirmware;
    QDateTime FStarted;
};

}  // namespace kv5cli
