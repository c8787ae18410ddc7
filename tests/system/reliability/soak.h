// An hour (or more) of the notifier's life compressed on the virtual clock, in this process: the
// five-minute checks, pushes through the broker, clicks on shown notifications and on the recent menu,
// connections lost and made anew, logouts and new registrations with the push service. Measures the
// process before (once the lists are full) and after.
#pragma once

#include <cstdint>
#include <string>

#include "support/fault_proxy.h"

namespace reltest {

struct SoakOptions {
    int periods = 12;            // five-minute periods: 12 are one hour
    int warmupPushes = 1200;     // before the first measure: past both lists' bounds
    int pushesPerPeriod = 40;
    int clicksPerPeriod = 5;     // on notifications the player showed
    int menuOpensPerPeriod = 3;  // recent-notification menu commands
    int dropEvery = 3;           // every n-th period loses its connection (reset, reconnect at the check)
    int logoutEvery = 4;         // every n-th period logs out and in again (registered anew at the check)
};

struct SoakFigures {
    qntest::ProcessFigures warm; // after the warm-up, lists full
    qntest::ProcessFigures end;
    std::uint64_t pushes = 0, shown = 0, shownTwice = 0, neverShown = 0;
    std::uint64_t clicks = 0, opened = 0;
    int drops = 0, reconnects = 0, logouts = 0, registrations = 0, checks = 0;
    double virtualMinutes = 0, realSeconds = 0, longestProbeWaitMs = 0;
    std::size_t recent = 0, pending = 0;
    bool working = false;  // at the end: connected, registered, the last push shown
    std::string failure;   // the first thing that went wrong; empty when nothing did
};

SoakFigures RunSoak(const SoakOptions& options);

} // namespace reltest
