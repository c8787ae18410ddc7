// Peers of the push channel tests: the shared ones (support/peers.h: the local push broker, the
// development player module, recording programs on PATH), the player with a client window of its own, and
// a window of the test's own that records what is posted to it.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/test_support.h"
#include "platform/window_system.h"
#include "player/player_interface.h"

namespace pushtest {

Json::Value ParseJson(const std::string& text);
std::string Compact(const Json::Value& value);
using qntest::RandomClientId;

// The broker and a closed port come from the shared peers.
using qntest::ClosedLoopbackPort;
using qntest::TestBroker;

// A window owned by the calling thread that records every message posted or sent to it.
class RecordingWindow {
public:
    RecordingWindow();
    ~RecordingWindow();
    platform::HWND handle() const { return handle_; }
    struct Message {
        platform::UINT message;
        platform::WPARAM wParam;
        platform::LPARAM lParam;
    };
    std::vector<Message> Messages(platform::UINT message);
    // Pumps the calling thread's queue until `count` messages of that kind have come, or the time-out.
    bool PumpUntil(platform::UINT message, std::size_t count, std::chrono::milliseconds timeout);
    // Pumps for a while, for checks that something does not come.
    void PumpFor(std::chrono::milliseconds duration);

private:
    static platform::LRESULT Proc(platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM);
    platform::HWND handle_ = 0;
};

// The development player (support/peers.h) with a client window for `owner` and its instance. Owns the
// module's reference and the client: both go with the object.
struct DevPlayer {
    DevPlayer() = default;
    DevPlayer(DevPlayer&& other) noexcept;
    DevPlayer& operator=(DevPlayer&& other) noexcept;
    DevPlayer(const DevPlayer&) = delete;
    DevPlayer& operator=(const DevPlayer&) = delete;
    ~DevPlayer();

    IPlayerFunctions* functions = nullptr;
    std::uintptr_t client = 0;
    IPlayerInstance* instance = nullptr;
    std::string logPath;
    std::string controlPath;

    // `config` holds the module's config keys; the call log and control socket are set here.
    static std::optional<DevPlayer> Load(const qntest::TempDir& dir, platform::HWND owner, Json::Value config,
                                         std::string* error);
    // Every ShowNotification call logged so far, in order.
    std::vector<Json::Value> Shown() const;
    // A request to the module's control socket.
    Json::Value Control(const Json::Value& request) const;

    qntest::LoadedDevPlayer loaded;

private:
    void Drop();
};

#ifndef _WIN32
// Recording programs on PATH, from the shared peers. (The Windows build plays its sound through WinMM, for
// which no program on PATH stands in.)
using qntest::PathWith;
using qntest::RecordedRuns;
using qntest::WriteRecordingProgram;

// A recording "paplay" on PATH and an alarm sound file (path()), for the life of the object; ready()
// tells whether both are in place.
class AlarmSoundRecorder {
public:
    AlarmSoundRecorder();
    bool ready() const { return ready_; }
    const std::string& log() const { return log_; }
    const std::string& path() const { return soundPath_; }

private:
    qntest::TempDir bin_;
    std::string log_;
    std::string soundPath_;
    std::optional<qntest::ScopedEnv> path_;
    bool ready_ = false;
};
#endif

std::string Utf8(const std::u16string& text);

// An "all_push" payload of exactly `bytes` bytes (at least 64) with this title and message id: a root
// member "pad" of letters fills it up.
std::string AllPushOfSize(std::size_t bytes, const std::string& title, std::uint64_t messageId = 0);

} // namespace pushtest
