#pragma once

// The command round trip both link benchmarks measure: a warm-up, then each
// ExecuteCommand("TEM") timed on its own.

#include "dock/TVeltronaKV5Dock.h"

#include <QElapsedTimer>

#include <algorithm>
#include <vector>

struct RoundTrips {
    std::vector<double> Micros;  // sorted, shortest first
    int Failed = 0;

    double Median() const { return Micros[Micros.size() / 2]; }
    double Percentile90() const { return Micros[Micros.size() * 9 / 10]; }
};

inline RoundTrips TimeRoundTrips(TVeltronaKV5Dock& dock, int rounds)
{
    for (int i = 0; i < 100; ++i)
        dock.ExecuteCommand("TEM");
    RoundTrips result;
    result.Micros.reserve(static_cast<size_t>(rounds));
    QElapsedTimer clock;
    for (int i = 0; i < rounds; ++i) {
        clock.start();
        if (!dock.ExecuteCommand("TEM"))
            ++result.Failed;
        result.Micros.push_back(static_cast<double>(clock.nsecsElapsed()) / 1000.0);
    }
    std::sort(result.Micros.begin(), result.Micros.end());
    return result;
}
