// One installation of the fleet: the program's own main window, window procedure and timers (the connection
// check and the reset), its push channel and its push-service client, in this process, on a virtual clock
// that follows the fleet's compressed clock, with a player that reports a logged-in user and keeps nothing.
//
//   fleet_member EPOCH_NS SPEED START_MS END_MS
//
// The fleet's clock reads (steady clock - EPOCH_NS) x SPEED; this installation starts (creates its main
// window, as a start-up does) when the fleet's clock reaches START_MS, its own phase, and ends at END_MS.
// The broker, the push service and the CA file are the built-in settings, or QN_FLEET_BROKER_PORT,
// QN_FLEET_API_HOST and QN_FLEET_CA_FILE. Lines on standard input:
//   sleep        the machine goes to sleep: its clock stops (a suspended machine's monotonic clock does not
//                run, so no timer falls due during the sleep)
//   resume       the machine has resumed: its clock goes on from where it stopped, and the window gets the
//                program's own resume message, after which the program runs its one connection check a
//                random 1-10 s later
//   stop         end now
// Its device identifier (the client id) is the one the program makes at start-up, from the settings store
// under its own HOME, so each installation of the fleet has its own. It prints "ready <client id>" once it
// waits for its start.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/startup.h"
#include "device/device_id.h"
#include "lean_player.h"
#include "platform/text.h"
#include "platform/window_system.h"
#include "pushchannel/push_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Commands {
    std::mutex lock;
    std::deque<std::string> lines;
    bool ended = false;
};

std::string Env(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: fleet_member EPOCH_NS SPEED START_MS END_MS\n";
        return 2;
    }
    const std::int64_t epochNs = std::stoll(argv[1]);
    const double speed = std::stod(argv[2]);
    std::int64_t startMs = std::stoll(argv[3]);
    const std::int64_t endMs = std::stoll(argv[4]);
    const auto fleetMs = [&] {
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        return static_cast<std::int64_t>(static_cast<double>(ns - epochNs) * speed / 1e6);
    };

    ResetAppState();
    g_app.settings.mqttBrokerHost = "127.0.0.1";
    g_app.settings.mqttBrokerPort = std::stoi(Env("QN_FLEET_BROKER_PORT", std::to_string(g_app.settings.mqttBrokerPort)));
    g_app.settings.pushApiHost = Env("QN_FLEET_API_HOST", g_app.settings.pushApiHost);
    g_app.settings.httpsCaFile = Env("QN_FLEET_CA_FILE", g_app.settings.httpsCaFile);

    Commands commands;
    std::thread reader([&commands] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::lock_guard<std::mutex> hold(commands.lock);
            commands.lines.push_back(line);
        }
        std::lock_guard<std::mutex> hold(commands.lock);
        commands.ended = true;
    });
    reader.detach();

    platform::InstallVirtualClock();
    g_app.deviceId = GetDeviceId(nullptr, false);
    std::cout << "ready " << platform::Utf16ToUtf8(g_app.deviceId) << std::endl;
    // Until its own start the installation is switched off: nothing of it runs.
    for (std::int64_t left; (left = startMs - fleetMs()) > 0;)
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<std::int64_t>(
            20000, static_cast<std::int64_t>(static_cast<double>(left) * 1000.0 / speed) + 1)));

    reltest::LeanPlayer player(0);
    player.SetLoggedIn(true);
    if (!RegisterMainWindowClass() || !CreateMainWindow()) {
        std::cerr << "fleet_member: no main window\n";
        return 1;
    }
    const std::uint64_t t0 = platform::GetTickCount64();
    g_app.notifySound = 0;
    g_app.platform = kPlatformText;
    g_app.playerFunctions = &player;
    g_app.playerClient = player.CreateClient(g_app.window, 0, 5107, 0);
    g_app.playerInstance = player.GetInstance(g_app.playerClient);
    // The session's push-service client, as the session's start makes it once the player is known.
    g_app.pushService = std::make_unique<PushServiceClient>(
        PushServiceSettings{g_app.settings.pushApiHost, g_app.settings.httpsCaFile}, g_app.playerFunctions,
        g_app.deviceId, g_app.platform);

    bool stop = false;
    std::int64_t sleptAt = -1; // the fleet's time when this machine went to sleep
    while (!stop) {
        const std::int64_t fleet = fleetMs();
        if (fleet >= endMs) break;
        const std::uint64_t want = static_cast<std::uint64_t>(fleet - startMs);
        const std::uint64_t now = platform::GetTickCount64() - t0;
        if (sleptAt < 0 && want > now && !platform::AdvanceVirtualClock(want - now)) break;
        {
            std::lock_guard<std::mutex> hold(commands.lock);
            while (!commands.lines.empty()) {
                const std::string line = commands.lines.front();
                commands.lines.pop_front();
                if (line == "stop") stop = true;
                else if (line == "sleep" && sleptAt < 0) sleptAt = fleetMs();
                else if (line == "resume" && sleptAt >= 0) {
                    startMs += fleetMs() - sleptAt; // the slept time does not count
                    sleptAt = -1;
                    platform::PostMessage(g_app.window, WM_MACHINE_RESUMED, 0, 0);
                }
            }
            if (commands.ended) stop = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ClosePushChannel();
    std::cout.flush();
    std::_Exit(0); // the fleet's end is no scenario: no shutdown, no release request
}
