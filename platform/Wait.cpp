#include "platform/Wait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace platform {

namespace {

// Rounds of the event loop one ProcessMessages() runs at most, so that a
// source that never runs dry cannot keep the caller from its own work.
constexpr int MaxRounds = 64;

// Runs the event loop until nothing is pending; true when anything ran.
bool DrainEvents(QAbstractEventDispatcher* dispatcher)
{
    bool ran = false;
    for (int round = 0; round < MaxRounds && dispatcher->processEvents(QEventLoop::AllEvents); ++round)
        ran = true;
    return ran;
}

// Blocks until the next event (at most ms; a negative ms: no bound) and
// processes it.
void BlockForEvents(QAbstractEventDispatcher* dispatcher, int ms)
{
    if (dispatcher == nullptr) {
        Sleep(ms < 0 ? 100 : ms);
        return;
    }
    if (ms < 0) {
        dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    } else {
        // The guard timer bounds the blocking wait; any other event ends it sooner.
        QTimer guard;
        guard.setSingleShot(true);
        guard.setTimerType(Qt::PreciseTimer);
        guard.start(ms);
        dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    // An event posted to this thread ends the blocking round but is handed
    // out only at the next one: it is handed out now, so that the caller sees
    // what it did. Else a caller whose condition it met would wait a whole
    // slice more (a USB dock's reply, posted by the polling thread, came a
    // slice late to every command).
    QCoreApplication::sendPostedEvents();
}

}  // namespace

void UsePlainEventLoops()
{
    qputenv("QT_NO_GLIB", "1");
}

void ProcessMessages()
{
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        DrainEvents(dispatcher);
}

void Sleep(int ms)
{
    if (ms > 0)
        QThread::msleep(static_cast<unsigned long>(ms));
    else
        QThread::yieldCurrentThread();
}

void WaitForEvents(int ms)
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    // When something ran, the caller's condition may have changed: let it look
    // before waiting for more.
    if (dispatcher != nullptr && (DrainEvents(dispatcher) || ms == 0))
        return;
    BlockForEvents(dispatcher, ms);
}

bool WaitUntil(int TimeoutMs, int SliceMs, const std::function<bool()>& Done)
{
    QDeadlineTimer deadline(TimeoutMs, Qt::PreciseTimer);
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    while (!Done()) {
        if (deadline.hasExpired())
            return false;
        if (dispatcher != nullptr && DrainEvents(dispatcher))
            continue;
        // The dispatcher does not count a zero timer's timeout as an event,
        // though what it ran may have met the condition: look again before
        // blocking, or the wait would sleep a whole slice with it met.
        if (Done())
            break;
        // No slice: until the deadline, or until an event without one.
        qint64 wait = SliceMs;
        if (!deadline.isForever())
            wait = SliceMs < 0 ? deadline.remainingTime() : std::min<qint64>(SliceMs, deadline.remainingTime());
        if (wait != 0)
            BlockForEvents(dispatcher, static_cast<int>(wait));
    }
    return true;
}

}  // namespace platform
