// An hour of the notifier's life on the virtual clock, in a few seconds: it keeps working, shows every
// push once, and ends with the descriptors, threads and memory it had once its lists were full. The long
// version with far more pushes is bench/reliability (soak_bench).
#include <gtest/gtest.h>

#include <cstdio>

#include "soak.h"

namespace {

TEST(Soak, AnHourOnTheVirtualClockKeepsWorkingWithoutLeaks) {
    reltest::SoakOptions o;
    o.periods = 12;
    o.warmupPushes = 1100;
    o.pushesPerPeriod = 100;
    const reltest::SoakFigures f = reltest::RunSoak(o);
    std::printf("figure: soak %.0f virtual minutes in %.1f s: %llu pushes, %llu shown, %llu clicks, %d drops, "
                "%d reconnects, %d logouts, %d registrations; RSS %ld -> %ld KiB, fds %d -> %d, threads %d -> %d; longest probe wait %.0f ms\n",
                f.virtualMinutes, f.realSeconds, static_cast<unsigned long long>(f.pushes),
                static_cast<unsigned long long>(f.shown), static_cast<unsigned long long>(f.clicks), f.drops,
                f.reconnects, f.logouts, f.registrations, f.warm.rssKb, f.end.rssKb, f.warm.fds, f.end.fds,
                f.warm.threads, f.end.threads, f.longestProbeWaitMs);
    ASSERT_TRUE(f.failure.empty()) << f.failure;
    EXPECT_TRUE(f.working);
    EXPECT_GE(f.virtualMinutes, 60.0);
    EXPECT_EQ(f.shownTwice, 0u);
    EXPECT_EQ(f.neverShown, 0u);
    EXPECT_EQ(f.shown, f.pushes);
    EXPECT_EQ(f.opened, f.clicks) << "every click and menu command opened its link";
    EXPECT_EQ(f.drops, 4);
    EXPECT_EQ(f.reconnects, 4) << "one new connection for each lost one, none else";
    EXPECT_EQ(f.logouts, 3);
    EXPECT_EQ(f.registrations, 4) << "the first, and one after each logout";
    EXPECT_EQ(f.recent, 11u);
    EXPECT_LE(f.pending, 1024u);
    EXPECT_EQ(f.end.fds, f.warm.fds) << "descriptors leaked";
    EXPECT_EQ(f.end.threads, f.warm.threads) << "threads leaked";
    EXPECT_LT(f.end.rssKb - f.warm.rssKb, 1024) << "memory grew after the lists were full";
    EXPECT_LT(f.longestProbeWaitMs, 3000.0);
}

} // namespace
