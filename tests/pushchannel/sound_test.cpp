// The alarm sound with stand-in sound players on PATH (real processes that record how they were started)
// and a private session bus, on which a recording notification service may report do-not-disturb.
//
// The sound file here is not a WAV file that the sound library can decode, so the library refuses it on
// every machine and the player program is what plays; where the library itself plays (a sound server
// with a real output) is not observed by these tests, only that its refusal leads to the program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "notification_peer.h"
#include "platform/sound.h"
#include "push_peers.h"
#include "support/session_bus.h"
#include "support/test_support.h"

using namespace qntest;
using bustest::NotificationServer;
using platform::SoundOutcome;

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
        // Never the desktop's own bus, whose do-not-disturb switch would decide.
        std::string error;
        bus_ = PrivateSessionBus::Start(busDir_, &error);
        ASSERT_TRUE(bus_) << error;
    }
    TempDir bin_, busDir_;
    std::unique_ptr<PrivateSessionBus> bus_;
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
        bool handedOn;      // PlaySound's answer: only a file that cannot be played is refused at once
    } cases[] = {
        {"no player on PATH", bin_ / "empty-dir", sound_, true},
        {"empty sound path", bin_.path(), "", false},
        {"missing sound file", bin_.path(), bin_ / "missing.wav", false},
        {"sound path is a directory", bin_.path(), bin_.path(), false},
    };
    ASSERT_EQ(mkdir((bin_ / "empty-dir").c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv path("PATH", c.path);
        EXPECT_EQ(platform::PlaySoundNow(c.sound), SoundOutcome::kNotPlayed);
        EXPECT_EQ(platform::PlaySound(c.sound), c.handedOn);
        std::this_thread::sleep_for(200ms); // the sound thread, with PATH still this case's
    }
    EXPECT_TRUE(Runs(log_).empty());
}

// Sets the service's do-not-disturb switch as a desktop's settings would, through the property.
bool SetInhibited(bool on) {
    auto send = ChildProcess::Start({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                                     "/org/freedesktop/Notifications", "org.freedesktop.DBus.Properties.Set",
                                     "string:org.freedesktop.Notifications", "string:Inhibited",
                                     std::string("variant:boolean:") + (on ? "true" : "false")});
    return send && send->Wait(10s) == 0;
}

TEST_F(SoundTest, SilentWhileTheNotificationServerIsInhibited) {
    WritePlayer(bin_ / "paplay", log_, 0);
    ScopedEnv path("PATH", bin_.path());
    struct Case {
        const char* name;
        std::vector<std::string> serverOptions;
        bool server; // false: none on the bus
        SoundOutcome outcome;
    } cases[] = {
        {"no notification server", {}, false, SoundOutcome::kPlayedByProgram},
        {"server without the property", {}, true, SoundOutcome::kPlayedByProgram},
        {"server not inhibited", {"--inhibited", "false"}, true, SoundOutcome::kPlayedByProgram},
        {"server inhibited", {"--inhibited", "true"}, true, SoundOutcome::kSilenced},
    };
    std::size_t runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<NotificationServer> server;
        if (c.server) {
            std::string error;
            server = NotificationServer::Start(busDir_, "expire", c.serverOptions, &error);
            ASSERT_TRUE(server) << error;
        }
        EXPECT_EQ(platform::PlaySoundNow(sound_), c.outcome);
        if (c.outcome == SoundOutcome::kPlayedByProgram) ++runs;
        EXPECT_TRUE(WaitUntil([&] { return Runs(log_).size() == runs; }, 5s));
        if (server) {
            // The question is the property's, asked of the service itself.
            ASSERT_FALSE(server->Calls("Get").empty());
            EXPECT_EQ(server->Calls("Get").back()["property"].asString(), "Inhibited");
            server->Stop();
        }
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Runs(log_).size(), runs);
}

TEST_F(SoundTest, PushSoundsFollowTheSwitchAsItChanges) {
    WritePlayer(bin_ / "paplay", log_, 0);
    ScopedEnv path("PATH", bin_.path());
    std::string error;
    auto server = NotificationServer::Start(busDir_, "expire", {"--inhibited", "true"}, &error);
    ASSERT_TRUE(server) << error;

    // Asynchronous as ever: handed on at once, and then not played.
    ASSERT_TRUE(platform::PlaySound(sound_));
    ASSERT_TRUE(WaitUntil([&] { return server->Calls("Get").size() == 1; }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Runs(log_).empty());

    ASSERT_TRUE(SetInhibited(false));
    ASSERT_TRUE(platform::PlaySound(sound_));
    EXPECT_TRUE(WaitUntil([&] { return Runs(log_).size() == 1; }, 5s));

    ASSERT_TRUE(SetInhibited(true));
    ASSERT_TRUE(platform::PlaySound(sound_));
    ASSERT_TRUE(WaitUntil([&] { return server->Calls("Get").size() == 3; }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Runs(log_).size(), 1u);
}

} // namespace
