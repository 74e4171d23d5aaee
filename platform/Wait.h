#pragma once

// Cooperative waiting on the thread that runs it: a wait is a loop that processes the
// pending events, sleeps briefly and tests its condition again.
#include <functional>

namespace platform {

// For programs without a window, before the application object: every
// thread's event loop polls its descriptors directly instead of through a
// GLib main context, which costs several times as much per wake-up (a run
// with a thousand docks wakes some forty thousand times a second).
void UsePlainEventLoops();

// Runs the pending events (socket notifications, timers, posted events) until
// none is left, including those that the handlers themselves post.
void ProcessMessages();

// Plain sleep of the calling thread.
void Sleep(int ms);

// Processes the pending events; when there were none, waits at most ms (a
// negative ms: with no bound) for the next event and processes it. Returns as
// soon as anything has run, so a loop built on it reacts to a reply without
// waiting out its sleep.
void WaitForEvents(int ms);

// Waits, processing events, until Done() holds or about TimeoutMs have
// passed (a negative TimeoutMs never ends the wait); each wait for events
// lasts at most SliceMs. A negative SliceMs sets no slice: with a negative
// TimeoutMs the wait has no clock at all, and Done() must become true by an
// event (a posted call, a socket, a timer of the thread). True when Done()
// held.
bool WaitUntil(int TimeoutMs, int SliceMs, const std::function<bool()>& Done);

}  // namespace platform
