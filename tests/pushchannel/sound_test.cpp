// The alarm sound with stand-in sound players on PATH (real processes that record how they were started)
// and a private session bus, on which a recording notification service may report do-not-disturb.
//
// The sound file of most tests is not a WAV file that the sound library can decode, so the library refuses
// it on every machine and the player program is what plays. Where the library plays, it plays to a real
// sound server that the test starts (PulseAudio with a null output), which shows the stream it was given.
#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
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
    // A file handed over as an inherited descriptor is logged by the path it was opened at.
    std::string script = "#!/bin/sh\n"
                         "args=\"\"\n"
                         "for a in \"$@\"; do\n"
                         "  case \"$a\" in /proc/self/fd/*|/dev/fd/*) a=\"$(/usr/bin/readlink \"/proc/$$/fd/${a##*/}\")\";; esac\n"
                         "  args=\"$args${args:+ }$a\"\n"
                         "done\n"
                         "echo \"$(/usr/bin/basename \"$0\") $$ $(/usr/bin/readlink /proc/$$/fd/0) $(/usr/bin/readlink /proc/$$/fd/1) "
                         "$(/usr/bin/readlink /proc/$$/fd/2) $args\" >> '" + log + "'\n";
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

// A sound that another user can have put there or swapped is never played: the file and every folder
// above it are judged as a program to be started is, and the player reads what was judged.
TEST_F(SoundTest, NothingIsPlayedThatOthersCanChange) {
    WritePlayer(bin_ / "paplay", log_, 0);
    ScopedEnv path("PATH", bin_.path());
    TempDir tree;
    struct Case {
        const char* name;
        mode_t parentMode;  // the folder above the sound's
        mode_t folderMode;  // the sound's folder
        mode_t soundMode;
        bool link;          // the sound is a link to a guarded file
        bool played;
    } cases[] = {
        {"guarded", 0755, 0755, 0644, false, true},
        {"sticky shared folder above, as /tmp", 01777, 0755, 0644, false, true},
        {"shared folder above, not sticky", 0777, 0755, 0644, false, false},
        {"group may write the folder above", 0775, 0755, 0644, false, false},
        {"others may write the sound's folder", 0755, 0757, 0644, false, false},
        {"sticky and shared sound folder", 0755, 01777, 0644, false, false},
        {"the group may write the sound", 0755, 0755, 0664, false, false},
        {"the sound is a link", 0755, 0755, 0644, true, false},
    };
    int n = 0;
    std::size_t played = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent = tree / ("case" + std::to_string(n++));
        const std::string folder = parent + "/player";
        ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string wav = folder + "/Alarm.wav";
        if (c.link) {
            ASSERT_TRUE(WriteFile(folder + "/real.wav", "RIFF....WAVE"));
            ASSERT_EQ(symlink("real.wav", wav.c_str()), 0);
        } else {
            ASSERT_TRUE(WriteFile(wav, "RIFF....WAVE"));
            ASSERT_EQ(chmod(wav.c_str(), c.soundMode), 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.parentMode), 0);
        EXPECT_EQ(platform::PlaySoundNow(wav), c.played ? SoundOutcome::kPlayedByProgram : SoundOutcome::kNotPlayed);
        if (c.played) {
            ASSERT_TRUE(WaitUntil([&] { return Runs(log_).size() == played + 1; }, 5s));
        }
        EXPECT_EQ(platform::PlaySound(wav), c.played);
        if (c.played) {
            played += 2;
            ASSERT_TRUE(WaitUntil([&] { return Runs(log_).size() == played; }, 5s));
            EXPECT_EQ(Runs(log_).back().args, wav);
        }
        std::this_thread::sleep_for(200ms); // the sound thread, with PATH still this case's
        EXPECT_EQ(Runs(log_).size(), played);
    }
}

// A mono 16-bit WAV file of `seconds` of a 440 Hz tone.
void WriteWav(const std::string& path, int seconds) {
    const std::uint32_t rate = 22050, samples = rate * static_cast<std::uint32_t>(seconds), bytes = samples * 2;
    std::string data;
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) data += static_cast<char>((v >> (8 * i)) & 0xFF); };
    auto u16 = [&](std::uint16_t v) { data += static_cast<char>(v & 0xFF); data += static_cast<char>(v >> 8); };
    data += "RIFF";
    u32(36 + bytes);
    data += "WAVEfmt ";
    u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
    data += "data";
    u32(bytes);
    for (std::uint32_t i = 0; i < samples; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / rate))));
    ASSERT_TRUE(WriteFile(path, data));
}

// A PulseAudio server of the test's own with one null output, reached through PULSE_SERVER.
class SoundServer {
public:
    explicit SoundServer(const TempDir& dir) : socket_(dir / "pulse-native") {
        const std::string script = dir / "pulse.pa";
        EXPECT_TRUE(WriteFile(script, "load-module module-null-sink sink_name=test\n"
                                      "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ + "\n"
                                      "set-default-sink test\n"));
        process_ = ChildProcess::Start({"/usr/bin/pulseaudio", "-n", "-F", script, "--daemonize=no",
                                        "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
                                        "--log-target=stderr"},
                                       {{"HOME", dir.path()}, {"XDG_RUNTIME_DIR", dir.path()}}, dir / "pulse.log");
        env_.emplace("PULSE_SERVER", "unix:" + socket_);
    }
    bool Ready() {
        return process_ && WaitUntil([&] { return SinkInputs().has_value(); }, 15s, 50ms);
    }
    // `pactl list sink-inputs`: each stream's properties (key = value, the value unquoted); nullopt when
    // the server does not answer.
    std::optional<std::vector<std::map<std::string, std::string>>> SinkInputs() {
        auto pactl = ChildProcess::Start({"/usr/bin/pactl", "list", "sink-inputs"}, {{"LC_ALL", "C"}}, "/dev/null");
        if (!pactl) return std::nullopt;
        std::vector<std::map<std::string, std::string>> inputs;
        while (auto line = pactl->ReadLine(5s)) {
            if (line->rfind("Sink Input #", 0) == 0) {
                inputs.emplace_back();
                inputs.back()["#"] = line->substr(12);
                continue;
            }
            const auto eq = line->find(" = \"");
            if (eq == std::string::npos || inputs.empty()) continue;
            std::string key = line->substr(0, eq);
            key.erase(0, key.find_first_not_of(" \t"));
            std::string value = line->substr(eq + 4);
            if (!value.empty() && value.back() == '"') value.pop_back();
            inputs.back()[key] = value;
        }
        if (pactl->Wait(5s) != 0) return std::nullopt;
        return inputs;
    }
    void Stop() { process_.reset(); }

private:
    std::string socket_;
    std::optional<ChildProcess> process_;
    std::optional<ScopedEnv> env_;
};

TEST_F(SoundTest, TheSoundLibraryPlaysThroughTheSoundServerAndTheProgramOnlyWithoutIt) {
    WritePlayer(bin_ / "paplay", log_, 0);
    ScopedEnv path("PATH", bin_.path() + ":/usr/bin:/bin");
    // The library's own switch for its output: only the sound server, never a sound card of the machine.
    ScopedEnv driver("CANBERRA_DRIVER", "pulse");
    const std::string wav = bin_ / "Alarm-tone.wav";
    WriteWav(wav, 4);
    TempDir serverDir;
    SoundServer server(serverDir);
    ASSERT_TRUE(server.Ready()) << ReadFile(serverDir / "pulse.log").value_or("");

    ASSERT_EQ(platform::PlaySoundNow(wav), SoundOutcome::kPlayedByLibrary);
    std::vector<std::map<std::string, std::string>> inputs;
    ASSERT_TRUE(WaitUntil([&] { inputs = server.SinkInputs().value_or(inputs); return inputs.size() == 1; }, 5s, 20ms));
    EXPECT_EQ(inputs[0]["media.role"], "event");
    // The library reads the file through the descriptor it was judged on, which this process holds while
    // the sound lasts.
    const std::string name = inputs[0]["media.filename"];
    EXPECT_EQ(name.rfind("/proc/self/fd/", 0), 0u) << name;
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(name, error).string(), wav) << name;
    EXPECT_EQ(inputs[0]["application.name"], "QuorNotify64");
    const std::string first = inputs[0]["#"];

    // A new sound ends the one still playing: one stream, the new one.
    ASSERT_EQ(platform::PlaySoundNow(wav), SoundOutcome::kPlayedByLibrary);
    EXPECT_TRUE(WaitUntil([&] {
        inputs = server.SinkInputs().value_or(inputs);
        return inputs.size() == 1 && inputs[0]["#"] != first;
    }, 5s, 20ms));
    EXPECT_TRUE(Runs(log_).empty()) << "the player program ran beside the library";

    // Without the sound server the library cannot play: the program does.
    server.Stop();
    EXPECT_EQ(platform::PlaySoundNow(wav), SoundOutcome::kPlayedByProgram);
    ASSERT_TRUE(WaitUntil([&] { return Runs(log_).size() == 1; }, 5s));
    EXPECT_EQ(Runs(log_).at(0).args, wav);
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
