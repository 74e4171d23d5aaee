/*
 * Replaces connect() with one that fails once with the error stored by FailNextConnect(), and
 * otherwise forwards to the next definition found through dlsym().
 */
#include "testing/FailingConnect.h"

#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <sys/socket.h>

namespace {
std::atomic<int> gFailNext{0};
}

void FailNextConnect(int error)
{
    gFailNext.store(error);
}

// Takes the place of the C library's connect() for this test program.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length)
{
    // Read and cleared in one step, so just one of several racing calls fails.
    const int error = gFailNext.exchange(0);
    if (error != 0) {
        errno = error;
        return -1;
    }
    using Connect = int (*)(int, const struct sockaddr*, socklen_t);
    static const Connect real = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
    return real(fd, address, length);
}
