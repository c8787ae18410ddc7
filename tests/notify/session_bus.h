// A private D-Bus session bus for one test (its own dbus-daemon, with no services to start on demand)
// and the test notification service on it (notification_server.py beside this file).
#pragma once

#include <json/json.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace bustest {

class PrivateSessionBus {
public:
    // Starts the daemon and points DBUS_SESSION_BUS_ADDRESS at it for the life of the object.
    static std::optional<PrivateSessionBus> Start(const qntest::TempDir& dir, std::string* error);
    const std::string& address() const { return address_; }

private:
    PrivateSessionBus() = default;
    std::optional<qntest::ChildProcess> daemon_;
    std::string address_;
    std::unique_ptr<qntest::ScopedEnv> env_;

public:
    PrivateSessionBus(PrivateSessionBus&&) = default;
    PrivateSessionBus& operator=(PrivateSessionBus&&) = default;
};

class NotificationServer {
public:
    // `modes`: how to answer each Notify in turn (see notification_server.py); extra: further options.
    static std::optional<NotificationServer> Start(const qntest::TempDir& dir, const std::string& modes,
                                                   const std::vector<std::string>& extra, std::string* error);
    NotificationServer(NotificationServer&&) = default;
    NotificationServer& operator=(NotificationServer&&) = default;

    // Every line the service recorded, in order.
    std::vector<Json::Value> Records() const;
    std::vector<Json::Value> Calls(const std::string& call) const;
    void Stop();

private:
    NotificationServer() = default;
    std::optional<qntest::ChildProcess> process_;
    std::string log_;
};

} // namespace bustest
