#pragma once

// Cooperative waiting on the GUI thread: a wait is a loop that processes the
// pending events, sleeps briefly and tests its condition again.
namespace platform {

// Runs the pending events (socket notifications, timers, posted events) until
// none is left, including those that the handlers themselves post.
void ProcessMessages();

// Plain sleep of the calling thread.
void Sleep(int ms);

// Processes the pending events; when there were none, waits at most ms for the
// next event and processes it. Returns as soon as anything has run, so a loop
// built on it reacts to a reply without waiting out its sleep.
void WaitForEvents(int ms);

}  // namespace platform
