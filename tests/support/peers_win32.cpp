// The tests' peers with a control port (support/peers.h) on Win32: the peers are Linux processes, started
// and ended by tests/support/peer_launcher.py on the test's behalf (QN_PEER_LAUNCHER_PORT names its control
// port), and reached over loopback with Winsock; so is the control port of the Windows player module.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "support/peer_io.h"
#include "support/peers.h"

namespace qntest {

namespace {

struct WinsockStart {
    WinsockStart() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};

void EnsureWinsock() { static WinsockStart once; }

} // namespace

namespace peerio {

int ConnectLoopback(int port) {
    EnsureWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closesocket(s);
        return -1;
    }
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return static_cast<int>(s); // socket values fit an int on Windows
}

bool SendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const int n = send(static_cast<SOCKET>(fd), text.data() + done, static_cast<int>(text.size() - done), 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> ReadLineFrom(int fd, std::string& buffered, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto line = TakeLine(buffered)) return line;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(static_cast<SOCKET>(fd), &readable);
        timeval tv{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
        if (select(0, &readable, nullptr, nullptr, &tv) <= 0) return std::nullopt;
        char buf[65536];
        const int n = recv(static_cast<SOCKET>(fd), buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        buffered.append(buf, static_cast<std::size_t>(n));
    }
}

void CloseSocket(int fd) { closesocket(static_cast<SOCKET>(fd)); }

} // namespace peerio

using namespace peerio;

namespace {

// One request to the launcher on a connection of its own.
Json::Value LauncherRequest(const Json::Value& request) {
    const char* port = std::getenv("QN_PEER_LAUNCHER_PORT");
    if (!port || !*port) return Failure("QN_PEER_LAUNCHER_PORT is not set (.ci/windows-test sets it)");
    const int fd = ConnectLoopback(std::atoi(port));
    if (fd < 0) return Failure("the peer launcher does not answer");
    return RequestOnce(fd, request, std::chrono::seconds(30), "no answer from the peer launcher");
}

// The launcher's id of each running peer, by its control port.
std::mutex g_launchedLock;
std::map<int, int> g_launched;

} // namespace

std::optional<ControlledPeer> ControlledPeer::Start(const std::vector<std::string>& argv, const std::string& name,
                                                    std::string* error) {
    Json::Value request;
    request["cmd"] = "start";
    request["argv"] = Json::Value(Json::arrayValue);
    for (const auto& a : argv) request["argv"].append(a);
    const Json::Value answer = LauncherRequest(request);
    if (!answer["ok"].asBool()) {
        if (error) *error = name + " could not be started: " + answer["error"].asString();
        return std::nullopt;
    }
    const std::string first = answer["lines"][0].asString();
    const std::string second = answer["lines"][1].asString();
    ControlledPeer peer;
    peer.port_ = std::atoi(first.c_str());
    peer.controlPort_ = second.rfind("control ", 0) == 0 ? std::atoi(second.c_str() + 8) : 0;
    {
        std::lock_guard<std::mutex> guard(g_launchedLock);
        g_launched[peer.controlPort_] = answer["id"].asInt();
    }
    if (peer.port_ <= 0 || peer.controlPort_ <= 0) {
        if (error) *error = name + " printed no ports";
        return std::nullopt;
    }
    return OpenControl(std::move(peer), name, error);
}

void ControlledPeer::Kill() {
    CloseControl();
    int id = 0;
    {
        std::lock_guard<std::mutex> guard(g_launchedLock);
        auto it = g_launched.find(controlPort_);
        if (controlPort_ > 0 && it != g_launched.end()) {
            id = it->second;
            g_launched.erase(it);
        }
    }
    if (id > 0) {
        Json::Value request;
        request["cmd"] = "kill";
        request["id"] = id;
        LauncherRequest(request);
    }
}

// The Windows player module listens on a loopback port whose number its control file holds.
Json::Value LoadedDevPlayer::Control(const Json::Value& request) const {
    const auto port = ReadFile(controlPath);
    const int fd = port ? ConnectLoopback(std::atoi(port->c_str())) : -1;
    if (fd < 0) return Failure("the player's control port does not answer");
    return RequestOnce(fd, request, std::chrono::seconds(10));
}

int ClosedLoopbackPort() {
    EnsureWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // Left open, bound and not listening, for the life of the process: connections to the port are
    // refused, and no other program of a parallel run can take it meanwhile.
    if (port == 0) closesocket(s);
    return port;
}

} // namespace qntest
