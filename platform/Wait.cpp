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
        return;
    }
    // The guard timer bounds the blocking wait; any other event ends it sooner.
    QTimer guard;
    guard.setSingleShot(true);
    guard.setTimerType(Qt::PreciseTimer);
    guard.start(ms);
    dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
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
    if (dispatcher == nullptr) {
        Sleep(ms);
        return;
    }
    // When something ran, the caller's condition may have changed: let it look
    // before waiting for more.
    if (DrainEvents(dispatcher) || ms <= 0)
        return;
    BlockForEvents(dispatcher, ms);
}

bool WaitUntil(int TimeoutMs, int SliceMs, const std::function<bool()>& Done)
{
    if (TimeoutMs < 0 && SliceMs < 0) {
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        while (!Done()) {
            if (dispatcher == nullptr || !DrainEvents(dispatcher))
                BlockForEvents(dispatcher, -1);
        }
        return true;
    }
    QDeadlineTimer deadline(TimeoutMs, Qt::PreciseTimer);
    while (!Done()) {
        if (deadline.hasExpired())
            return false;
        const qint64 left = deadline.isForever() ? SliceMs : deadline.remainingTime();
        WaitForEvents(static_cast<int>(std::min<qint64>(SliceMs, left)));
    }
    return true;
}

}  // namespace platform
