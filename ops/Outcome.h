#pragma once

#include <QString>

namespace ops {

// How a dock operation ended.
enum class Outcome {
    Done,          // the operation did what was asked
    Failed,        // the dock refused a command, or the operation failed
    Unreachable,   // the link did not open
    BadFile,       // the firmware file is not a KV5 image; nothing was sent
    NotConfirmed,  // after an upload the dock did not report the file's firmware
    Interrupted,   // stopped on request
};

// "done", "failed", "unreachable", "bad-file", "not-confirmed", "interrupted".
QString OutcomeName(Outcome O);

}  // namespace ops
