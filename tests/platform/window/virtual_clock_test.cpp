// Timers on the virtual clock: long cadences in exact order, re-arming, killing, and their place behind
// posted messages.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "window_test_util.h"

using namespace platform;
using wintest::TestWindow;

namespace {

// Moves a virtual clock forward and checks which timers tick, at which instant and in which order,
// so that a cadence of minutes can be checked to the millisecond. Many cases are data: a Scenario
// names the timers to arm, what their handlers do, the advances and the expected events, and one
// test plays them all through the same handler. Times are counted from a t0 read in each test or
// scenario, as the clock is not reinstalled between scenarios. Ticks and waiting posts are
// dispatched inside AdvanceVirtualClock.
constexpr std::uintptr_t kCheck = 0x1235;
constexpr std::uintptr_t kReset = 0x1236;
constexpr std::uintptr_t kA = 1;
constexpr std::uintptr_t kB = 2;
constexpr UINT kPosted = WM_USER + 1;

struct Arm {
    std::uintptr_t id;
    UINT ms;
};

// What a timer's handler does at every tick, in this order.
struct OnTick {
    // Timers repeat by themselves, so a one-shot is made by killing the timer in its own tick.
    bool killSelf = false;
    // 0 leaves the running period alone.
    UINT rearmSelfMs = 0;
    std::vector<Arm> arm;
    bool post = false;
};

// Between two advances the test itself may arm or kill timers.
struct Step {
    std::uint64_t advanceMs;
    std::vector<Arm> thenArm;
    std::vector<std::uintptr_t> thenKill;
};

struct Event {
    std::string what;
    // Milliseconds since the start of the scenario, not the raw clock value.
    std::uint64_t at;
    bool operator==(const Event& o) const { return what == o.what && at == o.at; }
};

// Lets GoogleTest print a failed comparison readably, as in check@3000.
std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.what << "@" << e.at; }

struct Scenario {
    std::string name;
    std::vector<Arm> initial;
    bool postFirst = false; // a message posted before the first advance
    // A timer without an entry here just goes on ticking at its period.
    std::map<std::uintptr_t, OnTick> rules;
    std::vector<Step> steps;
    std::vector<Event> expected;
};

std::string Label(std::uintptr_t id) {
    switch (id) {
    case kCheck: return "check";
    case kReset: return "reset";
    case kA: return "A";
    case kB: return "B";
    default: return "timer" + std::to_string(id);
    }
}

// Cuts total into steps of chunk, the last one shortened to fit: 1000 by 300 gives 300, 300, 300
// and 100. chunk must be above 0, or the loop does not end.
std::vector<Step> Chunks(std::uint64_t total, std::uint64_t chunk) {
    std::vector<Step> steps;
    for (std::uint64_t done = 0; done < total; done += chunk) steps.push_back({std::min(chunk, total - done), {}, {}});
    return steps;
}

// The check first ticks at 3000 and then re-arms itself to 300000, giving 303000 and 603000. Each
// check arms the reset for 500 ms later, and the reset kills itself at its tick. The run ends at
// 604000, long before the next check at 903000.
const Scenario kCadence{
    "cadence of 5 minutes with a 500 ms one-shot after each check",
    {{kCheck, 3000}},
    false,
    {{kCheck, OnTick{false, 300000, {{kReset, 500}}, false}}, {kReset, OnTick{true, 0, {}, false}}},
    {{3000 + 2 * 300000 + 1000, {}, {}}},
    {{"check", 3000}, {"reset", 3500}, {"check", 303000}, {"reset", 303500}, {"check", 603000}, {"reset", 603500}},
};

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> all;
    all.push_back(kCadence);

    Scenario chunked = kCadence;
    chunked.name = "the same cadence advanced in 250 ms steps";
    // 604000 ms in 2416 steps must give the same events as one advance: how the time is sliced may
    // not matter.
    chunked.steps = Chunks(3000 + 2 * 300000 + 1000, 250);
    all.push_back(chunked);

    Scenario exact = kCadence;
    exact.name = "the same cadence with steps ending exactly on the ticks";
    // The first five steps end at 3000, 3500, 303000, 303500 and 603000, each on a tick, which
    // must be neither missed nor repeated at the border. The last step runs past the reset at
    // 603500.
    exact.steps = {{3000, {}, {}}, {500, {}, {}}, {299500, {}, {}}, {500, {}, {}}, {299500, {}, {}}, {1500, {}, {}}};
    all.push_back(exact);

    // Armed at 0 for 500 and again at 300, so it ticks at 800 and not at 500.
    all.push_back({"one-shot re-armed while pending restarts its period",
                   {{kReset, 500}},
                   false,
                   {{kReset, OnTick{true, 0, {}, false}}},
                   {{300, {{kReset, 500}}, {}}, {2000, {}, {}}},
                   {{"reset", 800}}});

    // Re-armed at 600, it ticks at 1600 and 2600; with the old period it would have ticked at 1000
    // and 2000.
    all.push_back({"re-arming a periodic timer restarts its period",
                   {{kA, 1000}},
                   false,
                   {},
                   {{600, {{kA, 1000}}, {}}, {2400, {}, {}}},
                   {{"A", 1600}, {"A", 2600}}});

    all.push_back({"a killed timer never ticks",
                   {{kA, 1000}, {kB, 1500}},
                   false,
                   {},
                   {{500, {}, {kA}}, {2600, {}, {}}},
                   {{"B", 1500}, {"B", 3000}}});

    // The tick at 1000 falls due just as the advance ends and still belongs to it.
    all.push_back({"a periodic timer ticks every period up to and including the end",
                   {{kA, 250}},
                   false,
                   {},
                   {{1000, {}, {}}},
                   {{"A", 250}, {"A", 500}, {"A", 750}, {"A", 1000}}});

    // What counts is when the current period began, not which timer was set first. At 1500 the
    // period of B dates from 1000 and that of A from 1200, so B goes first.
    all.push_back({"two periods interleave; at a shared instant the earlier armed goes first",
                   {{kA, 300}, {kB, 500}},
                   false,
                   {},
                   {{1500, {}, {}}},
                   {{"A", 300}, {"B", 500}, {"A", 600}, {"A", 900}, {"B", 1000}, {"A", 1200}, {"B", 1500}, {"A", 1500}}});

    // Both timers are due at 100. A posts from its tick, and that message is dispatched before B
    // although B was already due.
    all.push_back({"a message posted by a tick is dispatched before the next tick of the same instant",
                   {{kA, 100}, {kB, 100}},
                   false,
                   {{kA, OnTick{false, 0, {}, true}}},
                   {{250, {}, {}}},
                   {{"A", 100}, {"posted", 100}, {"B", 100}, {"A", 200}, {"posted", 200}, {"B", 200}}});

    // The post is logged at 0: it is dispatched before the clock moves.
    all.push_back({"a message waiting before the advance goes before every tick",
                   {{kA, 10}},
                   true,
                   {},
                   {{10, {}, {}}},
                   {{"posted", 0}, {"A", 10}}});

    all.push_back({"periods below 10 ms are raised to 10 ms",
                   {{kA, 0}},
                   false,
                   {},
                   {{30, {}, {}}},
                   {{"A", 10}, {"A", 20}, {"A", 30}}});
    return all;
}

class VirtualClock : public ::testing::Test {
protected:
    // Runs before the test body, so timers armed there start on the virtual clock.
    void SetUp() override { InstallVirtualClock(); }
};

TEST_F(VirtualClock, ScenariosDispatchInExactVirtualOrder) {
    for (const Scenario& sc : Scenarios()) {
        SCOPED_TRACE(sc.name);
        std::vector<Event> log;
        // A new window for each scenario: periodic timers that were not killed go away with the
        // old one and cannot tick in the next.
        TestWindow window;
        const HWND hwnd = window.hwnd();
        const std::uint64_t t0 = GetTickCount64();
        window.SetHandler([&](HWND h, UINT msg, WPARAM w, LPARAM) -> LRESULT {
            const std::uint64_t at = GetTickCount64() - t0;
            if (msg == kPosted) log.push_back({"posted", at});
            if (msg != WM_TIMER) return 0;
            log.push_back({Label(w), at});
            auto rule = sc.rules.find(w);
            if (rule == sc.rules.end()) return 0;
            if (rule->second.killSelf) {
                // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda has
                // to return an LRESULT.
                EXPECT_TRUE(KillTimer(h, w));
            }
            if (rule->second.rearmSelfMs) {
                EXPECT_EQ(SetTimer(h, w, rule->second.rearmSelfMs), w);
            }
            for (const Arm& a : rule->second.arm) {
                EXPECT_EQ(SetTimer(h, a.id, a.ms), a.id);
            }
            if (rule->second.post) {
                EXPECT_TRUE(PostMessage(h, kPosted, 0, 0));
            }
            return 0;
        });
        for (const Arm& a : sc.initial) ASSERT_EQ(SetTimer(hwnd, a.id, a.ms), a.id);
        if (sc.postFirst) {
            ASSERT_TRUE(PostMessage(hwnd, kPosted, 0, 0));
        }
        std::uint64_t total = 0;
        for (const Step& step : sc.steps) {
            ASSERT_TRUE(AdvanceVirtualClock(step.advanceMs));
            total += step.advanceMs;
            // However many ticks were delivered on the way, the clock ends at the sum of the
            // steps.
            EXPECT_EQ(GetTickCount64() - t0, total);
            // Runs after the advance, so these periods start at the end of the step.
            for (const Arm& a : step.thenArm) ASSERT_EQ(SetTimer(hwnd, a.id, a.ms), a.id);
            for (std::uintptr_t id : step.thenKill) ASSERT_TRUE(KillTimer(hwnd, id));
        }
        EXPECT_EQ(log, sc.expected);
    }
}

TEST_F(VirtualClock, HandlerSeesTheInstantOfItsOwnTick) {
    std::vector<std::uint64_t> seen;
    TestWindow window;
    const std::uint64_t t0 = GetTickCount64();
    window.SetHandler([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_TIMER) seen.push_back(GetTickCount64() - t0);
        return 0;
    });
    ASSERT_TRUE(SetTimer(window.hwnd(), kA, 7000));
    // One call covering 27999 ms, 1 ms short of a fourth tick at 28000. The handler must read
    // 7000, 14000 and 21000, not the end of the advance.
    ASSERT_TRUE(AdvanceVirtualClock(3 * 7000 + 6999));
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{7000, 14000, 21000}));
    EXPECT_EQ(GetTickCount64() - t0, 3u * 7000 + 6999);
}

TEST_F(VirtualClock, QuitDuringAdvanceStopsAtThatInstant) {
    int ticks = 0;
    TestWindow window;
    const std::uint64_t t0 = GetTickCount64();
    window.SetHandler([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        // The second tick comes at 200 ms, far from the end of the advance.
        if (msg == WM_TIMER && ++ticks == 2) PostQuitMessage(3);
        return 0;
    });
    ASSERT_TRUE(SetTimer(window.hwnd(), kA, 100));
    // False reports the quit. The clock stays at 200 and the other 9800 ms are not made up later.
    EXPECT_FALSE(AdvanceVirtualClock(10000));
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(GetTickCount64() - t0, 200u);
    // The quit was taken by the advance; the queue goes on afterwards.
    EXPECT_TRUE(AdvanceVirtualClock(100));
    // The timer outlived the quit and ticks at 300.
    EXPECT_EQ(ticks, 3);
}

TEST_F(VirtualClock, TimerOfDestroyedWindowNeverTicks) {
    int ticks = 0;
    HWND hwnd = 0;
    {
        TestWindow window([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
            if (msg == WM_TIMER) ++ticks;
            return 0;
        });
        hwnd = window.hwnd();
        ASSERT_TRUE(SetTimer(hwnd, kA, 100));
        // One tick while the window lives shows that the timer works, so the later silence is due
        // to the destroy.
        ASSERT_TRUE(AdvanceVirtualClock(100));
        ASSERT_EQ(ticks, 1);
    }
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_TRUE(AdvanceVirtualClock(1000));
    EXPECT_EQ(ticks, 1);
    // The timer went with its window, so there is nothing to kill.
    EXPECT_FALSE(KillTimer(hwnd, kA));
}

TEST_F(VirtualClock, SameTimerIdOnTwoWindowsAreSeparateTimers) {
    std::vector<std::pair<int, std::uint64_t>> log;
    TestWindow one, two;
    const std::uint64_t t0 = GetTickCount64();
    one.SetHandler([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_TIMER) log.push_back({1, GetTickCount64() - t0});
        return 0;
    });
    two.SetHandler([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_TIMER) log.push_back({2, GetTickCount64() - t0});
        return 0;
    });
    ASSERT_TRUE(SetTimer(one.hwnd(), kA, 300));
    ASSERT_TRUE(SetTimer(two.hwnd(), kA, 200));
    // Killing and re-arming the timer of the second window must leave the one of the first alone,
    // though both use the same id. The first then ticks at 300 and 600, the second at 500.
    ASSERT_TRUE(KillTimer(two.hwnd(), kA) && SetTimer(two.hwnd(), kA, 500));
    ASSERT_TRUE(AdvanceVirtualClock(600));
    EXPECT_EQ(log, (std::vector<std::pair<int, std::uint64_t>>{{1, 300}, {2, 500}, {1, 600}}));
}

TEST_F(VirtualClock, TimerArmedOnAnotherThreadsWindowIsRefused) {
    TestWindow window;
    // Both start with the opposite of a refusal, so the values checked below must come from the
    // calls.
    std::uintptr_t fromOther = 1;
    bool killedFromOther = true;
    std::thread([&] {
        fromOther = SetTimer(window.hwnd(), kA, 100);
        killedFromOther = KillTimer(window.hwnd(), kA);
    }).join();
    EXPECT_EQ(fromOther, 0u);
    EXPECT_FALSE(killedFromOther);
    // Id 0 is refused on the owner's thread too; 0 is what SetTimer returns on failure, so it
    // could not be told from success.
    EXPECT_EQ(SetTimer(window.hwnd(), 0, 100), 0u);
    EXPECT_EQ(SetTimer(0, kA, 100), 0u);
    // This id was not armed on the window, so the kill finds nothing.
    EXPECT_FALSE(KillTimer(window.hwnd(), kB));
}

} // namespace
