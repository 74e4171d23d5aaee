#pragma once

#include "cli/CliTypes.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace kv5cli {

// Where a run's events go. Post() and Summary() may be called from any
// thread; each implementation keeps lines whole and in order.
class Output {
public:
    virtual ~Output() = default;
    virtual void Post(const Event& event) = 0;
    // The closing lines, once every dock has finished.
    virtual void Summary(const QList<JobResult>& results, ExitCode overall) = 0;
};

// Takes bytes to write (and flush) to one stream.
using Writer = std::function<void(const QByteArray&)>;

// One JSON object per line on out: connected, stage, progress (bytes, total,
// rate, remaining), message, info, result, and a closing summary. Control
// characters in strings, DEL and C1 too, are written as JSON escapes.
std::unique_ptr<Output> MakeJsonOutput(Writer out);
// Plain lines, "<dock>: <text>"; progress every 10 %. Messages go to err.
// Texts pass through EscapeControls().
std::unique_ptr<Output> MakePlainOutput(Writer out, Writer err);
// For a terminal: one progress bar per dock at the bottom, other lines above
// it; for more than MostBars docks one live table instead, a line per dock
// (stage, percent, rate, result), as many as the terminal's height holds.
// Texts pass through EscapeControls().
constexpr int MostBars = 6;
std::unique_ptr<Output> MakeTerminalOutput(Writer out, Writer err, const QStringList& docks, int width = 80,
                                           int height = 24);

// A text from a dock, a device or the network made safe to print: control
// characters (C0, DEL, C1) become "\n", "\r", "\t" or "\xHH", so that no
// answer can move the cursor, start an escape sequence or forge a line. A
// backslash stays: device paths (\\?\usb#...) print as they are to be typed.
QString EscapeControls(const QString& text);

// One field of a CSV line (RFC 4180): quoted when it holds a comma, a quote
// or leading or trailing spaces; control characters escaped as above.
QString CsvField(const QString& text);

// A rate in bytes per second for people: "12.3 KiB/s".
QString RateText(double bytesPerSecond);

}  // namespace kv5cli
