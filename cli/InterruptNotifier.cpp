#include "cli/InterruptNotifier.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kv5cli {

namespace {

std::atomic<bool> Requested{false};

struct WakePipe {
    int read = -1;
    int write = -1;
    WakePipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
};

WakePipe& Pipe()
{
    static WakePipe pipe;
    return pipe;
}

}  // namespace

InterruptNotifier::InterruptNotifier(std::function<void()> check)
    : FCheck(std::move(check))
{
    const int fd = Pipe().read;
    if (fd >= 0) {
        // Readable from the request on, also when that came before this watch.
        FNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [this] {
            // Level-triggered and never drained: once is enough per thread.
            FNotifier->setEnabled(false);
            FCheck();
        });
    } else {
        // No pipe (no descriptor was left for it): the flag is looked at instead.
        FPoll = std::make_unique<QTimer>();
        QObject::connect(FPoll.get(), &QTimer::timeout, [this] {
            if (Requested.load()) {
                FPoll->stop();
                FCheck();
            }
        });
        FPoll->start(FallbackPollMs);
    }
}

InterruptNotifier::~InterruptNotifier() = default;

bool InterruptRequested()
{
    return Requested.load();
}

void RequestInterrupt()
{
    Requested.store(true);
    const int fd = Pipe().write;
    if (fd >= 0) {
        const int saved = errno;
        const char byte = 'i';
        // A full pipe is readable already.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
        errno = saved;
    }
}

void PrepareInterrupt()
{
    (void)Pipe();
}

void ResetInterrupt()
{
    Requested.store(false);
    const int fd = Pipe().read;
    char buffer[64];
    while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) { }
}

}  // namespace kv5cli
