#pragma once

// The process's limit on open descriptors (RLIMIT_NOFILE). Every socket,
// pipe, event loop wake-up and file a dock session holds counts against it;
// a program that runs many docks at once raises its soft limit first.

namespace platform {

struct OpenFileLimit {
    long Soft = -1;  // what the process may open now; -1: unlimited or not known
    long Hard = -1;  // how far the soft limit may be raised; -1: unlimited

    // The limit as it is.
    static OpenFileLimit Current();
    // Raises the soft limit to `wanted` descriptors, or to the hard limit
    // when that is lower; never lowers it. Returns the limit afterwards.
    static OpenFileLimit Raise(long wanted);
    // Descriptors open in this process now (from /proc/self/fd); -1 when not known.
    static long OpenNow();
};

}  // namespace platform
