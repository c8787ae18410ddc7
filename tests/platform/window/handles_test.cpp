// Window handles as other processes see them: owner process id and start time, and IsWindow's verdict on
// handles of live, ended, zombie and reused processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/test_support.h"
#include "window_test_util.h"

using namespace platform;
using wintest::TestWindow;

namespace {

// The documented layout: bit 63 zero | 22 bits pid | 30 bits start time | 11 bits serial.
constexpr int kPidShift = 41;
constexpr int kStartShift = 11;
constexpr std::uint64_t kStartMask = (1ull << 30) - 1;

std::uint64_t PidOf(HWND h) { return (static_cast<std::uint64_t>(h) >> kPidShift) & ((1ull << 22) - 1); }
std::uint64_t StartOf(HWND h) { return (static_cast<std::uint64_t>(h) >> kStartShift) & kStartMask; }
HWND Forge(std::uint64_t pid, std::uint64_t start, std::uint64_t serial) {
    return static_cast<HWND>((pid << kPidShift) | ((start & kStartMask) << kStartShift) | (serial & 0x7FF));
}

struct Stat {
    char state;
    std::uint64_t start;
};

// Read independently of the code under test: fields after the last ')'.
std::optional<Stat> ReadStat(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    std::istringstream f(line.substr(line.rfind(')') + 1));
    Stat s{};
    std::string skip;
    f >> s.state;
    for (int i = 4; i <= 21; ++i) f >> skip;
    f >> s.start;
    if (!f) return std::nullopt;
    return s;
}

TEST(Handles, CarryOwnPidAndStartTimeAndPrintAs16HexDigits) {
    TestWindow a, b;
    const auto self = ReadStat(getpid());
    ASSERT_TRUE(self);
    for (HWND h : {a.hwnd(), b.hwnd()}) {
        EXPECT_NE(h, 0u);
        EXPECT_EQ(static_cast<std::uint64_t>(h) >> 63, 0u);
        EXPECT_EQ(PidOf(h), static_cast<std::uint64_t>(getpid()));
        EXPECT_EQ(StartOf(h), self->start & kStartMask);
        char text[32];
        EXPECT_EQ(std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(h)), 16);
        EXPECT_EQ(std::stoull(text, nullptr, 16), static_cast<unsigned long long>(h));
    }
    EXPECT_NE(a.hwnd(), b.hwnd());
}

TEST(Handles, OwnProcessHandleIsLiveOnlyWhileItsWindowExists) {
    TestWindow live;
    const HWND h = live.hwnd();
    const std::uint64_t pid = PidOf(h), start = StartOf(h);
    struct Case {
        const char* name;
        HWND handle;
        bool live;
    };
    const Case cases[] = {
        {"the window itself", h, true},
        {"zero", 0, false},
        {"a serial never handed out", Forge(pid, start, (h & 0x7FF) ^ 0x400), false},
        {"an earlier process with our pid", Forge(pid, start + 1, h & 0x7FF), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsWindow(c.handle), c.live) << c.name;
}

// A child that only waits to be killed: its pid and start time make handles of another process.
pid_t StartSleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 600; ++i) sleep(1);
        _exit(0);
    }
    return pid;
}

TEST(Handles, OtherProcessHandleFollowsThatProcessLife) {
    const pid_t child = StartSleeper();
    ASSERT_GT(child, 0);
    std::optional<Stat> st;
    ASSERT_TRUE(qntest::WaitUntil([&] { return (st = ReadStat(child)).has_value(); }));
    const HWND handle = Forge(child, st->start, 1);
    const HWND reused = Forge(child, st->start + 7, 1); // same pid, another process's start time

    EXPECT_TRUE(IsWindow(handle)) << "alive";
    EXPECT_FALSE(IsWindow(reused)) << "alive, but the start time is not its own";

    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_TRUE(qntest::WaitUntil([&] {
        auto s = ReadStat(child);
        return s && s->state == 'Z';
    })) << "child did not become a zombie";
    EXPECT_EQ(kill(child, 0), 0) << "a zombie still answers kill";
    EXPECT_FALSE(IsWindow(handle)) << "zombie";

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(IsWindow(handle)) << "reaped";
}

TEST(Handles, AnotherUsersLiveProcessCountsAsLive) {
    // Process 1 always exists; unless we are root, kill(1, 0) answers EPERM.
    const auto init = ReadStat(1);
    if (!init) GTEST_SKIP() << "no /proc/1/stat";
    EXPECT_TRUE(IsWindow(Forge(1, init->start, 3)));
    EXPECT_FALSE(IsWindow(Forge(1, init->start + 1, 3)));
}

} // namespace
