#pragma once

// How many docks one run of kv5flash can hold at once within the process's
// open-file limit. Each running dock holds its link's sockets (TCP) or pipes
// (USB), its thread's event-loop wake-up, and for a moment at its end the
// upload history's database files. The soft limit is raised as far as the
// run needs and the hard limit allows; what still does not fit runs in waves.

#include <QString>

namespace kv5cli {

struct DescriptorBudget {
    // Descriptors one running dock may hold, with one to spare: measured
    // 3.0 a TCP dock (its two sockets, its thread's wake-up) and 7 a USB dock
    // (four pipes, two threads) with 256 docks at once. The history's
    // records are written one at a time and count in the reserve.
    static constexpr long PerTcpDock = 4;
    static constexpr long PerUsbDock = 8;
    // Kept free for the run itself: output, the recording, the history's
    // first open, what Qt and the C library open on demand.
    static constexpr long Reserve = 24;

    int parallel = 1;     // docks at once
    long limit = -1;      // the soft limit afterwards (-1: none)
    bool waves = false;   // fewer docks at once than asked for, for want of descriptors
    bool tooFew = false;  // the limit cannot hold even one dock with its reserve
    QString note;         // for the person at the terminal when waves or tooFew

    // Plans a run of tcpDocks + usbDocks docks, at most maxParallel at once,
    // raises the soft limit as far as needed (up to the hard limit).
    static DescriptorBudget Plan(int tcpDocks, int usbDocks, int maxParallel);
    // The same arithmetic for a given limit, nothing raised (for tests).
    static DescriptorBudget Fit(int tcpDocks, int usbDocks, int maxParallel, long openNow, long limit);
};

}  // namespace kv5cli
