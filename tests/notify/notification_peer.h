// The test notification service (notification_server.py beside this file) on the session bus of
// DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <json/json.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace bustest {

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
