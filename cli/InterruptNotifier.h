#pragma once

#include <QSocketNotifier>
#include <QTimer>

#include <functional>
#include <memory>

namespace kv5cli {

// Ctrl-C reaches every waiting thread of a run as an event, with no thread
// polling for it. The signal handler sets the flag and writes one byte into
// a pipe, all a handler may do (RequestInterrupt); the pipe is never read
// until the next run (ResetInterrupt), so it stays readable and the notifier
// of every thread that waits on it fires once.
class InterruptNotifier {
public:
    // Watches from the calling thread, which must run a Qt event dispatcher:
    // `check` runs once in that thread's event loop when an interruption is
    // requested (at once when one already is).
    explicit InterruptNotifier(std::function<void()> check);
    ~InterruptNotifier();
    InterruptNotifier(const InterruptNotifier&) = delete;
    InterruptNotifier& operator=(const InterruptNotifier&) = delete;

private:
    std::function<void()> FCheck;
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::unique_ptr<QTimer> FPoll;
    static constexpr int FallbackPollMs = 50;
};

// True once an interruption was requested in this run.
bool InterruptRequested();
// Asks every running job to stop sending and close its link. Safe in a signal
// handler; the pipe it writes into must exist before (PrepareInterrupt).
void RequestInterrupt();
// Makes the pipe: call before the signal handler is installed.
void PrepareInterrupt();
// A new run: no interruption requested.
void ResetInterrupt();

}  // namespace kv5cli
