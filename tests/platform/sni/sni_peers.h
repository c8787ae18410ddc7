// Peers of the desktop-tray tests: the test's own tray (tray_host.py: a StatusNotifierWatcher and a host),
// and waiting that keeps the calling thread's windows running, because the program's window answers the
// tray on the test's thread.
#pragma once

#include <json/json.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace snitest {

using namespace std::chrono_literals;

// Dispatches the calling thread's messages until `done` holds or `timeout` has passed; its last answer.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);
// Dispatches the calling thread's messages for a while.
void PumpFor(std::chrono::milliseconds time);

class TrayHost {
public:
    // Starts a tray on the session bus of DBUS_SESSION_BUS_ADDRESS; it owns the watcher name once this returns.
    // withHost false: a watcher whose host has not registered yet ("register_host" registers one).
    // options: more of tray_host.py's options ("--read-first").
    static std::optional<TrayHost> Start(const qntest::TempDir& dir, std::string* error, bool withHost = true,
                                         const std::vector<std::string>& options = {});
    TrayHost(TrayHost&&) = default;
    TrayHost& operator=(TrayHost&&) = default;

    // One request (see tray_host.py); the calling thread's messages are dispatched while it waits.
    // {"error": "test", ...} when the host did not answer in time.
    Json::Value Request(const Json::Value& request, std::chrono::milliseconds timeout = 20s);
    // A method call on the registered item ("item") or its menu ("menu"); the answer as Request gives it.
    Json::Value Call(const std::string& target, const std::string& method, const std::string& signature,
                     const Json::Value& args);
    Json::Value Properties(const std::string& target);
    // The menu as the host sees it after opening it (AboutToShow on the root, then GetLayout).
    Json::Value OpenMenu();
    // Waits until the watcher holds an item other than `other`; its entry, or null.
    Json::Value WaitForItem(std::chrono::milliseconds timeout = 10s, const std::string& other = "");
    // The log entries of one signal seen so far (after waiting for `count` of them, at most `timeout`).
    std::vector<Json::Value> Signals(const std::string& signal, int count = 0, std::chrono::milliseconds timeout = 0ms);
    // The owner of a bus name, or "" when it has none.
    std::string Owner(const std::string& name);
    void Kill();

private:
    TrayHost() = default;
    std::optional<qntest::ChildProcess> process_;
    std::string control_;
};

} // namespace snitest
