#include "control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "json_line.h"

namespace devplayer {

namespace {

constexpr std::size_t MAX_COMMAND_LINE = 64 * 1024;
constexpr int MAX_CONTROL_CONNECTIONS = 32;
constexpr auto CONTROL_IDLE_LIMIT = std::chrono::seconds(30);

Json::Value TooLong() {
    Json::Value a;
    a["ok"] = false;
    a["error"] = "command line too long";
    return a;
}

int BindControl(const std::string& path, std::string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = "path longer than a socket address holds";
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // A socket left behind by an ended run is replaced; one that still answers belongs to someone else.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (!live) ::unlink(path.c_str());
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Connection {
    int fd;
    std::string buffer;
    std::chrono::steady_clock::time_point lastActive;
};

void SendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    for (int rounds = 0; done < text.size() && rounds < 1000; ++rounds) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
        } else {
            return;
        }
    }
}

// Answers each complete line; false when the connection is to be closed.
bool Drain(Connection& c, bool atEnd, const ControlSocket::Handler& handle) {
    for (;;) {
        const auto nl = c.buffer.find('\n');
        if (nl == std::string::npos) break;
        std::string line = c.buffer.substr(0, nl);
        c.buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        SendAll(c.fd, CompactJson(handle(line)) + "\n");
    }
    if (c.buffer.size() > MAX_COMMAND_LINE) {
        SendAll(c.fd, CompactJson(TooLong()) + "\n");
        return false;
    }
    if (atEnd && c.buffer.find_first_not_of(" \t\r") != std::string::npos) {
        SendAll(c.fd, CompactJson(handle(c.buffer)) + "\n");
        c.buffer.clear();
    }
    return !atEnd;
}

void Serve(int wakeFd, int listenFd, std::string path, ControlSocket::Handler handle) {
    std::vector<Connection> conns;
    try {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({wakeFd, POLLIN, 0});
            fds.push_back({listenFd, POLLIN, 0});
            for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
            const int r = ::poll(fds.data(), fds.size(), 1000);
            if (r < 0 && errno != EINTR) break;
            if (fds[0].revents) break;
            const auto now = std::chrono::steady_clock::now();
            std::vector<Connection> kept;
            for (std::size_t i = 0; i < conns.size(); ++i) {
                Connection& c = conns[i];
                bool keep = true;
                if (fds[i + 2].revents) {
                    char buf[4096];
                    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        c.buffer.append(buf, static_cast<std::size_t>(n));
                        c.lastActive = now;
                        keep = Drain(c, false, handle);
                    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                        Drain(c, true, handle);
                        keep = false;
                    }
                } else if (now - c.lastActive > CONTROL_IDLE_LIMIT) {
                    keep = false;
                }
                if (keep) kept.push_back(std::move(c));
                else ::close(c.fd);
            }
            conns = std::move(kept);
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    if (conns.size() >= MAX_CONTROL_CONNECTIONS) ::close(fd);
                    else conns.push_back({fd, {}, now});
                }
            }
        }
    } catch (...) { // the control thread's top: it still closes what it holds
    }
    for (auto& c : conns) ::close(c.fd);
    ::close(listenFd);
    ::unlink(path.c_str());
}

} // namespace

ControlSocket::~ControlSocket() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool ControlSocket::Start(const std::string& path, Handler handler, std::string& error) {
    const int fd = BindControl(path, error);
    if (fd < 0) return false;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return true;
    }
    try {
        std::thread(Serve, wakeFd_, fd, path, std::move(handler)).detach();
    } catch (const std::system_error&) { // no thread: no control socket
        ::close(fd);
        ::unlink(path.c_str());
    }
    return true;
}

void ControlSocket::Stop() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

} // namespace devplayer
