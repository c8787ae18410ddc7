/*
 * Writes a bus configuration into the test's directory, starts dbus-daemon on it and takes the bus
 * address from the first line the daemon prints. The environment variable is changed last, so a
 * failed start leaves the environment as it was.
 */
#include "support/session_bus.h"

namespace qntest {

std::unique_ptr<PrivateSessionBus> PrivateSessionBus::Start(const TempDir& dir, std::string* error) {
    const std::string config = dir / "session-bus.conf";
    const std::string text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir=" + dir.path() +
                             "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    if (!WriteFile(config, text)) {
        if (error) *error = "cannot write the bus config";
        return nullptr;
    }
    // With --nofork the daemon stays the process that ChildProcess holds, so Kill reaches it;
    // --print-address=1 sends the address to the pipe that ReadLine reads.
    auto daemon = ChildProcess::Start(
        {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"}, {},
        dir / "dbus-daemon.log");
    if (!daemon) {
        if (error) *error = "dbus-daemon could not be started";
        return nullptr;
    }
    auto address = daemon->ReadLine(10s);
    if (!address || address->empty()) {
        if (error) *error = "dbus-daemon printed no address";
        return nullptr;
    }
    // Until here the local `daemon` owns the process, and its destructor ends it on an early
    // return.
    std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus);
    bus->daemon_ = std::move(daemon);
    bus->address_ = *address;
    bus->env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus->address_);
    return bus;
}

} // namespace qntest
