// Peer programs that print their service port as the first line of their output and "control <port>" as
// the second, then answer JSON-line requests on that control port: the push broker
// (tools/devstack/broker.js) and the fault proxy (tools/devstack/fault_proxy.py). Each is started on port 0
// and ended, by its pid, with its object.
#pragma once

#include <json/json.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qntest {

// {"cmd": name}, to which the caller adds the request's members.
Json::Value Command(const char* name);
std::string CompactJson(const Json::Value& value);
Json::Value ParseJsonText(const std::string& text); // null when it does not parse

class ControlledPeer {
public:
    // Null, with the reason in *error, when the program does not start or prints no ports.
    static std::optional<ControlledPeer> Start(const std::vector<std::string>& argv, std::string* error);
    ControlledPeer(ControlledPeer&& other) noexcept;
    ControlledPeer& operator=(ControlledPeer&& other) noexcept;
    ControlledPeer(const ControlledPeer&) = delete;
    ~ControlledPeer();

    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    int pid() const { return process_ ? process_->pid() : -1; }

    // One request and its answer; {"ok":false,"error":...} when the peer does not answer in time.
    Json::Value Request(const Json::Value& request, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Several requests written at once, answers read in order.
    std::vector<Json::Value> RequestAll(const std::vector<Json::Value>& requests,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool Ok(const Json::Value& request) { return Request(request)["ok"].asBool(); }
    // Ends the peer as a crash would (SIGKILL).
    void Kill();

private:
    ControlledPeer() = default;
    std::optional<ChildProcess> process_;
    int port_ = 0;
    int controlPort_ = 0;
    int controlFd_ = -1;
    std::string buffered_;
};

// The local push broker; null (with the reason) when node or its packages are missing.
std::optional<ControlledPeer> StartBroker(std::string* error);
// The fault proxy on a port of its own, forwarding to 127.0.0.1:targetPort; `mqtt` follows MQTT packets.
std::optional<ControlledPeer> StartFaultProxy(int targetPort, bool mqtt, std::string* error);

// Resident memory, open file descriptors and threads of a process (this one for pid 0), from /proc.
struct ProcessFigures {
    long rssKb = -1;
    int fds = -1;
    int threads = -1;
};
ProcessFigures ReadProcessFigures(int pid = 0);

} // namespace qntest
