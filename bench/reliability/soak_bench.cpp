// The soak of tests/system/reliability at full length: many pushes in every five-minute period, for as many
// periods as asked (12 = one hour), on the virtual clock. Prints the figures; exits 1 when the run failed
// or leaked descriptors or threads.
//   soak_bench [periods, default 12] [pushes a period, default 2000]
#include <cstdio>
#include <cstdlib>

#include "soak.h"

int main(int argc, char** argv) {
    reltest::SoakOptions o;
    o.periods = argc > 1 ? std::atoi(argv[1]) : 12;
    o.pushesPerPeriod = argc > 2 ? std::atoi(argv[2]) : 2000;
    o.warmupPushes = 2000;
    const reltest::SoakFigures f = reltest::RunSoak(o);
    std::printf("soak: %.0f virtual minutes (%d checks) in %.1f s of real time\n", f.virtualMinutes, f.checks,
                f.realSeconds);
    std::printf("soak: %llu pushes, %llu shown, %llu shown twice, %llu never shown\n",
                static_cast<unsigned long long>(f.pushes), static_cast<unsigned long long>(f.shown),
                static_cast<unsigned long long>(f.shownTwice), static_cast<unsigned long long>(f.neverShown));
    std::printf("soak: %llu clicks and menu commands, %llu links opened\n", static_cast<unsigned long long>(f.clicks),
                static_cast<unsigned long long>(f.opened));
    std::printf("soak: %d connections lost, %d made anew; %d logouts, %d registrations\n", f.drops, f.reconnects,
                f.logouts, f.registrations);
    std::printf("soak: lists at the end: %zu recent, %zu pending\n", f.recent, f.pending);
    std::printf("soak: RSS %ld KiB with full lists, %ld KiB at the end (%+ld KiB)\n", f.warm.rssKb, f.end.rssKb,
                f.end.rssKb - f.warm.rssKb);
    std::printf("soak: fds %d -> %d, threads %d -> %d\n", f.warm.fds, f.end.fds, f.warm.threads, f.end.threads);
    std::printf("soak: longest wait of a message posted to the main window %.0f ms\n", f.longestProbeWaitMs);
    if (!f.failure.empty()) std::printf("soak: FAILED: %s\n", f.failure.c_str());
    const bool ok = f.failure.empty() && f.working && f.shownTwice == 0 && f.neverShown == 0 &&
                    f.end.fds == f.warm.fds && f.end.threads == f.warm.threads;
    return ok ? 0 : 1;
}
