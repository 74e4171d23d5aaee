#pragma once

#include "platform/Wait.h"

#include <QElapsedTimer>

// Keeps the event loop running for about ms, so that whatever is on its way
// arrives (or, as a test may want to show, does not).
inline void SettleFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        platform::WaitForEvents(10);
}
