#pragma once

// A dock component connected over loopback TCP to a simulated dock of its own.

#include "dock/TVeltronaKV5Dock.h"
#include "platform/RecordingMessageSink.h"
#include "sim/DockSimulator.h"

#include "platform/Wait.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QString>

// Keeps the event loop running for about ms, so that whatever is on its way
// arrives (or, as a test may want to show, does not).
inline void SettleFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        platform::WaitForEvents(10);
}

// Each rig listens on its own loopback address, so the fixed ports never collide.
inline QHostAddress NextLoopbackAddress(int block)
{
    static int next = 0;
    ++next;
    return QHostAddress(QStringLiteral("127.0.%1.%2").arg(block).arg(next));
}

struct LinkRig {
    explicit LinkRig(int addressBlock = 1)
        : Address(NextLoopbackAddress(addressBlock))
    {
        Started = Sim.start(Address);
        Dock.EthernetAddress = Address.toString();
        Dock.SetTimerInterval(3000);
    }

    bool Enable()
    {
        Dock.EnableDock(true);
        return Dock.IsEnabled();
    }

    platform::RecordingMessageSink Messages;
    QHostAddress Address;
    sim::DockSimulator Sim;
    bool Started = false;
    // Declared last: destroyed first, so it closes its link while the dock is still there.
    TVeltronaKV5Dock Dock;
};
