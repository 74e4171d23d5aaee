/*
 * Turns dock counts, the descriptors already open and the open-file limit into how many docks may
 * run side by side. Plan() measures and raises the limit, then hands the resulting soft limit to
 * Fit(), which decides without touching the process. Both compute the need as open descriptors
 * plus Reserve plus the per-dock cost times the docks at once, so the two formulas must change
 * together.
 */
#include "cli/DescriptorBudget.h"

#include "platform/OpenFileLimit.h"

#include <algorithm>

namespace kv5cli {

namespace {

// A single USB dock puts the whole run at the USB cost, so a mixed run is budgeted as if all its
// docks were USB.
long PerDock(int usbDocks)
{
    return usbDocks > 0 ? DescriptorBudget::PerUsbDock : DescriptorBudget::PerTcpDock;
}

}  // namespace

DescriptorBudget DescriptorBudget::Fit(int tcpDocks, int usbDocks, int maxParallel, long openNow, long limit)
{
    DescriptorBudget budget;
    const int docks = std::max(0, tcpDocks) + std::max(0, usbDocks);
    budget.parallel = std::max(1, std::min(docks, std::max(1, maxParallel)));
    budget.limit = limit;
    if (limit < 0 || docks == 0)
        return budget;
    const long room = limit - std::max(0L, openNow) - Reserve;
    // With limit 256, 10 open and 100 TCP docks at most 64 at once, room is 222 and 55 fit: waves
    // of 55, and the note asks for 10 + 24 + 4 * 64 = 290.
    const long fits = room / PerDock(usbDocks);
    if (fits >= budget.parallel)
        return budget;
    // Also catches a negative room, when the open descriptors and the reserve alone exceed the
    // limit.
    if (fits < 1) {
        budget.tooFew = true;
        budget.parallel = 1;
        budget.note = QStringLiteral("the open-file limit (%1 descriptors) is too low to run a dock: raise it "
                                     "(ulimit -n %2) and start again")
                          .arg(limit)
                          .arg(std::max(0L, openNow) + Reserve + PerDock(usbDocks));
        return budget;
    }
    budget.waves = true;
    budget.parallel = static_cast<int>(fits);
    budget.note =
        QStringLiteral("the open-file limit (%1 descriptors) holds %2 docks at once: the %3 docks run "
                       "in waves of %2; to run them all at once raise the hard limit (ulimit -Hn, "
                       "limits.conf) to %4")
            .arg(limit)
            .arg(fits)
            .arg(docks)
            .arg(std::max(0L, openNow) + Reserve + PerDock(usbDocks) * std::min(docks, std::max(1, maxParallel)));
    return budget;
}

DescriptorBudget DescriptorBudget::Plan(int tcpDocks, int usbDocks, int maxParallel)
{
    const int docks = std::max(0, tcpDocks) + std::max(0, usbDocks);
    const long openNow = platform::OpenFileLimit::OpenNow();
    const long wanted = std::max(0L, openNow) + Reserve + PerDock(usbDocks) * std::min(docks, std::max(1, maxParallel));
    const platform::OpenFileLimit limit = platform::OpenFileLimit::Raise(wanted);
    return Fit(tcpDocks, usbDocks, maxParallel, openNow, limit.Soft);
}

}  // namespace kv5cli
