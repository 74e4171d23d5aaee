#pragma once

#include "cli/CliTypes.h"
#include "cli/Output.h"

#include <atomic>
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
};

// Set from the signal handler; every running job polls it, stops sending and
// closes its link.
std::atomic<bool>& InterruptRequested();

// One operation on one dock, in the calling thread, which must run a Qt event
// dispatcher (a QThread, or the main thread). Its messages go to `output`,
// tagged with the dock.
JobResult RunDockJob(const DockTarget& target, const JobOptions& options, Output& output);

// One thread per dock, each with its own event loop and dock component; one
// dock failing does not stop the others. Results in the order of `targets`.
QList<JobResult> RunDockJobs(const QList<DockTarget>& targets, const JobOptions& options, Output& output);

// The KV5 docks the installed USB driver reports, as device paths.
QStringList ListUsbDocks();

}  // namespace kv5cli
