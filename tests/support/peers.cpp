/*
 * Starts the peer processes on POSIX and talks to them over loopback and Unix sockets. A peer
 * prints its port and then a "control <port>" line, and is steered through that second port:
 * ControlledPeer keeps one connection of JSON lines open, while PushServicePeer opens a new HTTP
 * connection per call. What the push service received is read back from the log file it writes,
 * not asked for over the control port. Recording programs work in a similar way: a shell script
 * appends its arguments to a log, and RecordedRuns splits that log into fields again.
 */
#include "support/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "support/peer_io.h"


namespace qntest {

namespace peerio {

int ConnectLoopback(int port) {
    // Close-on-exec keeps the connection out of programs started later; one that inherited it
    // would hold the connection open after this process closed its end.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the whole test process. One send may take only part of the text, so
        // the loop goes on from `done`.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> ReadLineFrom(int fd, std::string& buffered,
                                        std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The buffer is looked at before the clock, so a line that has already arrived is returned
        // even when the deadline has passed.
        if (auto line = TakeLine(buffered)) return line;
        // Worked out again each round, so a peer that sends a few bytes at a time cannot stretch
        // the wait. Less than a whole millisecond left is cut to 0 and counts as over.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The peer closed the connection or reading failed. An unfinished line stays in `buffered`
        // and is not returned.
        if (n <= 0) return std::nullopt;
        buffered.append(buf, static_cast<std::size_t>(n));
    }
}

void CloseSocket(int fd) { close(fd); }

} // namespace peerio

using namespace peerio;

// ---- Peers with a control port -------------------------------------------------------------------------

std::optional<ControlledPeer> ControlledPeer::Start(const std::vector<std::string>& argv, const std::string& name,
                                                    std::string* error) {
    auto child = ChildProcess::Start(argv);
    if (!child) {
        if (error) *error = name + " could not be started";
        return std::nullopt;
    }
    auto first = child->ReadLine(15s);
    auto second = child->ReadLine(5s);
    // rfind with position 0 matches at the start only, so this is a prefix test. "control " is 8
    // characters long, hence the + 8 below: "control 41234" gives 41234.
    if (!first || !second || second->rfind("control ", 0) != 0) {
        if (error) *error = name + " printed no ports";
        return std::nullopt;
    }
    ControlledPeer peer;
    peer.port_ = std::atoi(first->c_str());
    peer.controlPort_ = std::atoi(second->c_str() + 8);
    peer.process_ = std::move(child);
    return OpenControl(std::move(peer), name, error);
}

void ControlledPeer::Kill() {
    CloseControl();
    if (process_) process_->Kill();
}

// Port 0 in bind lets the system choose a free port, and getsockname then tells which one it was.
// The result is 0 when no port could be had. Each successful call holds one more descriptor.
int ClosedLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    // Left open, bound and not listening, for the life of the process: connections to the port are
    // refused, and no other program of a parallel run can take it meanwhile.
    return ntohs(addr.sin_port);
}

// ---- The push service ------------------------------------------------------------------------------------

namespace {

const char kPython[] = "/usr/bin/python3";

// Four characters decode to three bytes, and EVP_DecodeBlock counts padding as decoded bytes, so
// one byte is taken off for each trailing '='. "QQ==" gives n = 3, less 2, which leaves the single
// byte "A". Text that does not decode gives an empty string, just as empty text does.
std::string Base64Decode(const std::string& text) {
    if (text.empty()) return {};
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t len = static_cast<std::size_t>(n);
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
    out.resize(len);
    return out;
}

// ASCII letters only, whatever the locale; other bytes stay as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// True only for exit status 0 within the timeout; a program that does not start or does not finish
// in time counts as failed.
bool RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    auto child = ChildProcess::Start(argv);
    if (!child) return false;
    auto status = child->Wait(timeout);
    return status && *status == 0;
}

} // namespace

std::vector<std::string> LoggedRequest::Header(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (SameName(n, name)) out.push_back(v);
    return out;
}

// The 16 characters repeat: n = 18 gives "0123456789abcdef01".
std::string GeneratedBody(std::size_t n) {
    static const char pattern[] = "0123456789abcdef";
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = pattern[i % 16];
    return out;
}

bool MakeTestCertificates(const std::string& dir, const std::string& name, const std::string& san) {
    return RunToEnd({"/bin/bash", SourceDir() + "/tools/devstack/make-test-certs.sh", dir, name, san}, 30s);
}

std::unique_ptr<PushServicePeer> PushServicePeer::Start(const Options& options) {
    std::unique_ptr<PushServicePeer> peer(new PushServicePeer());
    peer->certDir_ = options.certDir.empty() ? peer->dir_.path() : options.certDir;
    const std::string cert = peer->certDir_ + "/" + options.certName;
    // A certificate already in certDir is used as it stands, so options.san has an effect only
    // when the certificate is made here. Peers that share a certDir and certName share the
    // certificate.
    if (!ReadFile(cert + ".pem") && !MakeTestCertificates(peer->certDir_, options.certName, options.san))
        return nullptr;
    std::vector<std::string> argv = {kPython, SourceDir() + "/tools/devstack/push_service.py",
                                     "--port", "0", "--control-port", "0",
                                     "--cert", cert + ".pem", "--key", cert + ".key",
                                     "--log", peer->dir_ / "requests.jsonl"};
    for (const auto& f : options.faults) {
        argv.push_back("--fault");
        argv.push_back(f);
    }
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    peer->child_ = ChildProcess::Start(argv, {}, peer->dir_ / "service.stderr");
    if (!peer->child_) return nullptr;
    auto first = peer->child_->ReadLine(15s);
    auto second = peer->child_->ReadLine(15s);
    if (!first || !second || second->rfind("control ", 0) != 0) return nullptr;
    peer->port_ = std::stoi(*first);
    peer->controlPort_ = std::stoi(second->substr(8));
    return peer;
}

// Sends one HTTP request on a connection of its own. "Connection: close" makes the service end the
// connection after its answer, so the end of the stream marks the end of the body and no length
// has to be parsed. `status` must not be null, and is left untouched when null is returned.
std::optional<std::string> PushServicePeer::Control(const std::string& method, const std::string& path,
                                                    const std::string& body, int* status) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(controlPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return std::nullopt;
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    for (std::size_t off = 0; off < request.size();) {
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return std::nullopt;
        }
        off += static_cast<std::size_t>(n);
    }
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in steps of at most a second so that the loop can check the 10 s deadline.
        if (poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    // In "HTTP/1.1 200 OK" the first space is at 8, and atoi reads from 9 up to the next space:
    // 200.
    const std::size_t sp = answer.find(' ');
    const std::size_t end = answer.find("\r\n\r\n");
    if (sp == std::string::npos || end == std::string::npos) return std::nullopt;
    *status = std::atoi(answer.c_str() + sp + 1);
    return answer.substr(end + 4);
}

bool PushServicePeer::SetFaults(const std::string& jsonList) {
    int status = 0;
    // The order matters: Control fills `status` before the right side of && reads it. An empty
    // answer body still counts as an answer.
    return Control("PUT", "/faults", jsonList, &status) && status == 200;
}

bool PushServicePeer::SetRecords(const std::string& jsonObject) {
    int status = 0;
    return Control("PUT", "/records", jsonObject, &status) && status == 200;
}

std::optional<std::string> PushServicePeer::Records() {
    int status = 0;
    auto body = Control("GET", "/records", "", &status);
    if (!body || status != 200) return std::nullopt;
    return body;
}

// The log holds two kinds of line, joined by "seq": the request itself, and a later one with
// "sent" that completes it. Until that second line is there, `sent` stays unset. Lines that do not
// parse are skipped, so a line still being written does no harm.
std::vector<LoggedRequest> PushServicePeer::Requests() const {
    std::vector<LoggedRequest> out;
    // Maps a seq to its index in `out`; a pointer would dangle once the vector grows.
    std::map<int, std::size_t> bySeq;
    Json::CharReaderBuilder builder;
    for (const std::string& line : ReadLines(dir_ / "requests.jsonl")) {
        Json::Value v;
        std::string errors;
        std::istringstream in(line);
        if (!Json::parseFromStream(builder, in, &v, &errors) || !v.isObject()) continue;
        const int seq = v["seq"].asInt();
        if (v.isMember("sent")) {
            auto it = bySeq.find(seq);
            if (it != bySeq.end()) out[it->second].sent = v["sent"].asBool();
            continue;
        }
        LoggedRequest r;
        r.method = v["method"].asString();
        r.target = v["target"].asString();
        for (const auto& h : v["headers"]) {
            // The service writes header bytes as latin-1 text; back to the bytes.
            auto bytes = [](const std::string& utf8) {
                std::string b;
                for (std::size_t i = 0; i < utf8.size(); ++i) {
                    unsigned char c = static_cast<unsigned char>(utf8[i]);
                    // Latin-1 text needs at most two UTF-8 bytes a character. The low two bits of
                    // the first byte and the low six of the second make up the value: C3 A9 gives
                    // 0xC0 | 0x29 = E9.
                    if (c < 0x80) b.push_back(static_cast<char>(c));
                    else if (i + 1 < utf8.size()) b.push_back(static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F)));
                }
                return b;
            };
            r.headers.emplace_back(bytes(h[0].asString()), bytes(h[1].asString()));
        }
        r.head = Base64Decode(v["head"].asString());
        r.body = Base64Decode(v["body"].asString());
        if (v["response"].isString()) r.response = Base64Decode(v["response"].asString());
        // Taken before push_back, while size() is still the index the new entry will get.
        bySeq[seq] = out.size();
        out.push_back(std::move(r));
    }
    return out;
}

// ---- The development player module ---------------------------------------------------------------------

Json::Value LoadedDevPlayer::Control(const Json::Value& request) const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte is left over, and since addr starts out zeroed the path stays terminated.
    std::strncpy(addr.sun_path, controlPath.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return Failure("the player's control socket does not answer");
    }
    std::string buffered;
    Json::Value answer = Failure("no answer");
    if (SendAll(fd, JsonLine(request) + "\n")) {
        if (auto line = ReadLineFrom(fd, buffered, std::chrono::steady_clock::now() + 10s)) answer = JsonParse(*line);
    }
    close(fd);
    return answer;
}

// ---- Recording programs --------------------------------------------------------------------------------

void WriteRecordingProgram(const std::string& path, const std::string& logPath, double sleepSeconds) {
    // The script builds one line and appends it with a single printf: a run with the arguments a
    // and b logs "2", "a" and "b" with tabs between them. logPath stands in single quotes in the
    // script, so it may hold spaces but no single quote.
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << "line=\"$#\"\n"
           // A file handed over as an inherited descriptor is recorded by the path it was opened at.
           << "for a in \"$@\"; do\n"
           << "  case \"$a\" in /proc/self/fd/*|/dev/fd/*) a=\"$(readlink \"/proc/$$/fd/${a##*/}\")\";; esac\n"
           << "  line=\"$line\t$a\"\n"
           << "done\n"
           << "printf '%s\\n' \"$line\" >> '" << logPath << "'\n";
    // The line is logged before the sleep, so a test can see the run while it lasts. With exec,
    // sleep takes over the shell's pid, and a signal to that pid ends the wait itself.
    if (sleepSeconds > 0) script << "exec /bin/sleep " << sleepSeconds << "\n";
    WriteFile(path, script.str());
    chmod(path.c_str(), 0755);
}

// Only builds the value; setting it is left to the caller.
std::string PathWith(const std::string& dir) {
    const char* old = std::getenv("PATH");
    return dir + ":" + (old ? old : "/usr/bin:/bin");
}

// "2\ta\tb" gives {"2", "a", "b"}. Empty arguments are kept as empty fields, and a run without
// arguments gives {"0"}, so field i is argument i.
std::vector<std::vector<std::string>> RecordedRuns(const std::string& logPath) {
    std::vector<std::vector<std::string>> runs;
    for (const auto& line : ReadLines(logPath)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            auto tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        runs.push_back(std::move(fields));
    }
    return runs;
}

} // namespace qntest
