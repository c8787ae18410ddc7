// The module's state shared by its interfaces, its client windows and its control socket: the
// configuration, the clients, the notifications shown, and the call log that every call is written to.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "control_socket.h"
#include "json_line.h"

namespace devplayer {

inline Json::Value Handle(std::uintptr_t h) { return Json::Value(static_cast<Json::UInt64>(h)); }

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(LoadedConfig loaded) : config_(std::move(loaded.config)), configPath_(loaded.path) {}

    // Appends one line to the call log: whole lines, in call order, from any thread.
    void Log(Json::Value line);

    Config Snapshot() {
        std::lock_guard<std::mutex> lock(mu_);
        return config_;
    }
    template <typename F> auto With(F f) {
        std::lock_guard<std::mutex> lock(mu_);
        return f(config_);
    }

    void AddClient(std::uintptr_t client, std::uintptr_t owner) {
        std::lock_guard<std::mutex> lock(mu_);
        owner_ = owner;
        if (client) clients_.push_back(client);
    }
    bool RemoveClient(std::uintptr_t client) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = clients_.begin(); it != clients_.end(); ++it)
            if (*it == client) {
                clients_.erase(it);
                return true;
            }
        return false;
    }
    bool HasClient(std::uintptr_t client) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto c : clients_)
            if (c == client) return true;
        return false;
    }
    // The notifications shown are counted from the first; the last kShownKept of them are kept (a run of
    // many pushes must not grow the host process without end).
    static constexpr std::size_t kShownKept = 1000;
    void AddShown(const Json::Value& notification) {
        std::lock_guard<std::mutex> lock(mu_);
        if (shown_.size() == kShownKept) shown_.pop_front();
        shown_.push_back(notification);
        ++shownTotal_;
    }
    void SetProductName(std::string name) {
        std::lock_guard<std::mutex> lock(mu_);
        productName_ = std::move(name);
    }
    void SetUninitialized() {
        std::lock_guard<std::mutex> lock(mu_);
        uninitialized_ = true;
    }
    bool ToggleLogin() {
        std::lock_guard<std::mutex> lock(mu_);
        config_.loggedIn = !config_.loggedIn;
        return config_.loggedIn;
    }

    // The control socket, when the configuration names one: served until StopControl.
    void StartControl();
    void StopControl() { control_.Stop(); }

    // One command line of the control socket, answered (and logged).
    Json::Value HandleCommandLine(const std::string& line);
    Json::Value State();

private:
    Json::Value HandleCommand(const Json::Value& command);

    std::mutex mu_;
    std::mutex logMu_;
    AppendLog log_;
    Config config_;
    const std::string configPath_;
    std::uintptr_t owner_ = 0;
    std::vector<std::uintptr_t> clients_;
    std::deque<Json::Value> shown_;
    std::uint64_t shownTotal_ = 0; // shown_.front() is the (shownTotal_ - shown_.size())-th

    std::string productName_;
    bool uninitialized_ = false;
    ControlSocket control_;
};

// Client windows to the player state that owns them, for the window procedure.
std::mutex& WindowsMutex();
std::map<std::uintptr_t, std::weak_ptr<Core>>& Windows();

} // namespace devplayer
