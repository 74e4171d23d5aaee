/*
 * Reads the descriptor limit and raises its soft part through getrlimit and setrlimit, and counts
 * open descriptors by listing /proc/self/fd; a failed read gives -1.
 */
#include "platform/OpenFileLimit.h"

#include <algorithm>

#include <dirent.h>
#include <sys/resource.h>

namespace platform {

namespace {

long Value(rlim_t v)
{
    return v == RLIM_INFINITY ? -1 : static_cast<long>(v);
}

}  // namespace

OpenFileLimit OpenFileLimit::Current()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return {};
    return {Value(limit.rlim_cur), Value(limit.rlim_max)};
}

OpenFileLimit OpenFileLimit::Raise(long wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return {};
    // The test for wanted > 0 precedes the cast, which would turn a negative value into a huge
    // unsigned one.
    if (limit.rlim_cur != RLIM_INFINITY && wanted > 0 && static_cast<rlim_t>(wanted) > limit.rlim_cur) {
        rlimit raised = limit;
        // With soft 1024 and hard 4096, a wanted 10000 gives 4096.
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(wanted)
                                                          : std::min(static_cast<rlim_t>(wanted), limit.rlim_max);
        // If the call is refused, limit keeps the old values, so the result reports what is still
        // in force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return {Value(limit.rlim_cur), Value(limit.rlim_max)};
}

long OpenFileLimit::OpenNow()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

}  // namespace platform
