// Round trip of ExecuteCommand against the simulated dock over loopback TCP.
// Prints the median and the 90th percentile of a few thousand commands.

#include "RoundTrip.h"

#include "dock/TVeltronaKV5Dock.h"
#include "platform/StderrMessageSink.h"
#include "sim/DockSimulator.h"
#include "testing/LoopbackAddresses.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(10, atoi(argv[1])) : 3000;
    const QHostAddress address = testing::NextLoopbackAddress();

    sim::DockSimulator dock;
    // A bare acknowledgement: the measurement is the round trip alone.
    dock.setReply("TEM", sim::Reply::ack());
    if (!dock.start(address)) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(testing::ListenError(address, dock.errorString())));
        return 1;
    }
    TVeltronaKV5Dock component;
    component.EthernetAddress = address.toString();
    component.EnableDock(true);
    if (!component.IsEnabled()) {
        std::fprintf(stderr, "link to the simulated dock did not open\n");
        return 1;
    }

    const RoundTrips trips = TimeRoundTrips(component, rounds);
    const double median = trips.Median();
    const double p90 = trips.Percentile90();
    std::printf("ExecuteCommand round trip over loopback TCP, %d commands (%d failed)\n", rounds, trips.Failed);
    std::printf("  median %.1f us, 90th percentile %.1f us, target median < 1000 us: %s\n", median, p90,
                median < 1000.0 ? "met" : "NOT met");
    component.EnableDock(false);
    return trips.Failed == 0 ? 0 : 1;
}
