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
    const double scaled = std::ceil(ms * PacingScale());
    return scaled < 1.0 ? 1 : static_cast<int>(scaled);
}

}  // namespace platform
