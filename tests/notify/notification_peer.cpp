/*
 * Runs the notification test service and a D-Bus session bus as child processes, and lets a test
 * look at its own sockets and standard error. A bus must be up and named in
 * DBUS_SESSION_BUS_ADDRESS before the service starts, since the service joins it. What the service
 * saw comes back through a log file, which Records parses and Calls filters; commands go the other
 * way over the bus, through one dbus-send run per call. Both Start functions hand out an object
 * only after the child has printed its first line.
 */
#include "notification_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "support/peers.h"

namespace bustest {

using namespace std::chrono_literals;

std::optional<NotificationServer> NotificationServer::Start(const qntest::TempDir& dir, const std::string& modes,
                                                            const std::vector<std::string>& extra, std::string* error) {
    // Numbers the log files so that servers sharing a directory keep their records apart: the
    // first writes notifications-0.jsonl and notifications-0.jsonl.stderr, the next
    // notifications-1.jsonl.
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
    auto ready = process->ReadLine(15s);
    // A first line other than exactly "ready", or none within 15 seconds, counts as a failed
    // start.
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
        Json::Value v = qntest::JsonParse(line);
        if (v.isObject()) out.push_back(v);
    }
    return out;
}

std::vector<Json::Value> NotificationServer::Calls(const std::string& call) const {
    std::vector<Json::Value> out;
    // A record without "call" reads as an empty string here, so it is left out unless `call` is
    // empty too.
    for (const auto& r : Records())
        if (r["call"].asString() == call) out.push_back(r);
    return out;
}

namespace {

// A call of the service's test interface through dbus-send, which waits for the answer.
bool CallTest(const std::vector<std::string>& arguments) {
    // --print-reply makes dbus-send wait for the reply and exit with an error if the call fails;
    // without it, true would not mean that the service had finished.
    std::vector<std::string> argv = {"dbus-send", "--session", "--print-reply", "--reply-timeout=60000",
                                     "--dest=org.freedesktop.Notifications", "/org/freedesktop/Notifications"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto process = qntest::ChildProcess::Start(argv);
    if (!process) return false;
    // Reads the reply to its end and discards it, so that dbus-send cannot block on a full pipe
    // before Wait.
    while (process->ReadLine(60s)) {
    }
    return process->Wait(60s) == std::optional<int>(0);
}

} // namespace

bool NotificationServer::Invoke(const std::vector<std::uint32_t>& ids, bool spoofed) const {
    std::string list;
    // Ids 3 and 7 give "3,7", hence the argument "array:uint32:3,7".
    for (std::uint32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return CallTest({"kr.quor.Test.Invoke", "array:uint32:" + list, spoofed ? "boolean:true" : "boolean:false"});
}

bool NotificationServer::Flood(unsigned count) const {
    return CallTest({"kr.quor.Test.Flood", "uint32:" + std::to_string(count)});
}

void NotificationServer::Stop() {
    if (process_) process_->Kill();
}

std::unique_ptr<ActivatingSessionBus> ActivatingSessionBus::Start(const qntest::TempDir& dir,
                                                                  const std::string& serviceDir, std::string* error) {
    const std::string config = dir / "activating-bus.conf";
    // The servicedir element is what allows activation. The policy is needed because a bus without
    // allow rules lets nobody own a name, and the service must own org.freedesktop.Notifications.
    const std::string text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir=" + dir.path() +
                             "</listen><auth>EXTERNAL</auth><servicedir>" + serviceDir +
                             "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    if (!qntest::WriteFile(config, text)) {
        if (error) *error = "cannot write the bus config";
        return nullptr;
    }
    auto daemon = qntest::ChildProcess::Start(
        {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"}, {},
        dir / "activating-bus.log");
    auto address = daemon ? daemon->ReadLine(10s) : std::nullopt;
    if (!address || address->empty()) {
        if (error) *error = "dbus-daemon did not start";
        return nullptr;
    }
    std::unique_ptr<ActivatingSessionBus> bus(new ActivatingSessionBus);
    bus->daemon_ = std::move(daemon);
    // Set only once the daemon has answered, so a failed start leaves the variable alone. env_ is
    // declared after daemon_ and so destroyed first: the variable stops naming this bus before
    // daemon_ goes.
    bus->env_ = std::make_unique<qntest::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", *address);
    return bus;
}

std::set<unsigned long> SocketInodes() {
    std::set<unsigned long> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // A descriptor closed since it was listed makes read_symlink fail; it is skipped like
        // files and pipes.
        if (ec || target.rfind("socket:[", 0) != 0) continue;
        // "socket:[" is 8 characters long, so "socket:[48213]" leaves "48213]", and stoul stops at
        // the bracket.
        out.insert(std::stoul(target.substr(8)));
    }
    return out;
}

std::optional<long> ReceiveQueueBytes(unsigned long inode) {
    auto ss = qntest::ChildProcess::Start({"ss", "-x", "-a", "-n"});
    if (!ss) return std::nullopt;
    std::optional<long> found;
    // Netid State Recv-Q Send-Q Local-Address Port Peer-Address Port
    while (auto line = ss->ReadLine(10s)) {
        std::istringstream in(*line);
        std::string netid, state, local, port;
        long recvQ = 0, sendQ = 0;
        // The heading fails here, as "Recv-Q" is not a number.
        if (!(in >> netid >> state >> recvQ >> sendQ >> local >> port)) continue;
        // For Unix sockets the local port column holds the inode: "u_str ESTAB 512 0 * 48213 *
        // 48214" gives 512 for 48213. The peer's inode is never read, so it cannot match. The loop
        // goes on after a match to drain the output before Wait.
        if (port == std::to_string(inode)) found = recvQ;
    }
    ss->Wait(10s);
    return found;
}

StderrCapture::StderrCapture(std::string path) : path_(std::move(path)) {
    // Text buffered before the capture belongs to the old target, so it is flushed before
    // descriptor 2 changes.
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // dup2 does not copy O_CLOEXEC, so child processes inherit the captured descriptor 2. If
        // open failed, standard error stays where it was.
        dup2(fd, 2);
        close(fd);
    }
}

StderrCapture::~StderrCapture() {
    // Flushed while descriptor 2 still points at the file, or the last diagnostics would land in
    // the restored stream.
    std::fflush(stderr);
    if (saved_ >= 0) {
        dup2(saved_, 2);
        close(saved_);
    }
}

std::vector<std::string> StderrCapture::Lines() const { return qntest::ReadJournalLines(path_); }

} // namespace bustest
