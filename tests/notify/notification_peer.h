// The test notification service (notification_server.py beside this file) on the session bus of
// DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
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
    // Clicks each notification (twice) and then closes it, as a user does in the desktop's list long
    // after its wait; from another connection when `spoofed`. True once the service has sent them all.
    bool Invoke(const std::vector<std::uint32_t>& ids, bool spoofed = false) const;
    // Sends `count` NotificationClosed signals for ids it never gave, as other programs' notifications
    // would; true once they are all sent.
    bool Flood(unsigned count) const;
    void Stop();

private:
    NotificationServer() = default;
    std::optional<qntest::ChildProcess> process_;
    std::string log_;
};

// A private session bus like qntest::PrivateSessionBus, but one that starts the services of `serviceDir`
// on demand (D-Bus activation); DBUS_SESSION_BUS_ADDRESS names it for the life of the object. The
// services find the bus in DBUS_STARTER_ADDRESS.
class ActivatingSessionBus {
public:
    static std::unique_ptr<ActivatingSessionBus> Start(const qntest::TempDir& dir, const std::string& serviceDir,
                                                       std::string* error);

private:
    ActivatingSessionBus() = default;
    std::optional<qntest::ChildProcess> daemon_;
    std::unique_ptr<qntest::ScopedEnv> env_;
};

// The inodes of this process's sockets (from /proc/self/fd), so that a test finds the one a call opened.
std::set<unsigned long> SocketInodes();
// The bytes waiting in the receive queue of this process's Unix socket `inode` (ss -x's Recv-Q);
// nullopt when ss does not list it.
std::optional<long> ReceiveQueueBytes(unsigned long inode);

// Standard error into a file for the life of the object, so that a test reads the diagnostics written
// meanwhile.
class StderrCapture {
public:
    explicit StderrCapture(std::string path);
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    std::vector<std::string> Lines() const;

private:
    std::string path_;
    int saved_ = -1;
};

} // namespace bustest
