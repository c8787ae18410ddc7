// Peers that tests run for real: the local push broker (node, tools/devstack/broker.js), the local push
// service (Python, tools/devstack/push_service.py) with certificates of its own, the development player
// module loaded into the test process, and recording programs that stand in for programs found on PATH.
// Every peer chooses its own port and is ended, by its pid, with its object.
#pragma once

#include <json/json.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "player/player_interface.h"
#include "support/test_support.h"

namespace qntest {

// One JSON value as one line of text (UTF-8 kept as it is); the value of a JSON text, null when it does
// not parse.
std::string JsonLine(const Json::Value& value);
Json::Value JsonParse(const std::string& text);

// ---- Peers with a control port -------------------------------------------------------------------------

// A peer process that prints its port and then "control <port>" as its first two lines, and answers each
// JSON-line request on that control port with one JSON line. Ended, by its pid, with the object.
class ControlledPeer {
public:
    // Null when it does not start, with "<name> could not be started", "<name> printed no ports" or
    // "<name>'s control port does not answer" in *error.
    static std::optional<ControlledPeer> Start(const std::vector<std::string>& argv, const std::string& name,
                                               std::string* error);
    ControlledPeer(ControlledPeer&& other) noexcept;
    ControlledPeer& operator=(ControlledPeer&& other) noexcept;
    ControlledPeer(const ControlledPeer&) = delete;
    ~ControlledPeer();

    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    int pid() const { return process_ ? process_->pid() : -1; }

    // Several requests written at once, answers read in order, each within `perAnswer`. An answer that does
    // not come is {"ok":false,...}, and so is every later one: the connection is closed then, since a late
    // answer would be taken for the next request's.
    std::vector<Json::Value> RequestAll(const std::vector<Json::Value>& requests, std::chrono::milliseconds perAnswer);
    // Ends the process as a crash would (SIGKILL); requests fail from then on.
    void Kill();

private:
    ControlledPeer() = default;
    void CloseControl();
    // The started peer once its control port answers; null with "<name>'s control port does not answer".
    static std::optional<ControlledPeer> OpenControl(ControlledPeer peer, const std::string& name, std::string* error);
    std::optional<ChildProcess> process_;
    int port_ = 0;
    int controlPort_ = 0;
    int controlFd_ = -1;
    std::string buffered_;
};

// ---- The push broker -----------------------------------------------------------------------------------

// The broker on port 0 with its control port; ended (by its pid) with the object.
class TestBroker {
public:
    // Null (with the reason in *error) when node or the broker's packages are missing.
    static std::optional<TestBroker> Start(std::string* error);

    int port() const { return peer_.port(); }
    // One control request and its answer ({"ok":false,...} when the broker does not answer).
    Json::Value Request(const Json::Value& request);
    // Several requests written at once, answers read in order.
    std::vector<Json::Value> RequestAll(const std::vector<Json::Value>& requests);
    bool PublishToClient(const std::string& clientId, const std::string& payload, int qos = 0);
    // `count` times over in one request; true once the broker has handed on every copy.
    bool PublishToTopic(const std::string& topic, const std::string& payload, int qos = 0, int count = 1);
    // Destroys the client's socket without a DISCONNECT, as a failing network would.
    bool Drop(const std::string& clientId);
    bool WaitClient(const std::string& clientId, int timeoutMs = 10000);
    // Every CONNECT the broker has seen, in order.
    Json::Value Connects();
    // The clients connected now, with the fields of their CONNECT.
    Json::Value Clients();
    // Ends the broker process as a crash would (SIGKILL).
    void Kill() { peer_.Kill(); }

private:
    explicit TestBroker(ControlledPeer peer) : peer_(std::move(peer)) {}
    ControlledPeer peer_;
};

// A loopback port that nobody listens on: held bound, not listening, until the process ends.
int ClosedLoopbackPort();

// A client id of the program's form that no other test uses.
std::string RandomClientId();

// ---- The push service ----------------------------------------------------------------------------------

// One request as the service received it, byte for byte.
struct LoggedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string head;                    // request line and header lines, blank line included
    std::string body;
    std::optional<std::string> response; // the response head the service sent, if any
    std::optional<bool> sent;            // whether the whole answer went out (once known)

    // Values of every header of that name (case-insensitive), in order.
    std::vector<std::string> Header(const std::string& name) const;
};

// Makes DIR/ca.pem (when missing) and DIR/NAME.pem + DIR/NAME.key for the subject alternative names.
bool MakeTestCertificates(const std::string& dir, const std::string& name = "server",
                          const std::string& san = "DNS:localhost,IP:127.0.0.1");

// The service with its own certificates and request log in a TempDir, its own ports, faults set through
// its control port.
class PushServicePeer {
public:
    struct Options {
        std::string certName = "server";               // certificate in certDir (made when missing)
        std::string san = "DNS:localhost,IP:127.0.0.1";
        std::string certDir;                           // empty: the peer's own TempDir
        std::vector<std::string> faults;               // JSON objects for --fault
        std::vector<std::string> extraArgs;
    };
    static std::unique_ptr<PushServicePeer> Start(const Options& options);
    static std::unique_ptr<PushServicePeer> Start() { return Start(Options()); }

    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string caFile() const { return certDir_ + "/ca.pem"; }
    const TempDir& dir() const { return dir_; }
    int pid() const { return child_ ? child_->pid() : -1; }

    // Control port: replace the faults (a JSON list) or the records (a JSON object); GET answers.
    bool SetFaults(const std::string& jsonList);
    bool SetRecords(const std::string& jsonObject);
    std::optional<std::string> Records();

    // The requests logged so far, in arrival order.
    std::vector<LoggedRequest> Requests() const;

private:
    PushServicePeer() = default;
    std::optional<std::string> Control(const std::string& method, const std::string& path,
                                       const std::string& body, int* status);

    TempDir dir_;
    std::string certDir_;
    std::optional<ChildProcess> child_;
    int port_ = 0;
    int controlPort_ = 0;
};

// Bytes of the service's generated bodies ("body_bytes": n).
std::string GeneratedBody(std::size_t n);

// ---- The development player module ---------------------------------------------------------------------

// A fresh player object of the module "QuorPlayer64.dll" in DevPlayerDir() (loaded once per process, never
// unloaded), answering from its config, with its call log and control socket in the test's directory.
struct LoadedDevPlayer {
    IPlayerFunctions* functions = nullptr; // one reference, the caller's to release
    std::string configPath;
    std::string logPath;
    std::string controlPath;

    // The logged calls of that name ("ShowNotification", "PLAYER_CMD_LOGIN", ...), in order.
    std::vector<Json::Value> Calls(const std::string& name) const;
    // The names of every logged call, in order (events left out).
    std::vector<std::string> CallNames() const;
    // One request to the module's control socket and its answer ({"ok":false,...} when none came).
    Json::Value Control(const Json::Value& request) const;
};

// `config` holds the module's config keys; "callLog" and "control" are set here to files in `dir`.
std::optional<LoadedDevPlayer> LoadDevPlayer(const TempDir& dir, Json::Value config, std::string* error);

// ---- Recording programs ----------------------------------------------------------------------------------

// A program at `path` that appends "<argc>\t<arg1>\t<arg2>..." to `logPath` per run and then sleeps
// `sleepSeconds` (for stand-ins of programs that take a while).
void WriteRecordingProgram(const std::string& path, const std::string& logPath, double sleepSeconds = 0);
// PATH with `dir` in front.
std::string PathWith(const std::string& dir);
// Lines of a recording program's log, split at tabs.
std::vector<std::vector<std::string>> RecordedRuns(const std::string& logPath);

} // namespace qntest
