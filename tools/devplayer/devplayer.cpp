// The development player module: behaves like the player's module for the notifier that loads it,
// configured by a JSON file, recording every call it receives as one JSON line, and driven from outside
// (clicks, logout requests, state changes) through a Unix control socket. See README.md beside it.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/json.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "notifier_window_api.h"
#include "player_interface.h"
#include "json_line.h"
#include "utf.h"

// The window calls come from the executable that loads the module. Weak references let the module load
// into a process that exports none of them; the player side then simply has no windows.
extern "C" {
std::uintptr_t QnCreateWindow(QnWindowProc proc) __attribute__((weak));
int QnDestroyWindow(std::uintptr_t window) __attribute__((weak));
int QnPostMessage(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
    __attribute__((weak));
}

namespace {

constexpr long S_OK_ = 0;
constexpr long E_NOINTERFACE_ = static_cast<long>(static_cast<std::int32_t>(0x80004002u));
constexpr long E_INVALIDARG_ = static_cast<long>(static_cast<std::int32_t>(0x80070057u));
constexpr long E_FAIL_ = static_cast<long>(static_cast<std::int32_t>(0x80004005u));

constexpr std::uint32_t WM_DESTROY_ = 0x0002;
constexpr std::uint32_t WM_COMMAND_ = 0x0111;

constexpr std::size_t MAX_COMMAND_LINE = 64 * 1024;
constexpr int MAX_CONTROL_CONNECTIONS = 32;
constexpr auto CONTROL_IDLE_LIMIT = std::chrono::seconds(30);

using devplayer::CompactJson;
using devplayer::ToUtf16;
using devplayer::ToUtf8;

Json::Value Text(const char16_t* text) { return text ? Json::Value(ToUtf8(text)) : Json::Value(Json::nullValue); }
Json::Value Handle(std::uintptr_t h) { return Json::Value(static_cast<Json::UInt64>(h)); }

// Where the notifier found the module: the first folder from its own upwards that holds one.
std::string ModulePathBesideTheProgram() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "QuorPlayer64.dll";
    std::string dir(exe, static_cast<std::size_t>(n));
    for (auto slash = dir.rfind('/'); slash != std::string::npos; slash = dir.rfind('/')) {
        dir.resize(slash);
        const std::string candidate = dir + "/QuorPlayer64.dll";
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
    return "QuorPlayer64.dll";
}

std::string ModulePath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ModulePath), &info) || !info.dli_fname) return "QuorPlayer64.dll";
    const std::string loaded = info.dli_fname;
    // The notifier loads the module from a copy in memory of the bytes it checked, which has no folder.
    if (loaded.rfind("/proc/self/fd/", 0) == 0) return ModulePathBesideTheProgram();
    return loaded;
}

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

std::string DirOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}


struct Config {
    bool loggedIn = false;
    std::string userAgent = "QuorPlayer64/1.0 (development player)";
    std::string headers = "Authorization: Bearer dev-token\r\n";
    int version[3] = {1, 0, 0};
    std::string deviceId10;
    std::string deviceId11;
    bool promptBlocked = false;
    bool loginPending = false;
    bool instance = true;
    std::vector<std::string> playerLinkPrefixes = {"live://"};
    std::vector<int> nullKinds;
    std::string callLog;
    std::string control;
};

// Sets one key; false (and nothing changed) for an unknown key or a value of the wrong type.
bool ApplyKey(Config& c, const std::string& key, const Json::Value& v, const std::string& baseDir, std::string& error) {
    auto path = [&](const std::string& p) { return (p.empty() || p[0] == '/') ? p : baseDir + "/" + p; };
    auto wrong = [&](const char* what) {
        error = key + " must be " + what;
        return false;
    };
    auto boolKey = [&](bool& out) {
        if (!v.isBool()) return wrong("a boolean");
        out = v.asBool();
        return true;
    };
    auto stringKey = [&](std::string& out) {
        if (!v.isString()) return wrong("a string");
        out = v.asString();
        return true;
    };
    if (key == "loggedIn") return boolKey(c.loggedIn);
    if (key == "promptBlocked") return boolKey(c.promptBlocked);
    if (key == "loginPending") return boolKey(c.loginPending);
    if (key == "instance") return boolKey(c.instance);
    if (key == "userAgent") return stringKey(c.userAgent);
    if (key == "headers") return stringKey(c.headers);
    if (key == "deviceId10") return stringKey(c.deviceId10);
    if (key == "deviceId11") return stringKey(c.deviceId11);
    if (key == "version") {
        if (!v.isArray() || v.size() != 3) return wrong("[major, minor, build]");
        for (Json::ArrayIndex i = 0; i < 3; ++i)
            if (!v[i].isInt()) return wrong("[major, minor, build]");
        for (Json::ArrayIndex i = 0; i < 3; ++i) c.version[i] = v[i].asInt();
        return true;
    }
    if (key == "playerLinkPrefixes") {
        if (!v.isArray()) return wrong("an array of strings");
        std::vector<std::string> list;
        for (const auto& e : v) {
            if (!e.isString()) return wrong("an array of strings");
            list.push_back(e.asString());
        }
        c.playerLinkPrefixes = std::move(list);
        return true;
    }
    if (key == "nullKinds") {
        if (!v.isArray()) return wrong("an array of integers");
        std::vector<int> list;
        for (const auto& e : v) {
            if (!e.isInt()) return wrong("an array of integers");
            list.push_back(e.asInt());
        }
        c.nullKinds = std::move(list);
        return true;
    }
    if (key == "callLog") {
        std::string p;
        if (!stringKey(p)) return false;
        if (p.empty()) return wrong("a non-empty path");
        c.callLog = path(p);
        return true;
    }
    if (key == "control") {
        std::string p;
        if (!stringKey(p)) return false;
        c.control = path(p);
        return true;
    }
    error = "unknown key " + key;
    return false;
}

Json::Value ConfigJson(const Config& c) {
    Json::Value v(Json::objectValue);
    v["loggedIn"] = c.loggedIn;
    v["userAgent"] = c.userAgent;
    v["headers"] = c.headers;
    v["version"] = Json::Value(Json::arrayValue);
    for (int n : c.version) v["version"].append(n);
    v["deviceId10"] = c.deviceId10;
    v["deviceId11"] = c.deviceId11;
    v["promptBlocked"] = c.promptBlocked;
    v["loginPending"] = c.loginPending;
    v["instance"] = c.instance;
    v["playerLinkPrefixes"] = Json::Value(Json::arrayValue);
    for (const auto& p : c.playerLinkPrefixes) v["playerLinkPrefixes"].append(p);
    v["nullKinds"] = Json::Value(Json::arrayValue);
    for (int k : c.nullKinds) v["nullKinds"].append(k);
    v["callLog"] = c.callLog;
    v["control"] = c.control;
    return v;
}

struct LoadedConfig {
    Config config;
    std::string path;
    std::string status; // "ok", "missing", "invalid"
    std::vector<std::string> problems;
};

LoadedConfig LoadConfig() {
    LoadedConfig out;
    const std::string module = ModulePath();
    out.path = EnvOr("QN_DEVPLAYER_CONFIG", module + ".json");
    out.config.callLog = EnvOr("QN_DEVPLAYER_LOG", module + ".calls.jsonl");
    out.config.control = EnvOr("QN_DEVPLAYER_CONTROL", "");

    std::ifstream in(out.path, std::ios::binary);
    if (!in) {
        out.status = "missing";
        return out;
    }
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) {
        out.status = "invalid";
        out.problems.push_back(errors.empty() ? "not a JSON object" : errors);
        return out;
    }
    out.status = "ok";
    const std::string base = DirOf(out.path);
    for (const auto& key : root.getMemberNames()) {
        std::string error;
        if (!ApplyKey(out.config, key, root[key], base, error)) out.problems.push_back(error);
    }
    return out;
}

// Parses a click text "hWnd %p:%x:%p:%p" exactly as the notifier renders it: each %p 16 upper-case
// hexadecimal digits, %x 1 to 8 lower-case ones. A sloppy rendering is refused, not guessed at.
struct ClickTarget {
    std::uint64_t window = 0, wParam = 0, lParam = 0;
    std::uint32_t message = 0;
};

bool ParseHex(const std::string& s, std::size_t& pos, std::size_t minDigits, std::size_t maxDigits, bool upper,
              std::uint64_t& out) {
    out = 0;
    std::size_t n = 0;
    while (pos < s.size() && n < maxDigits) {
        const char c = s[pos];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (upper && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (!upper && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else break;
        out = (out << 4) | static_cast<std::uint64_t>(d);
        ++pos, ++n;
    }
    return n >= minDigits;
}

std::optional<ClickTarget> ParseClickText(const std::string& s) {
    static const std::string prefix = "hWnd ";
    if (s.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::size_t pos = prefix.size();
    ClickTarget t;
    std::uint64_t message = 0;
    auto colon = [&] { return pos < s.size() && s[pos++] == ':'; };
    if (!ParseHex(s, pos, 16, 16, true, t.window) || !colon() || !ParseHex(s, pos, 1, 8, false, message) ||
        !colon() || !ParseHex(s, pos, 16, 16, true, t.wParam) || !colon() ||
        !ParseHex(s, pos, 16, 16, true, t.lParam) || pos != s.size())
        return std::nullopt;
    t.message = static_cast<std::uint32_t>(message);
    return t;
}

class Core;

// Client windows to the player state that owns them, for the window procedure.
std::mutex& WindowsMutex() {
    static std::mutex m;
    return m;
}
std::map<std::uintptr_t, std::weak_ptr<Core>>& Windows() {
    static std::map<std::uintptr_t, std::weak_ptr<Core>> w;
    return w;
}

long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(LoadedConfig loaded) : config_(std::move(loaded.config)), configPath_(loaded.path) {}
    ~Core() {
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    // Appends one line to the call log: whole lines, in call order, from any thread.
    void Log(Json::Value line) {
        line["tid"] = static_cast<Json::Int64>(CurrentThreadId());
        const std::string text = CompactJson(line) + "\n";
        std::string path;
        {
            std::lock_guard<std::mutex> lock(mu_);
            path = config_.callLog;
        }
        std::lock_guard<std::mutex> lock(logMu_);
        log_.Append(path, text);
    }

    Config Snapshot() {
        std::lock_guard<std::mutex> lock(mu_);
        return config_;
    }
    template <typename F> auto With(F f) {
        std::lock_guard<std::mutex> lock(mu_);
        return f(config_);
    }

    void AddClient(std::uintptr_t client, std::uintptr_t owner) {
        std::lock_guard<std::mutex> lock(mu_);
        owner_ = owner;
        if (client) clients_.push_back(client);
    }
    bool RemoveClient(std::uintptr_t client) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = clients_.begin(); it != clients_.end(); ++it)
            if (*it == client) {
                clients_.erase(it);
                return true;
            }
        return false;
    }
    bool HasClient(std::uintptr_t client) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto c : clients_)
            if (c == client) return true;
        return false;
    }
    void AddShown(const Json::Value& notification) {
        std::lock_guard<std::mutex> lock(mu_);
        shown_.push_back(notification);
    }
    void SetProductName(std::string name) {
        std::lock_guard<std::mutex> lock(mu_);
        productName_ = std::move(name);
    }
    void SetUninitialized() {
        std::lock_guard<std::mutex> lock(mu_);
        uninitialized_ = true;
    }
    bool ToggleLogin() {
        std::lock_guard<std::mutex> lock(mu_);
        config_.loggedIn = !config_.loggedIn;
        return config_.loggedIn;
    }

    // The control socket: bound here, served by one detached thread until Stop.
    void StartControl() {
        const std::string path = Snapshot().control;
        if (path.empty()) return;
        std::string error;
        const int fd = BindControl(path, error);
        if (fd < 0) {
            Json::Value e;
            e["event"] = "control";
            e["path"] = path;
            e["ok"] = false;
            e["error"] = error;
            Log(e);
            std::fprintf(stderr, "development player: control socket %s: %s\n", path.c_str(), error.c_str());
            return;
        }
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            ::close(fd);
            ::unlink(path.c_str());
            return;
        }
        try {
            std::thread([self = shared_from_this(), fd, path] { self->Serve(fd, path); }).detach();
        } catch (const std::system_error&) { // no thread: no control socket
            ::close(fd);
            ::unlink(path.c_str());
        }
    }
    void StopControl() {
        if (wakeFd_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }

    Json::Value HandleCommandLine(const std::string& line) {
        Json::Value answer;
        Json::Value command;
        try {
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            std::string errors;
            if (!reader->parse(line.data(), line.data() + line.size(), &command, &errors) || !command.isObject() ||
                !command["cmd"].isString()) {
                answer["ok"] = false;
                answer["error"] = "expected a JSON object with a string member cmd";
            } else {
                answer = HandleCommand(command);
            }
        } catch (const Json::Exception&) { // a member of the wrong kind in the command
            answer = Json::Value(Json::objectValue);
            answer["ok"] = false;
            answer["error"] = "internal error";
        }
        Json::Value e;
        e["event"] = "control";
        e["command"] = command.isObject() ? command : Json::Value(devplayer::SanitizeUtf8(line));
        e["ok"] = answer["ok"];
        Log(e);
        return answer;
    }

    Json::Value State() {
        std::lock_guard<std::mutex> lock(mu_);
        Json::Value v = ConfigJson(config_);
        v["ok"] = true;
        v["config"] = configPath_;
        v["owner"] = Handle(owner_);
        v["clients"] = Json::Value(Json::arrayValue);
        for (auto c : clients_) v["clients"].append(Handle(c));
        v["productName"] = productName_;
        v["uninitialized"] = uninitialized_;
        v["notificationsShown"] = static_cast<Json::UInt64>(shown_.size());
        v["lastNotification"] = shown_.empty() ? Json::Value(Json::nullValue) : shown_.back();
        return v;
    }

private:
    static Json::Value Fail(const std::string& error) {
        Json::Value a;
        a["ok"] = false;
        a["error"] = error;
        return a;
    }

    static Json::Value Post(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                            std::intptr_t lParam) {
        if (!QnPostMessage) return Fail("the loading program exports no window calls");
        const bool posted = QnPostMessage(window, message, wParam, lParam) != 0;
        Json::Value a;
        a["ok"] = posted;
        if (!posted) a["error"] = "the window takes no messages";
        a["window"] = Handle(window);
        a["message"] = message;
        a["wParam"] = Handle(wParam);
        a["lParam"] = static_cast<Json::Int64>(lParam);
        return a;
    }

    Json::Value HandleCommand(const Json::Value& command) {
        const std::string cmd = command["cmd"].asString();
        if (cmd == "state") return State();
        if (cmd == "notifications") {
            std::lock_guard<std::mutex> lock(mu_);
            Json::Value a;
            a["ok"] = true;
            a["notifications"] = Json::Value(Json::arrayValue);
            for (const auto& n : shown_) a["notifications"].append(n);
            return a;
        }
        if (cmd == "click") {
            std::string callback;
            Json::UInt64 index = 0;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (shown_.empty()) return Fail("no notification has been shown");
                index = shown_.size() - 1;
                if (command.isMember("index")) {
                    if (!command["index"].isUInt64() || command["index"].asUInt64() >= shown_.size())
                        return Fail("index must name a shown notification (0-based)");
                    index = command["index"].asUInt64();
                }
                const Json::Value& cb = shown_[index]["callback"];
                if (cb.isString()) callback = cb.asString();
            }
            const auto target = ParseClickText(callback);
            if (!target) return Fail("the click text is not \"hWnd %p:%x:%p:%p\": " + callback);
            Json::Value a = Post(static_cast<std::uintptr_t>(target->window), target->message,
                                 static_cast<std::uintptr_t>(target->wParam),
                                 static_cast<std::intptr_t>(target->lParam));
            a["index"] = index;
            return a;
        }
        if (cmd == "logout-request") {
            std::uintptr_t owner;
            {
                std::lock_guard<std::mutex> lock(mu_);
                owner = owner_;
            }
            if (!owner) return Fail("no client has been created");
            return Post(owner, WM_LOGOUT_REQUEST, LOGOUT_REQUEST_PARAM, LOGOUT_REQUEST_PARAM);
        }
        if (cmd == "set") {
            std::lock_guard<std::mutex> lock(mu_);
            Config changed = config_;
            for (const auto& key : command.getMemberNames()) {
                if (key == "cmd") continue;
                if (key == "control") return Fail("control cannot change at run time");
                std::string error;
                if (!ApplyKey(changed, key, command[key], DirOf(configPath_), error)) return Fail(error);
            }
            config_ = std::move(changed);
            Json::Value a;
            a["ok"] = true;
            return a;
        }
        return Fail("unknown command " + cmd);
    }

    static int BindControl(const std::string& path, std::string& error) {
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

    static void SendAll(int fd, const std::string& text) {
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
    bool Drain(Connection& c, bool atEnd) {
        for (;;) {
            const auto nl = c.buffer.find('\n');
            if (nl == std::string::npos) break;
            std::string line = c.buffer.substr(0, nl);
            c.buffer.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            SendAll(c.fd, CompactJson(HandleCommandLine(line)) + "\n");
        }
        if (c.buffer.size() > MAX_COMMAND_LINE) {
            SendAll(c.fd, CompactJson(Fail("command line too long")) + "\n");
            return false;
        }
        if (atEnd && c.buffer.find_first_not_of(" \t\r") != std::string::npos) {
            SendAll(c.fd, CompactJson(HandleCommandLine(c.buffer)) + "\n");
            c.buffer.clear();
        }
        return !atEnd;
    }

    void Serve(int listenFd, std::string path) {
        std::vector<Connection> conns;
        try {
            for (;;) {
                std::vector<pollfd> fds;
                fds.push_back({wakeFd_, POLLIN, 0});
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
                            keep = Drain(c, false);
                        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                            Drain(c, true);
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

    std::mutex mu_;
    std::mutex logMu_;
    devplayer::AppendLog log_;
    Config config_;
    const std::string configPath_;
    std::uintptr_t owner_ = 0;
    std::vector<std::uintptr_t> clients_;
    std::vector<Json::Value> shown_;
    std::string productName_;
    bool uninitialized_ = false;
    int wakeFd_ = -1;
};

Json::Value Call(const char* name) {
    Json::Value v;
    v["call"] = name;
    return v;
}

std::intptr_t ClientWindowProc(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                               std::intptr_t lParam) {
    try {
        std::shared_ptr<Core> core;
        {
            std::lock_guard<std::mutex> lock(WindowsMutex());
            const auto it = Windows().find(window);
            if (it != Windows().end()) core = it->second.lock();
        }
        if (!core) return 0;
        if (message == WM_COMMAND_ && (wParam & 0xFFFF) == PLAYER_CMD_LOGIN) {
            // The player's login or logout, done at once.
            const bool loggedIn = core->ToggleLogin();
            Json::Value v = Call("PLAYER_CMD_LOGIN");
            v["window"] = Handle(window);
            v["wParam"] = Handle(wParam);
            v["lParam"] = static_cast<Json::Int64>(lParam);
            v["loggedIn"] = loggedIn;
            core->Log(v);
            return 0;
        }
        Json::Value v = Call("clientMessage");
        v["window"] = Handle(window);
        v["message"] = message;
        v["wParam"] = Handle(wParam);
        v["lParam"] = static_cast<Json::Int64>(lParam);
        core->Log(v);
    } catch (...) { // a window procedure called by the notifier's window system: nothing may pass back into it
    }
    return 0;
}

template <typename R, typename F> R Guarded(R fallback, F f) noexcept {
    try {
        return f();
    } catch (...) { // the interfaces' methods, called by the notifier: nothing may pass back into it
        return fallback;
    }
}

class Instance final : public IPlayerInstance {
public:
    explicit Instance(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    bool IsPromptBlocked() override {
        return Guarded(false, [&] {
            const bool r = core_->With([](Config& c) { return c.promptBlocked; });
            Json::Value v = Call("IsPromptBlocked");
            v["result"] = r;
            core_->Log(v);
            return r;
        });
    }

    void ShowNotification(bool live, const char16_t* title, const char16_t* text, const char16_t* callback,
                          const char16_t* imageUrl, const char16_t* impressionUrl, const char16_t* hitUrl,
                          const char16_t* cancelUrl, const char16_t* deviceId, int showTimeMs) override {
        Guarded(0, [&] {
            Json::Value n;
            n["live"] = live;
            n["title"] = Text(title);
            n["text"] = Text(text);
            n["callback"] = Text(callback);
            n["imageUrl"] = Text(imageUrl);
            n["impressionUrl"] = Text(impressionUrl);
            n["hitUrl"] = Text(hitUrl);
            n["cancelUrl"] = Text(cancelUrl);
            n["deviceId"] = Text(deviceId);
            n["showTimeMs"] = showTimeMs;
            core_->AddShown(n);
            n["call"] = "ShowNotification";
            core_->Log(n);
            return 0;
        });
    }

    void CompleteLogout() override {
        Guarded(0, [&] {
            core_->Log(Call("CompleteLogout"));
            return 0;
        });
    }

    bool IsLoginPending() override {
        return Guarded(false, [&] {
            const bool r = core_->With([](Config& c) { return c.loginPending; });
            Json::Value v = Call("IsLoginPending");
            v["result"] = r;
            core_->Log(v);
            return r;
        });
    }

private:
    std::shared_ptr<Core> core_;
};

class Functions final : public IPlayerFunctions {
public:
    explicit Functions(std::shared_ptr<Core> core) : core_(core), instance_(core) {}

    long QueryInterface(const void* iid, void** object) override {
        return Guarded(E_FAIL_, [&] {
            if (object) *object = nullptr;
            Json::Value v = Call("QueryInterface");
            v["iid"] = iid != nullptr;
            core_->Log(v);
            return object ? E_NOINTERFACE_ : E_INVALIDARG_;
        });
    }

    unsigned long AddRef() override {
        const unsigned long n = ++refs_;
        Guarded(0, [&] {
            Json::Value v = Call("AddRef");
            v["result"] = static_cast<Json::UInt64>(n);
            core_->Log(v);
            return 0;
        });
        return n;
    }

    unsigned long Release() override {
        const unsigned long n = --refs_;
        Guarded(0, [&] {
            Json::Value v = Call("Release");
            v["result"] = static_cast<Json::UInt64>(n);
            core_->Log(v);
            return 0;
        });
        if (n == 0) {
            core_->StopControl();
            delete this;
        }
        return n;
    }

    void Uninitialize() override {
        Guarded(0, [&] {
            core_->SetUninitialized();
            core_->Log(Call("Uninitialize"));
            return 0;
        });
    }

    std::uintptr_t CreateClient(PlayerWindow owner, int reserved1, int kind, int reserved2) override {
        return Guarded<std::uintptr_t>(0, [&] {
            std::uintptr_t client = 0;
            // Not under the lock: the window system may call the procedure while it creates the window.
            if (QnCreateWindow) client = QnCreateWindow(&ClientWindowProc);
            if (client) {
                std::lock_guard<std::mutex> lock(WindowsMutex());
                Windows()[client] = core_;
            }
            core_->AddClient(client, owner);
            Json::Value v = Call("CreateClient");
            v["owner"] = Handle(owner);
            v["reserved1"] = reserved1;
            v["kind"] = kind;
            v["reserved2"] = reserved2;
            v["result"] = Handle(client);
            core_->Log(v);
            return client;
        });
    }

    void DestroyClient(std::uintptr_t client) override {
        Guarded(0, [&] {
            const bool known = client && core_->RemoveClient(client);
            Json::Value v = Call("DestroyClient");
            v["client"] = Handle(client);
            v["known"] = known;
            core_->Log(v);
            if (known) {
                if (QnDestroyWindow) QnDestroyWindow(client); // WM_DESTROY still reaches the procedure
                std::lock_guard<std::mutex> lock(WindowsMutex());
                Windows().erase(client);
            }
            return 0;
        });
    }

    IPlayerInstance* GetInstance(std::uintptr_t client) override {
        return Guarded<IPlayerInstance*>(nullptr, [&] {
            const bool offered = core_->With([](Config& c) { return c.instance; });
            IPlayerInstance* r = (offered && client && core_->HasClient(client)) ? &instance_ : nullptr;
            Json::Value v = Call("GetInstance");
            v["client"] = Handle(client);
            v["result"] = r != nullptr;
            core_->Log(v);
            return r;
        });
    }

    void SetProductName(int reserved, const char16_t* name) override {
        Guarded(0, [&] {
            core_->SetProductName(name ? ToUtf8(name) : std::string());
            Json::Value v = Call("SetProductName");
            v["reserved"] = reserved;
            v["name"] = Text(name);
            core_->Log(v);
            return 0;
        });
    }

    bool IsLoggedIn() override {
        return Guarded(false, [&] {
            const bool r = core_->With([](Config& c) { return c.loggedIn; });
            Json::Value v = Call("IsLoggedIn");
            v["result"] = r;
            core_->Log(v);
            return r;
        });
    }

    const char16_t* GetText(int kind, const char16_t* extra) override {
        return Guarded<const char16_t*>(nullptr, [&]() -> const char16_t* {
            // One slot per kind and thread: kind 11 comes from the push thread while the main thread
            // asks for the others, and each answer must outlive the other thread's next call.
            thread_local std::map<int, std::u16string> slots;
            const std::string extraText = extra ? ToUtf8(extra) : std::string();
            const std::optional<std::string> answer = core_->With([&](Config& c) -> std::optional<std::string> {
                for (int k : c.nullKinds)
                    if (k == kind) return std::nullopt;
                switch (kind) {
                case 0: return c.userAgent;
                case 1: return c.headers + extraText;
                case 10: return c.deviceId10;
                case 11: return c.deviceId11;
                default: return std::nullopt;
                }
            });
            Json::Value v = Call("GetText");
            v["kind"] = kind;
            v["extra"] = Text(extra);
            v["result"] = answer ? Json::Value(*answer) : Json::Value(Json::nullValue);
            core_->Log(v);
            if (!answer) return nullptr;
            std::u16string& slot = slots[kind];
            slot = ToUtf16(*answer);
            return slot.c_str();
        });
    }

    void GetVersion(int* major, int* minor, int* build) override {
        Guarded(0, [&] {
            int version[3];
            core_->With([&](Config& c) {
                std::memcpy(version, c.version, sizeof version);
                return 0;
            });
            if (major) *major = version[0];
            if (minor) *minor = version[1];
            if (build) *build = version[2];
            Json::Value v = Call("GetVersion");
            v["result"] = Json::Value(Json::arrayValue);
            for (int n : version) v["result"].append(n);
            core_->Log(v);
            return 0;
        });
    }

    bool IsPlayerLink(const char16_t* link) override {
        return Guarded(false, [&] {
            const std::string text = link ? ToUtf8(link) : std::string();
            const bool r = link && core_->With([&](Config& c) {
                for (const auto& p : c.playerLinkPrefixes)
                    if (!p.empty() && text.compare(0, p.size(), p) == 0) return true;
                return false;
            });
            Json::Value v = Call("IsPlayerLink");
            v["link"] = Text(link);
            v["result"] = r;
            core_->Log(v);
            return r;
        });
    }

    void OpenLink(const char16_t* link) override {
        Guarded(0, [&] {
            Json::Value v = Call("OpenLink");
            v["link"] = Text(link);
            core_->Log(v);
            return 0;
        });
    }

private:
    ~Functions() = default;

    std::atomic<unsigned long> refs_{1};
    std::shared_ptr<Core> core_;
    Instance instance_;
};

} // namespace

extern "C" __attribute__((visibility("default"))) long GetPlayerFunctions(std::uint32_t interfaceCode,
                                                                           IPlayerFunctions** functions) {
    try {
        if (functions) *functions = nullptr;
        LoadedConfig loaded = LoadConfig();
        const std::string path = loaded.path, status = loaded.status;
        const std::vector<std::string> problems = loaded.problems;
        auto core = std::make_shared<Core>(std::move(loaded));
        const bool accepted = interfaceCode == PLAYER_INTERFACE_CODE && functions;
        Json::Value v = Call("GetPlayerFunctions");
        v["code"] = interfaceCode;
        v["accepted"] = accepted;
        v["config"] = path;
        v["configStatus"] = status;
        v["configProblems"] = Json::Value(Json::arrayValue);
        for (const auto& p : problems) v["configProblems"].append(p);
        core->Log(v);
        if (!accepted) return functions ? E_NOINTERFACE_ : E_INVALIDARG_;
        *functions = new Functions(core);
        core->StartControl();
        return S_OK_;
    } catch (...) { // the module's entry, called by the notifier: nothing may pass back into it
        return E_FAIL_;
    }
}
