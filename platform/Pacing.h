#pragma once

namespace platform {

// The fixed waits that pace the dock (settling times, pauses between pieces of
// data, the connect wait) are written in real milliseconds and pass through
// Paced(). The product always runs at scale 1.0; only the test suite lowers it.
double PacingScale();
void SetPacingScale(double scale);

// ms scaled by the pacing scale, never below 0 and never 0 when ms > 0.
int Paced(int ms);

}  // namespace platform
