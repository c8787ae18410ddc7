#include "support/fault_proxy.h"

#include "support/peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qntest {

namespace {

int ConnectLoopback(int port) {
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
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> ReadLineFrom(int fd, std::string& buffered,
                                        std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto nl = buffered.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered.substr(0, nl);
            buffered.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        buffered.append(buf, static_cast<std::size_t>(n));
    }
}

Json::Value Failure(const std::string& why) {
    Json::Value v;
    v["ok"] = false;
    v["error"] = why;
    return v;
}

int CountEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

} // namespace

Json::Value Command(const char* name) {
    Json::Value v(Json::objectValue);
    v["cmd"] = name;
    return v;
}

std::optional<FaultProxy> FaultProxy::Start(int targetPort, bool mqtt, std::string* error) {
    std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tools/devstack/fault_proxy.py", "--target",
                                     "127.0.0.1:" + std::to_string(targetPort)};
    if (mqtt) argv.push_back("--mqtt");
    auto child = ChildProcess::Start(argv);
    if (!child) {
        if (error) *error = "the fault proxy could not be started";
        return std::nullopt;
    }
    auto first = child->ReadLine(std::chrono::seconds(15));
    auto second = child->ReadLine(std::chrono::seconds(5));
    if (!first || !second || second->rfind("control ", 0) != 0) {
        if (error) *error = "the fault proxy printed no ports";
        return std::nullopt;
    }
    FaultProxy peer;
    peer.port_ = std::atoi(first->c_str());
    peer.controlPort_ = std::atoi(second->c_str() + 8);
    peer.process_ = std::move(child);
    peer.controlFd_ = ConnectLoopback(peer.controlPort_);
    if (peer.controlFd_ < 0) {
        if (error) *error = "the control port does not answer";
        return std::nullopt;
    }
    return peer;
}

FaultProxy::FaultProxy(FaultProxy&& o) noexcept
    : process_(std::move(o.process_)), port_(o.port_), controlPort_(o.controlPort_), controlFd_(o.controlFd_),
      buffered_(std::move(o.buffered_)) {
    o.controlFd_ = -1;
}

FaultProxy& FaultProxy::operator=(FaultProxy&& o) noexcept {
    if (this != &o) {
        if (controlFd_ >= 0) close(controlFd_);
        process_ = std::move(o.process_);
        port_ = o.port_;
        controlPort_ = o.controlPort_;
        controlFd_ = o.controlFd_;
        buffered_ = std::move(o.buffered_);
        o.controlFd_ = -1;
    }
    return *this;
}

FaultProxy::~FaultProxy() {
    if (controlFd_ >= 0) close(controlFd_);
    if (process_) process_->Kill();
}

Json::Value FaultProxy::Request(const Json::Value& request, std::chrono::milliseconds timeout) {
    return RequestAll({request}, timeout).at(0);
}

std::vector<Json::Value> FaultProxy::RequestAll(const std::vector<Json::Value>& requests,
                                                    std::chrono::milliseconds timeout) {
    std::vector<Json::Value> answers;
    std::string text;
    for (const auto& r : requests) text += JsonLine(r) + "\n";
    if (controlFd_ < 0 || !SendAll(controlFd_, text)) {
        answers.assign(requests.size(), Failure("control connection closed"));
        return answers;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto line = ReadLineFrom(controlFd_, buffered_, deadline);
        if (!line) {
            // A late answer would be taken for the next request's: this connection is done.
            close(controlFd_);
            controlFd_ = -1;
            answers.resize(requests.size(), Failure("no answer"));
            return answers;
        }
        answers.push_back(JsonParse(*line));
    }
    return answers;
}

ProcessFigures ReadProcessFigures(int pid) {
    const std::string base = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
    ProcessFigures f;
    std::istringstream status(ReadFile(base + "/status").value_or(""));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::atol(line.c_str() + 6);
    }
    f.fds = CountEntries(base + "/fd");
    f.threads = CountEntries(base + "/task");
    return f;
}

} // namespace qntest
