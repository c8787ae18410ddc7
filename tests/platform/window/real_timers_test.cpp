// Timers on the monotonic clock, as the program runs them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/test_support.h"
#include "window_test_util.h"

using namespace platform;
using namespace std::chrono_literals;
using wintest::TestWindow;
using wintest::Watchdog;

namespace {

// Checks timers against real elapsed time, using sleeps to make a timer due before the queue is
// read. A sleep may last longer than asked, so the tests check lower bounds, counts and order, not
// exact times. Ticks are delivered when the test thread calls GetMessage or PumpMessages, so a due
// timer waits while that thread sleeps. The last test moves an armed timer over to the virtual
// clock.
constexpr UINT kMsg = WM_USER + 3;
constexpr std::uintptr_t kTimer = 5;

TEST(RealTimers, GetMessageDeliversATimerNoSoonerThanItsPeriod) {
    Watchdog watchdog;
    TestWindow window;
    // Read before arming, so that the measured span covers the whole period.
    const std::uint64_t armed = GetTickCount64();
    ASSERT_EQ(SetTimer(window.hwnd(), kTimer, 40), kTimer);
    MSG msg;
    ASSERT_EQ(GetMessage(msg), 1);
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.hwnd, window.hwnd());
    EXPECT_EQ(msg.wParam, kTimer);
    EXPECT_GE(GetTickCount64() - armed, 40u);
}

TEST(RealTimers, RearmingRestartsThePeriod) {
    Watchdog watchdog;
    std::vector<std::uint64_t> ticks;
    TestWindow window([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_TIMER) ticks.push_back(GetTickCount64());
        return 0;
    });
    ASSERT_TRUE(SetTimer(window.hwnd(), kTimer, 300));
    std::this_thread::sleep_for(200ms);
    // Read before the call: the new period starts inside it, so no pause of this thread between the call and
    // the reading can shorten the measured period.
    const std::uint64_t rearmed = GetTickCount64();
    // The same window and id replace the pending timer instead of adding a second one.
    ASSERT_TRUE(SetTimer(window.hwnd(), kTimer, 300));
    // Without the restart the tick would come about 100 ms after the re-arm.
    ASSERT_TRUE(qntest::WaitUntil([&] {
        PumpMessages();
        return !ticks.empty();
    }));
    EXPECT_GE(ticks.front() - rearmed, 300u);
}

TEST(RealTimers, KillDropsATickThatIsDueButNotTaken) {
    int ticks = 0;
    TestWindow window([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_TIMER) ++ticks;
        return 0;
    });
    ASSERT_TRUE(SetTimer(window.hwnd(), kTimer, 10));
    // The timer is due several times over, but nothing takes messages, so the tick stays
    // undelivered.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(KillTimer(window.hwnd(), kTimer));
    EXPECT_TRUE(PumpMessages());
    EXPECT_EQ(ticks, 0);
    // The first kill removed the timer, so there is none left to find.
    EXPECT_FALSE(KillTimer(window.hwnd(), kTimer));
}

TEST(RealTimers, PostedMessagesGoFirstAndOverdueTimerTicksOnce) {
    std::vector<std::string> order;
    TestWindow window([&](HWND, UINT msg, WPARAM, LPARAM l) -> LRESULT {
        if (msg == WM_TIMER) order.push_back("timer");
        if (msg == kMsg) order.push_back("posted" + std::to_string(l));
        return 0;
    });
    ASSERT_TRUE(SetTimer(window.hwnd(), kTimer, 10));
    std::this_thread::sleep_for(60ms); // several periods overdue
    // Posted after the timer fell due, yet delivered before it. The roughly six missed periods
    // shrink to one tick.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessage(window.hwnd(), kMsg, 0, i));
    EXPECT_TRUE(PumpMessages());
    EXPECT_EQ(order, (std::vector<std::string>{"posted1", "posted2", "posted3", "timer"}));
}

TEST(RealTimers, PumpEndsEvenWhenAHandlerOutlastsThePeriod) {
    Watchdog watchdog;
    int ticks = 0;
    TestWindow window([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_TIMER) {
            ++ticks;
            // Longer than the 10 ms period, so the timer is due again when the handler returns. A
            // pump that kept taking it would not end; one tick per pump is expected.
            std::this_thread::sleep_for(25ms);
        }
        return 0;
    });
    ASSERT_TRUE(SetTimer(window.hwnd(), kTimer, 10));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(PumpMessages());
    EXPECT_EQ(ticks, 1);
}

TEST(RealTimers, PostFromAnotherThreadWakesAWaitOnAFarTimer) {
    Watchdog watchdog;
    TestWindow window;
    // Ten minutes away, so it must be the post that ends the wait.
    ASSERT_TRUE(SetTimer(window.hwnd(), kTimer, 600000));
    std::thread poster([&] {
        std::this_thread::sleep_for(30ms);
        PostMessage(window.hwnd(), kMsg, 0, 9);
    });
    MSG msg;
    ASSERT_EQ(GetMessage(msg), 1);
    poster.join();
    EXPECT_EQ(msg.message, kMsg);
    EXPECT_EQ(msg.lParam, 9);
}

// Runs in a child process, as installing the virtual clock cannot be undone.
TEST(RealTimers, VirtualClockKeepsTheTimeAnArmedTimerHadLeft) {
    // The child exits with 0 if three things hold. The timer has nearly 100000 ms left when the
    // clock changes to one starting near 0, so it is silent after 99000 and ticks once by 100000.
    // The lower bound of 98000 leaves room for the real time spent between arming and the change.
    EXPECT_EXIT(
        {
            std::vector<std::uint64_t> at;
            TestWindow window([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
                if (msg == WM_TIMER) at.push_back(GetTickCount64());
                return 0;
            });
            SetTimer(window.hwnd(), kTimer, 100000);
            InstallVirtualClock();
            const bool startsAtZero = GetTickCount64() < 1000;
            AdvanceVirtualClock(99000);
            const bool notYet = at.empty();
            AdvanceVirtualClock(1000);
            const bool once = at.size() == 1 && at[0] <= 100000 && at[0] > 98000;
            std::exit(startsAtZero && notYet && once ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
