#pragma once

#include "cli/CliTypes.h"
#include "cli/InterruptNotifier.h"
#include "cli/Output.h"

#include <functional>
#include <optional>

namespace ops {
class SessionRecorder;
}

namespace kv5cli {

enum class Command { List, Discover, Info, Upload, ClearEeprom, SetTime, TestEmail, History };

class RunHistory;

struct JobOptions {
    Command command = Command::Info;
    std::optional<FlashImage> firmware;  // upload: read and checked once, before any dock is contacted
    bool dryRun = false;
    bool confirm = true;
    int confirmTimeoutMs = 60000;
    int commandTimeOutMs = 10000;
    int emailReportWaitMs = 10000;
    RunHistory* history = nullptr;             // where each job's record goes; null: --no-history
    ops::SessionRecorder* recorder = nullptr;  // --record: each dock's link into it; null: none
    bool skipCurrent = false;                  // upload: leave docks that run the file's firmware alone
    int retries = 0;                           // further attempts after a failure for a passing reason
    int retryDelayMs = 10000;                  // the pause before each further attempt
    int maxParallel = DefaultMaxParallel;      // docks at once; the others wait their turn
    static constexpr int DefaultMaxParallel = 1024;
};

// One attempt of one operation on one dock, in the calling thread, which must
// run a Qt event dispatcher (a QThread, or the main thread). Its events go to
// `output`, tagged with the dock, all but its result: the caller posts that
// (PostResult), or an attempt event when it tries again.
JobResult RunDockJob(const DockTarget& target, const JobOptions& options, Output& output, int attempt = 1);

// The result event of a job, as the output shows it.
void PostResult(Output& output, const JobResult& result);

// Runs the operation on every dock: up to options.maxParallel docks at once,
// each on a thread of its own with its own event loop and dock component,
// the others waiting their turn; a dock that fails for a passing reason is
// tried again (options.retries) after options.retryDelayMs. One dock failing
// does not stop the others. Results in the order of `targets`.
// `interrupted`, when given, is called on the calling thread once, as soon
// as an interruption is seen, with the results as they stand (docks not done
// yet count as interrupted).
QList<JobResult> RunDockJobs(const QList<DockTarget>& targets, const JobOptions& options, Output& output,
                             const std::function<void(const QList<JobResult>&)>& interrupted = {});

// The KV5 docks the installed USB driver reports, as device paths.
QStringList ListUsbDocks();

}  // namespace kv5cli
