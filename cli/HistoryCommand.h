#pragma once

// kv5flash and the station's upload history: every dock job of a run adds
// one record (ops::UploadHistory), and `kv5flash history` lists them.

#include "cli/CliTypes.h"
#include "cli/Output.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <optional>

namespace ops {
struct OperationResult;
}  // namespace ops

namespace kv5cli {

struct Console;
struct JobOptions;

// The history of one run of kv5flash. Prepare() runs once, on the main
// thread, before any dock is contacted; Record() may then be called from
// every dock's thread at once (each call opens a connection of its own on
// its thread).
class RunHistory {
public:
    explicit RunHistory(QString path);

    // Opens (makes, migrates) the history file. When it cannot be used, one
    // line on err says where it is and what to do, and the run goes on
    // without records.
    bool Prepare(const Writer& err);

    // Adds the record of one dock job; "written" or "not-written" (then a
    // warning on err, once per run), as the job's result reports it.
    QString Record(const DockTarget& target, const JobOptions& options, const ops::OperationResult& result,
                   const QDateTime& started, int attempt = 1, const QString& filePath = {});

    const QString& Path() const { return FPath; }

private:
    void Warn(const QString& why, const QString& advice);

    const QString FPath;
    Writer FErr;
    std::atomic<bool> FUsable{false};
    std::atomic<bool> FWarned{false};
};

// The value of the result's "history": what `history` (null: --no-history)
// did with the job's record.
QString RecordJob(RunHistory* history, const DockTarget& target, const JobOptions& options,
                  const ops::OperationResult& result, const QDateTime& started, int attempt = 1,
                  const QString& filePath = {});

// What `kv5flash history` lists, and how.
struct HistoryRequest {
    enum class Format { Table, Csv, Json };
    Format format = Format::Table;
    QList<DockTarget> docks;  // records of any of these docks; none: every dock
    QDateTime since;          // invalid: from the first record on
    bool failedOnly = false;
};

// --since: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS]" (or a space for the T), UTC
// unless a zone is given ("Z", "+02:00"). nullopt for anything else.
std::optional<QDateTime> ParseSince(const QString& text);

// Lists the history at path, oldest record first. Exit codes: 0 listed (no
// history yet lists nothing), 1 the history file cannot be read.
ExitCode HistoryCommand(const HistoryRequest& request, const QString& path, const Console& console);

}  // namespace kv5cli
