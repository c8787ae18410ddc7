// The fault proxy (tools/devstack/fault_proxy.py) as a test peer: started on port 0 in front of a target
// port, controlled by JSON-line requests on its control port, ended by its pid with its object. And the
// figures of a process that the reliability tests compare before and after a run.
#pragma once

#include <json/json.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "support/peers.h"

namespace qntest {

// {"cmd": name}, to which the caller adds the request's members.
Json::Value Command(const char* name);

class FaultProxy {
public:
    // Forwards 127.0.0.1:port() to 127.0.0.1:targetPort; `mqtt` follows the MQTT packets (cuts aimed at a
    // packet type, the PUBLISH packets that went through whole). Null, with the reason in *error, when it
    // does not start.
    static std::optional<FaultProxy> Start(int targetPort, bool mqtt, std::string* error);

    int port() const { return peer_.port(); }
    int controlPort() const { return peer_.controlPort(); }
    int pid() const { return peer_.pid(); }

    // One request and its answer; {"ok":false,"error":...} when the peer does not answer in time.
    Json::Value Request(const Json::Value& request, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool Ok(const Json::Value& request) { return Request(request)["ok"].asBool(); }

private:
    explicit FaultProxy(ControlledPeer peer) : peer_(std::move(peer)) {}
    ControlledPeer peer_;
};

// Resident memory, open file descriptors and threads of a process (this one for pid 0), from /proc.
struct ProcessFigures {
    long rssKb = -1;
    int fds = -1;
    int threads = -1;
};
ProcessFigures ReadProcessFigures(int pid = 0);

} // namespace qntest
