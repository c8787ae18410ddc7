/*
 * Starts a session bus of its own for a test and runs the notification test service on it. The bus
 * must be started first and outlive the service, which finds it through DBUS_SESSION_BUS_ADDRESS.
 * From then on the service reports through its log file: Records parses it afresh on each call and
 * Calls picks out one kind of call.
 */
#include "session_bus.h"

#include <atomic>
#include <sstream>

namespace bustest {

using namespace std::chrono_literals;

namespace {

// Text that is not valid JSON, an empty line included, becomes null, which Records then drops; the
// parser's message is discarded.
Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value v;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &v, &errors)) return Json::Value(Json::nullValue);
    return v;
}

} // namespace

std::optional<PrivateSessionBus> PrivateSessionBus::Start(const qntest::TempDir& dir, std::string* error) {
    // No service directories: nothing on the machine can be started on demand on this bus.
    const std::string config = dir / "session-bus.conf";
    // unix:dir lets the daemon choose the socket's name inside the test's directory, so the
    // address is known only once it is printed.
    const std::string text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir=" + dir.path() +
                             "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    if (!qntest::WriteFile(config, text)) {
        if (error) *error = "cannot write the bus config";
        return std::nullopt;
    }
    // --nofork keeps the daemon as the direct child that daemon_ controls, and --print-address=1
    // sends the address to the standard output read below.
    auto daemon = qntest::ChildProcess::Start(
        {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"}, {},
        dir / "dbus-daemon.log");
    if (!daemon) {
        if (error) *error = "dbus-daemon could not be started";
        return std::nullopt;
    }
    auto address = daemon->ReadLine(10s);
    if (!address || address->empty()) {
        if (error) *error = "dbus-daemon printed no address";
        return std::nullopt;
    }
    PrivateSessionBus bus;
    bus.daemon_ = std::move(daemon);
    bus.address_ = *address;
    // Comes last, so every failure above leaves the environment as it was. Held by pointer, the
    // ScopedEnv stays in place when the bus is moved out to the caller, and the variable stays
    // set.
    bus.env_ = std::make_unique<qntest::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus.address_);
    return bus;
}

std::optional<NotificationServer> NotificationServer::Start(const qntest::TempDir& dir, const std::string& modes,
                                                            const std::vector<std::string>& extra, std::string* error) {
    static std::atomic<int> serial{0};
    NotificationServer server;
    server.log_ = dir / ("notifications-" + std::to_string(serial++) + ".jsonl");
    std::vector<std::string> argv = {"/usr/bin/python3", qntest::SourceDir() + "/tests/notify/notification_server.py",
                                     server.log_, "--modes", modes};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto process = qntest::ChildProcess::Start(argv, {}, server.log_ + ".stderr");
    if (!process) {
        if (error) *error = "the notification service could not be started";
        return std::nullopt;
    }
    // Waiting for this line keeps a test from calling the service before it reports itself ready.
    auto ready = process->ReadLine(15s);
    if (!ready || *ready != "ready") {
        if (error) *error = "the notification service did not get ready";
        return std::nullopt;
    }
    server.process_ = std::move(process);
    return server;
}

std::vector<Json::Value> NotificationServer::Records() const {
    std::vector<Json::Value> out;
    for (const auto& line : qntest::ReadLines(log_)) {
        Json::Value v = Parse(line);
        // The service may still be appending, so a test that needs a certain record may have to
        // call again.
        if (v.isObject()) out.push_back(v);
    }
    return out;
}

std::vector<Json::Value> NotificationServer::Calls(const std::string& call) const {
    std::vector<Json::Value> out;
    for (const auto& r : Records())
        if (r["call"].asString() == call) out.push_back(r);
    return out;
}

// Ends the process but keeps log_, so Records and Calls can still read what was written before.
void NotificationServer::Stop() {
    if (process_) process_->Kill();
}

} // namespace bustest
