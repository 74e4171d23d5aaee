#include "platform/Pacing.h"

#include <atomic>
#include <cmath>

namespace platform {

namespace {
std::atomic<double> gScale{1.0};
}

double PacingScale()
{
    return gScale.load(std::memory_order_relaxed);
}

void SetPacingScale(double scale)
{
    gScale.store(scale > 0.0 ? scale : 1.0, std::memory_order_relaxed);
}

int Paced(int ms)
{
    if (ms <= 0)
        return 0;
    // The small allowance keeps an exact product such as 0.07 * 100 from
    // rounding up on its last binary digit.
    const double scaled = std::ceil(ms * PacingScale() - 1e-9);
    return scaled < 1.0 ? 1 : static_cast<int>(scaled);
}

}  // namespace platform
