// PlaySound with stand-in sound players on PATH: real processes that record how they were started.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/sound.h"
#include "push_peers.h"
#include "support/test_support.h"

using namespace qntest;

namespace {

// Records "<name> <pid> <stdin> <stdout> <stderr> <args...>" and then sleeps.
void WritePlayer(const std::string& path, const std::string& log, int sleepSeconds) {
    std::string script = "#!/bin/sh\n"
                         "echo \"$(/usr/bin/basename \"$0\") $$ $(/usr/bin/readlink /proc/$$/fd/0) $(/usr/bin/readlink /proc/$$/fd/1) "
                         "$(/usr/bin/readlink /proc/$$/fd/2) $*\" >> '" + log + "'\n";
    if (sleepSeconds > 0) script += "exec /bin/sleep " + std::to_string(sleepSeconds) + "\n";
    ASSERT_TRUE(WriteFile(path, script));
    chmod(path.c_str(), 0755);
}

struct PlayerRun {
    std::string name;
    int pid = 0;
    std::string in, out, err, args;
};

std::vector<PlayerRun> Runs(const std::string& log) {
    std::vector<PlayerRun> runs;
    for (const auto& line : ReadLines(log)) {
        std::istringstream s(line);
        PlayerRun r;
        s >> r.name >> r.pid >> r.in >> r.out >> r.err;
        std::getline(s, r.args);
        if (!r.args.empty() && r.args[0] == ' ') r.args.erase(0, 1);
        runs.push_back(r);
    }
    return runs;
}

bool ProcessGone(int pid) {
    // Gone means reaped: a zombie still has its /proc entry.
    struct stat st {};
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

class SoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        sound_ = bin_ / "Alarm.wav";
        ASSERT_TRUE(WriteFile(sound_, "RIFF....WAVE"));
    }
    TempDir bin_;
    std::string sound_;
    std::string log_ = bin_ / "players.log";
};

TEST_F(SoundTest, PlaysWithTheFirstPlayerFoundDetachedAndWithoutWaiting) {
    WritePlayer(bin_ / "paplay", log_, 30);
    WritePlayer(bin_ / "aplay", log_, 30);
    ScopedEnv path("PATH", bin_.path() + ":/usr/bin:/bin");

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::PlaySound(sound_));
    // The player sleeps for 30 s; the call must not have waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(WaitUntil([&] { return Runs(log_).size() == 1; }, 5s));
    const PlayerRun run = Runs(log_).at(0);
    EXPECT_EQ(run.name, "paplay");
    EXPECT_EQ(run.args, sound_);
    EXPECT_EQ(run.in, "/dev/null");
    EXPECT_EQ(run.out, "/dev/null");
    EXPECT_EQ(run.err, "/dev/null");

    // A new sound ends the one still playing; the ended player is reaped by nobody waiting.
    ASSERT_TRUE(platform::PlaySound(sound_));
    ASSERT_TRUE(WaitUntil([&] { return Runs(log_).size() == 2; }, 5s));
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(run.pid); }, 5s)) << "first player still there";
    const PlayerRun second = Runs(log_).at(1);
    EXPECT_FALSE(ProcessGone(second.pid));
    kill(second.pid, SIGKILL); // started by this test (through PlaySound)
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(second.pid); }, 5s)) << "killed player not reaped";
}

TEST_F(SoundTest, PlainAlsaPlayerGetsItsQuietOption) {
    WritePlayer(bin_ / "aplay", log_, 0);
    ScopedEnv path("PATH", bin_.path());
    ASSERT_TRUE(platform::PlaySound(sound_));
    ASSERT_TRUE(WaitUntil([&] { return Runs(log_).size() == 1; }, 5s));
    EXPECT_EQ(Runs(log_).at(0).args, "-q " + sound_);
    const int pid = Runs(log_).at(0).pid;
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 5s)) << "a finished player must not stay a zombie";
}

TEST_F(SoundTest, NothingIsPlayedWithoutPlayerOrFile) {
    WritePlayer(bin_ / "paplay", log_, 0);
    struct Case {
        const char* name;
        std::string path;   // PATH
        std::string sound;  // file to play
    } cases[] = {
        {"no player on PATH", bin_ / "empty-dir", sound_},
        {"empty sound path", bin_.path(), ""},
        {"missing sound file", bin_.path(), bin_ / "missing.wav"},
        {"sound path is a directory", bin_.path(), bin_.path()},
    };
    ASSERT_EQ(mkdir((bin_ / "empty-dir").c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv path("PATH", c.path);
        EXPECT_FALSE(platform::PlaySound(c.sound));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Runs(log_).empty());
}

} // namespace
