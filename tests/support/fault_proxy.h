// The fault proxy (tools/devstack/fault_proxy.py) as a test peer: started on port 0 in front of a target
// port, controlled by JSON-line requests on its control port, ended by its pid with its object. And the
// figures of a process that the reliability tests compare before and after a run.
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

class FaultProxy {
public:
    // Forwards 127.0.0.1:port() to 127.0.0.1:targetPort; `mqtt` follows the MQTT packets (cuts aimed at a
    // packet type, the PUBLISH packets that went through whole). Null, with the reason in *error, when it
    // does not start.
    static std::optional<FaultProxy> Start(int targetPort, bool mqtt, std::string* error);
    FaultProxy(FaultProxy&& other) noexcept;
    FaultProxy& operator=(FaultProxy&& other) noexcept;
    FaultProxy(const FaultProxy&) = delete;
    ~FaultProxy();

    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    int pid() const { return process_ ? process_->pid() : -1; }

    // One request and its answer; {"ok":false,"error":...} when the peer does not answer in time.
    Json::Value Request(const Json::Value& request, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Several requests written at once, answers read in order.
    std::vector<Json::Value> RequestAll(const std::vector<Json::Value>& requests,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool Ok(const Json::Value& request) { return Request(request)["ok"].asBool(); }

private:
    FaultProxy() = default;
    std::optional<ChildProcess> process_;
    int port_ = 0;
    int controlPort_ = 0;
    int controlFd_ = -1;
    std::string buffered_;
};

// Resident memory, open file descriptors and threads of a process (this one for pid 0), from /proc.
struct ProcessFigures {
    long rssKb = -1;
    int fds = -1;
    int threads = -1;
};
ProcessFigures ReadProcessFigures(int pid = 0);

} // namespace qntest
