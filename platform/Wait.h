#pragma once

// Cooperative waiting on the GUI thread: a wait is a loop that processes the
// pending events, sleeps briefly and tests its condition again.
namespace platform {

// Runs all pending events once (socket notifications, timers, posted events).
void ProcessMessages();

// Plain sleep of the calling thread.
void Sleep(int ms);

// Processes the pending events, then waits at most ms for the next event and
// processes it as well. Returns as soon as anything arrives, so a loop built on
// it reacts to a reply without waiting out its sleep.
void WaitForEvents(int ms);

}  // namespace platform
