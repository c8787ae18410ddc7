// The local push service (tools/devstack/push_service.py) as a test peer: its own certificates and request
// log in a TempDir, its own ports, faults set through its control port.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace qntest {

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

} // namespace qntest
