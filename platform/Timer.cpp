/*
 * Runs a precise QTimer from two settings, enabled and interval; both setters go through
 * UpdateTimer, the one place that starts it.
 */
#include "platform/Timer.h"

namespace platform {

Timer::Timer(QObject* owner)
    : QObject(owner)
{
    FTimer.setTimerType(Qt::PreciseTimer);
    connect(&FTimer, &QTimer::timeout, this, [this] { emit OnTimer(this); });
}

void Timer::SetEnabled(bool value)
{
    if (value == FEnabled)
        return;
    FEnabled = value;
    UpdateTimer();
}

void Timer::SetInterval(int ms)
{
    if (ms == FInterval)
        return;
    FInterval = ms;
    // UpdateTimer leaves an active timer alone, so without this stop the old interval would keep
    // running.
    FTimer.stop();
    UpdateTimer();
}

void Timer::UpdateTimer()
{
    if (FEnabled && FInterval > 0) {
        if (!FTimer.isActive())
            FTimer.start(FInterval);
    } else {
        FTimer.stop();
    }
}

}  // namespace platform
