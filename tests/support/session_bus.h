// A private D-Bus session bus for one test: its own dbus-daemon, with no service directories, so nothing
// on the machine is started on demand on it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace qntest {

class PrivateSessionBus {
public:
    // Starts the daemon (listening in `dir`, its output in dir/dbus-daemon.log) and points
    // DBUS_SESSION_BUS_ADDRESS at it for the life of the object; null with the reason in *error.
    static std::unique_ptr<PrivateSessionBus> Start(const TempDir& dir, std::string* error);
    const std::string& address() const { return address_; }
    // Ends the daemon at once (SIGKILL), as when the session's bus goes away.
    void Kill() {
        if (daemon_) daemon_->Kill();
    }

private:
    PrivateSessionBus() = default;
    std::optional<ChildProcess> daemon_;
    std::string address_;
    std::unique_ptr<ScopedEnv> env_;
};

} // namespace qntest
