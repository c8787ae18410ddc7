/*
 * Runs a small command server on a thread of its own: a client sends lines, and each non-blank one
 * gets a JSON answer. Two sets of helpers with the same names, one for Winsock and one for POSIX,
 * let the code below them serve both. Start binds the address and launches Serve, which from then
 * on owns the listening socket, the connections and the control file, and cleans them up when it
 * ends. Stop signals a wake descriptor that Serve polls along with its sockets, then joins; the
 * object keeps that descriptor until destruction.
 */
#include "control_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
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

#ifdef _WIN32
// Sockets as the control code uses them: Winsock's, kept in an int (their values fit).
using ssize_t_ = int;
int CloseSocket(int fd) { return closesocket(static_cast<SOCKET>(fd)); }
bool WouldBlock() {
    const int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINTR;
}
int PollSockets(std::vector<WSAPOLLFD>& fds, int timeoutMs) {
    return WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
}
WSAPOLLFD PollEntry(int fd) { return WSAPOLLFD{static_cast<SOCKET>(fd), POLLRDNORM, 0}; }
int AcceptSocket(int listenFd) {
    const SOCKET s = accept(static_cast<SOCKET>(listenFd), nullptr, nullptr);
    if (s == INVALID_SOCKET) return -1;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    return static_cast<int>(s);
}
// The wake of the control thread: a loopback UDP socket that sends to itself.
int MakeWake() {
    // Port 0 lets the system choose and getsockname reads the choice. Connecting the socket to its
    // own address lets a plain send arrive at the same socket, and makes it take datagrams from no
    // other address.
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closesocket(s);
        return -1;
    }
    return static_cast<int>(s);
}
void SignalWake(int fd) {
    const char byte = 1;
    send(static_cast<SOCKET>(fd), &byte, 1, 0);
}
ssize_t_ SendSome(int fd, const char* data, std::size_t size) {
    return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}
// A short wait before the next try.
bool AwaitWritable(int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}
void RemoveControlFile(const std::string& path) { DeleteFileA(path.c_str()); }

// Wine has no Unix sockets: a loopback port, whose number the control file holds ("<port>\n").
int BindControl(const std::string& path, std::string& error) {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) {
        error = "Windows Sockets did not start";
        return -1;
    }
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = "no socket: " + std::to_string(WSAGetLastError());
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error = "no loopback port: " + std::to_string(WSAGetLastError());
        closesocket(s);
        return -1;
    }
    // Written beside the target and then renamed over it, so a client waiting for the file doesn't
    // read a half-written port. error has to be empty on entry, since the test below takes any
    // text in it as a failed write.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << ntohs(addr.sin_port) << "\n";
        if (!out.flush()) error = "cannot write " + tmp;
    }
    if (!error.empty() || !MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        if (error.empty()) error = "cannot write " + path;
        closesocket(s);
        return -1;
    }
    return static_cast<int>(s);
}
#else
using ssize_t_ = ssize_t;
int CloseSocket(int fd) { return ::close(fd); }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
int PollSockets(std::vector<pollfd>& fds, int timeoutMs) {
    const int r = ::poll(fds.data(), fds.size(), timeoutMs);
    // A signal that interrupts the wait counts as a timeout, so Serve doesn't take it for a
    // failure and end.
    return r < 0 && errno == EINTR ? 0 : r;
}
pollfd PollEntry(int fd) { return pollfd{fd, POLLIN, 0}; }
int AcceptSocket(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }
int MakeWake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
void SignalWake(int fd) {
    // An eventfd takes an eight-byte integer. Serve doesn't read it back, so the wake stays
    // pending until it is seen.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}
// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE would
// by default end the host process.
ssize_t_ SendSome(int fd, const char* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }
bool AwaitWritable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 2000) > 0;
}
void RemoveControlFile(const std::string& path) { ::unlink(path.c_str()); }

int BindControl(const std::string& path, std::string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, because the terminating zero needs a byte: with Linux's 108-byte
    // sun_path the longest path is 107 bytes.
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
    // lstat and S_ISSOCK keep the unlink away from ordinary files and symbolic links. With one of
    // those, or a live socket, in the way, the bind below fails and its error is reported.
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
#endif

// One client: the bytes not yet made into a line, and when it last sent something. It doesn't
// close fd by itself; Serve does.
struct Connection {
    int fd;
    std::string buffer;
    std::chrono::steady_clock::time_point lastActive;
};

void SendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    // The limit on rounds and the wait in AwaitWritable keep a client that stops reading from
    // holding the control thread for good. Giving up is silent: the caller isn't told that the
    // text was cut short.
    for (int rounds = 0; done < text.size() && rounds < 1000; ++rounds) {
        const ssize_t_ n = SendSome(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && WouldBlock()) {
            if (!AwaitWritable(fd)) return;
        } else {
            return;
        }
    }
}

// Answers each complete line; false when the connection is to be closed.
bool Drain(Connection& c, bool atEnd, const ControlSocket::Handler& handle) {
    // One read may hold several lines or part of one: "a\nb" answers a and keeps b until more
    // arrives.
    for (;;) {
        const auto nl = c.buffer.find('\n');
        if (nl == std::string::npos) break;
        std::string line = c.buffer.substr(0, nl);
        c.buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        SendAll(c.fd, CompactJson(handle(line)) + "\n");
    }
    // Checked once the complete lines are gone, so it measures the unfinished rest alone; exactly
    // 65536 bytes are still allowed.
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
#ifndef _WIN32
    pthread_setname_np(pthread_self(), kControlThreadName); // found by name among the host's threads
#endif
    std::vector<Connection> conns;
    try {
        for (;;) {
            // Rebuilt each round: entry 0 is the wake, entry 1 the listener, and connection i is
            // at i + 2.
            std::vector<decltype(PollEntry(0))> fds;
            fds.push_back(PollEntry(wakeFd));
            fds.push_back(PollEntry(listenFd));
            for (const auto& c : conns) fds.push_back(PollEntry(c.fd));
            // Returns at least about once a second, so that connections silent for more than 30
            // seconds are closed even when nothing arrives.
            const int r = PollSockets(fds, 1000);
            if (r < 0) break;
            if (fds[0].revents) break;
            const auto now = std::chrono::steady_clock::now();
            std::vector<Connection> kept;
            for (std::size_t i = 0; i < conns.size(); ++i) {
                Connection& c = conns[i];
                bool keep = true;
                // poll also reports hang-ups and errors that weren't asked for; recv then tells
                // them apart as 0 or a failure.
                if (fds[i + 2].revents) {
                    char buf[4096];
                    const ssize_t_ n = ::recv(c.fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        c.buffer.append(buf, static_cast<std::size_t>(n));
                        c.lastActive = now;
                        keep = Drain(c, false, handle);
                    } else if (n == 0 || !WouldBlock()) {
                        Drain(c, true, handle);
                        keep = false;
                    }
                } else if (now - c.lastActive > CONTROL_IDLE_LIMIT) {
                    keep = false;
                }
                if (keep) kept.push_back(std::move(c));
                else CloseSocket(c.fd);
            }
            conns = std::move(kept);
            // Accepting comes after conns is replaced, since a new connection has no entry in this
            // round's fds. With 32 already open, the newcomer is accepted and closed at once, so
            // it isn't left waiting in the backlog.
            if (fds[1].revents & fds[1].events) {
                const int fd = AcceptSocket(listenFd);
                if (fd >= 0) {
                    if (conns.size() >= MAX_CONTROL_CONNECTIONS) CloseSocket(fd);
                    else conns.push_back({fd, {}, now});
                }
            }
        }
    } catch (...) { // the control thread's top: it still closes what it holds
    }
    for (auto& c : conns) CloseSocket(c.fd);
    CloseSocket(listenFd);
    RemoveControlFile(path);
}

} // namespace

ControlSocket::~ControlSocket() {
    Stop();
    if (wakeFd_ >= 0) CloseSocket(wakeFd_);
}

bool ControlSocket::Start(const std::string& path, Handler handler, std::string& error) {
    const int fd = BindControl(path, error);
    if (fd < 0) return false;
    wakeFd_ = MakeWake();
    if (wakeFd_ < 0) {
        CloseSocket(fd);
        RemoveControlFile(path);
        return true;
    }
    try {
        // The path and the handler are stored in the thread, so neither argument has to outlive
        // this call, but whatever the handler refers to must live until the thread ends. From here
        // on the thread closes fd.
        thread_ = std::thread(Serve, wakeFd_, fd, path, std::move(handler));
    } catch (const std::system_error&) { // no thread: no control socket
        CloseSocket(fd);
        RemoveControlFile(path);
    }
    return true;
}

void ControlSocket::Stop() {
    if (wakeFd_ < 0) return;
    SignalWake(wakeFd_);
    Join();
}

void ControlSocket::Join() {
    if (!thread_.joinable()) return;
    // Reached from the control thread itself, for example when a handler calls Stop, a join would
    // wait on itself; detaching lets Serve finish on its own.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

} // namespace devplayer
