#pragma once

// The command line's vocabulary: exit codes, dock targets, the
// events a dock job reports and the results it ends with.

#include "dock/FlashImage.h"
#include "ops/DockFirmware.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kv5cli {

// What kv5flash ends with. With several docks: 0 when every dock is done,
// otherwise the code of the first dock (in command-line order) that is not;
// 130 as soon as the run was interrupted.
enum class ExitCode : int {
    Done = 0,
    DockFailed = 1,     // the dock refused a command or the operation failed
    Usage = 2,          // bad command line
    Unreachable = 3,    // the dock could not be reached (link did not open)
    BadFile = 4,        // the firmware file is missing, of the wrong size or not a KV5 file
    NotConfirmed = 5,   // after the upload the dock did not report the file's version and date
    Interrupted = 130,  // Ctrl-C (SIGINT) or SIGTERM
};

// "done", "dock-failed", "usage", "unreachable", "bad-file", "not-confirmed", "interrupted".
QString ExitCodeName(ExitCode code);
// The table printed by --help and put in the README.
QString ExitCodeTable();
ExitCode OverallExitCode(const QList<ExitCode>& codes);

// A dock named on the command line: "tcp:ADDRESS" or "usb" / "usb:PATH".
struct DockTarget {
    enum class Kind { Tcp, Usb };
    Kind kind = Kind::Tcp;
    QString address;  // host or IP address for TCP; device path (may be empty) for USB
    QString name{};   // the name the dock answered discovery with (--all); not part of Text()

    QString Text() const;
    static std::optional<DockTarget> Parse(const QString& text, QString* error);
};

// 131072 -> "131,072".
QString Grouped(qint64 value);

// What a dock job reports while it runs.
struct Event {
    // Attempt: an attempt that failed for a passing reason and is tried again.
    enum class Kind { Connected, Stage, Progress, Message, Result, Info, Attempt };
    Kind kind = Kind::Message;
    QString dock;
    QString stage;                   // Stage, Progress: "kernel", "erase", "write", "reset", "confirm", ...
    QString text;                    // Stage: caption; Message, Result, Info: the text
    QString detail;                  // Message, Result: what was found, what to do next
    qint64 bytes = 0;                // Progress
    qint64 total = 0;                // Progress
    double rate = 0;                 // Progress: bytes per second
    double remaining = -1;           // Progress: seconds, -1 when not known yet
    ExitCode code = ExitCode::Done;  // Result, Attempt
    QJsonObject data;                // Result, Info: values (versions, dates, digests)
    int attempt = 0;                 // Attempt: the attempt that failed
    double retryIn = -1;             // Attempt: seconds until the next attempt
};

// One attempt of a dock job.
struct AttemptResult {
    int attempt = 1;
    ExitCode code = ExitCode::Done;
    QString text{};
    QString detail{};
    QStringList stages{};
    QDateTime started{};
    QDateTime ended{};
};

struct JobResult {
    QString dock;
    ExitCode code = ExitCode::Done;
    QString text;
    QString detail;
    QJsonObject data;
    DockTarget target{};
    bool passing = false;  // failed for a passing reason: another attempt may succeed
    bool current = false;  // upload --skip-current: the dock already ran the file's firmware
    ops::DockFirmware before{};
    ops::DockFirmware after{};
    bool confirmed = false;
    bool started = false;             // false: the run was interrupted before this dock's turn
    QList<AttemptResult> attempts{};  // every attempt, in order; the last one is this result
};

}  // namespace kv5cli
