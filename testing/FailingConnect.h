#pragma once

// Makes the next connect() of the process fail at once with error (an errno
// value), as it does for an unreachable network; later calls go through.
void FailNextConnect(int error);
