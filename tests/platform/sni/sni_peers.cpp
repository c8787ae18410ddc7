/*
 * Runs a Python tray host as a child process and lets a test drive it with JSON requests over a
 * Unix socket. Start has to succeed first, since it sets the socket path that Request connects to.
 * The other queries build a small command object and pass it through Request, which opens a new
 * connection each time. While waiting for a condition or an answer, the code keeps pumping the
 * platform's messages, so windows living in the test process go on working.
 */
#include "sni_peers.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/window_system.h"
#include "support/peers.h"

namespace snitest {

// The condition is tested after a pump and before the deadline, so even a zero timeout gives it
// one chance. A condition that itself blocks can overrun the timeout.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        platform::PumpMessages();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

void PumpFor(std::chrono::milliseconds time) {
    PumpUntil([] { return false; }, time);
}

std::optional<TrayHost> TrayHost::Start(const qntest::TempDir& dir, std::string* error, bool withHost,
                                        const std::vector<std::string>& options) {
    // Gives each host in this process its own socket name, tray-0.sock and then tray-1.sock, even
    // within one directory.
    static std::atomic<int> serial{0};
    TrayHost host;
    host.control_ = dir / ("tray-" + std::to_string(serial++) + ".sock");
    std::vector<std::string> argv{"/usr/bin/python3", qntest::SourceDir() + "/tests/platform/sni/tray_host.py",
                                  host.control_};
    if (!withHost) argv.push_back("--no-host");
    argv.insert(argv.end(), options.begin(), options.end());
    auto process = qntest::ChildProcess::Start(argv);
    if (!process) {
        if (error) *error = "the tray host could not be started";
        return std::nullopt;
    }
    // Request connects once without retrying, so the host must report itself ready before anyone
    // gets the object.
    auto ready = process->ReadLine(15s);
    if (!ready || *ready != "ready") {
        if (error) *error = "the tray host did not get ready";
        return std::nullopt;
    }
    host.process_ = std::move(process);
    return host;
}

// Failures come back as an object with an "error" member, which callers test for; nothing is
// thrown here for them.
Json::Value TrayHost::Request(const Json::Value& request, std::chrono::milliseconds timeout) {
    auto failure = [](const std::string& message) {
        Json::Value v;
        v["error"] = "test";
        v["message"] = message;
        return v;
    };
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("no socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, control_.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return failure("the tray host does not listen");
    }
    Json::StreamWriterBuilder writer;
    // Without indentation the JSON stays on one line, so the newline added below marks the end of
    // the request.
    writer["indentation"] = "";
    const std::string line = Json::writeString(writer, request) + "\n";
    // MSG_NOSIGNAL turns a vanished host into a failed send instead of a SIGPIPE that would end
    // the test.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        close(fd);
        return failure("request not sent");
    }
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (answer.empty() || answer.back() != '\n') {
        platform::PumpMessages();
        if (std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            return failure("no answer in time to " + line);
        }
        pollfd p{fd, POLLIN, 0};
        // Waits at most 2 ms, so messages are pumped and the deadline checked between reads.
        if (poll(&p, 1, 2) <= 0) continue;
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    platform::PumpMessages();
    Json::Value v = qntest::JsonParse(answer);
    return v.isObject() ? v : failure("unreadable answer: " + answer);
}

Json::Value TrayHost::Call(const std::string& target, const std::string& method, const std::string& signature,
                           const Json::Value& args) {
    Json::Value r;
    r["cmd"] = "call";
    r["target"] = target;
    r["method"] = method;
    r["signature"] = signature;
    r["args"] = args;
    return Request(r);
}

Json::Value TrayHost::Properties(const std::string& target) {
    Json::Value r;
    r["cmd"] = "get_all";
    r["target"] = target;
    return Request(r)["props"];
}

Json::Value TrayHost::OpenMenu() {
    Json::Value args(Json::arrayValue);
    args.append(0);
    Call("menu", "AboutToShow", "i", args);
    Json::Value r;
    r["cmd"] = "layout";
    return Request(r);
}

// Skips the item named other; if several remain, the last one listed wins. Gives null on timeout.
Json::Value TrayHost::WaitForItem(std::chrono::milliseconds timeout, const std::string& other) {
    Json::Value found(Json::nullValue);
    PumpUntil(
        [&] {
            Json::Value r;
            r["cmd"] = "items";
            const Json::Value items = Request(r)["items"];
            for (const Json::Value& item : items)
                if (item["name"].asString() != other) found = item;
            return !found.isNull();
        },
        timeout);
    return found;
}

// A positive count waits for that many signals; zero takes the events logged so far.
std::vector<Json::Value> TrayHost::Signals(const std::string& signal, int count, std::chrono::milliseconds timeout) {
    Json::Value r;
    if (count > 0) {
        r["cmd"] = "wait";
        r["signal"] = signal;
        r["count"] = count;
        // Milliseconds become seconds, so 1500 is sent as 1.5.
        r["timeout"] = static_cast<double>(timeout.count()) / 1000.0;
    } else {
        r["cmd"] = "events";
    }
    std::vector<Json::Value> out;
    // The extra 10 s let the host's own wait run out and its answer arrive before Request gives
    // up.
    const Json::Value answer = Request(r, timeout + 10s);
    for (const Json::Value& e : answer["events"])
        if (e["signal"].asString() == signal) out.push_back(e);
    return out;
}

// An empty result means either no owner or a failed request.
std::string TrayHost::Owner(const std::string& name) {
    Json::Value r;
    r["cmd"] = "owner";
    r["name"] = name;
    const Json::Value owner = Request(r)["owner"];
    return owner.isString() ? owner.asString() : "";
}

void TrayHost::Kill() {
    if (process_) process_->Kill();
}

} // namespace snitest
