// Real peers of the push channel tests: the local push broker (node, tools/devstack/broker.js) with its
// control port, the development player module loaded into the test process, a window of the test's own
// that records what is posted to it, and fake programs on PATH that record how they were started.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "platform/window_system.h"
#include "player/player_interface.h"

namespace pushtest {

Json::Value ParseJson(const std::string& text);
std::string Compact(const Json::Value& value);

// The broker, started on port 0; ended (by its pid) with the object.
class TestBroker {
public:
    // Null (with the reason in *error) when node or the broker's packages are missing.
    static std::optional<TestBroker> Start(std::string* error);
    TestBroker(TestBroker&&) noexcept;
    TestBroker& operator=(TestBroker&&) noexcept;
    ~TestBroker();

    int port() const { return port_; }
    // One control request and its answer ({"ok":false,...} when the broker does not answer).
    Json::Value Request(const Json::Value& request);
    // Several requests written at once, answers read in order.
    std::vector<Json::Value> RequestAll(const std::vector<Json::Value>& requests);
    bool PublishToClient(const std::string& clientId, const std::string& payload, int qos = 0);
    bool PublishToTopic(const std::string& topic, const std::string& payload, int qos = 0);
    bool Drop(const std::string& clientId);
    bool WaitClient(const std::string& clientId, int timeoutMs = 10000);
    Json::Value Connects();
    // Ends the broker process as a crash would (SIGKILL).
    void Kill();

private:
    TestBroker() = default;
    bool Reconnect();
    std::optional<qntest::ChildProcess> process_;
    int port_ = 0;
    int controlPort_ = 0;
    int controlFd_ = -1;
    std::string buffered_;
};

// A loopback port that nobody listens on (bound, then closed again).
int ClosedLoopbackPort();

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

// The development player module, loaded once per process with a config and call log in `dir`.
struct DevPlayer {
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
};

// A program on PATH that appends "<argc>\t<arg1>\t<arg2>..." to `logPath` per run and then sleeps
// `sleepSeconds` (for stand-ins of players that take a while).
void WriteRecordingProgram(const std::string& path, const std::string& logPath, double sleepSeconds = 0);
// PATH with `dir` in front.
std::string PathWith(const std::string& dir);

// Lines of a recording program's log, split at tabs.
std::vector<std::vector<std::string>> RecordedRuns(const std::string& logPath);

std::string Utf8(const std::u16string& text);

} // namespace pushtest
