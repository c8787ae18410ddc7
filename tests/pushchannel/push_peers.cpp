#include "push_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/module.h"
#include "platform/text.h"

namespace pushtest {

using namespace std::chrono_literals;

Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value v;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &v, &errors)) return Json::Value(Json::nullValue);
    return v;
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, value);
}

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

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
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> ReadLineFrom(int fd, std::string& buffered, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = buffered.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered.substr(0, nl);
            buffered.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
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

} // namespace

// ---- TestBroker ----------------------------------------------------------------------------------------

std::optional<TestBroker> TestBroker::Start(std::string* error) {
    const std::string dir = qntest::SourceDir() + "/tools/devstack";
    struct stat st {};
    if (stat((dir + "/node_modules/aedes").c_str(), &st) != 0) {
        if (error) *error = "the broker's packages are not installed: run `npm ci --prefer-offline` in " + dir;
        return std::nullopt;
    }
    auto child = qntest::ChildProcess::Start({"node", dir + "/broker.js", "0"});
    if (!child) {
        if (error) *error = "node could not be started";
        return std::nullopt;
    }
    auto first = child->ReadLine(15s);
    auto second = child->ReadLine(5s);
    if (!first || !second || second->rfind("control ", 0) != 0) {
        if (error) *error = "the broker printed no ports";
        return std::nullopt;
    }
    TestBroker broker;
    broker.port_ = std::atoi(first->c_str());
    broker.controlPort_ = std::atoi(second->c_str() + 8);
    broker.process_ = std::move(child);
    if (!broker.Reconnect()) {
        if (error) *error = "the broker's control port does not answer";
        return std::nullopt;
    }
    return broker;
}

TestBroker::TestBroker(TestBroker&& o) noexcept
    : process_(std::move(o.process_)), port_(o.port_), controlPort_(o.controlPort_), controlFd_(o.controlFd_),
      buffered_(std::move(o.buffered_)) {
    o.controlFd_ = -1;
}

TestBroker& TestBroker::operator=(TestBroker&& o) noexcept {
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

TestBroker::~TestBroker() {
    if (controlFd_ >= 0) close(controlFd_);
    if (process_) process_->Kill();
}

bool TestBroker::Reconnect() {
    if (controlFd_ >= 0) close(controlFd_);
    buffered_.clear();
    controlFd_ = ConnectLoopback(controlPort_);
    return controlFd_ >= 0;
}

Json::Value TestBroker::Request(const Json::Value& request) { return RequestAll({request}).at(0); }

std::vector<Json::Value> TestBroker::RequestAll(const std::vector<Json::Value>& requests) {
    std::vector<Json::Value> answers;
    std::string text;
    for (const auto& r : requests) text += Compact(r) + "\n";
    if (controlFd_ < 0 || !SendAll(controlFd_, text)) {
        answers.assign(requests.size(), Failure("control connection closed"));
        return answers;
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto line = ReadLineFrom(controlFd_, buffered_, 20s);
        answers.push_back(line ? ParseJson(*line) : Failure("no answer"));
    }
    return answers;
}

bool TestBroker::PublishToClient(const std::string& clientId, const std::string& payload, int qos) {
    Json::Value r;
    r["cmd"] = "publish";
    r["client"] = clientId;
    r["payload"] = payload;
    r["qos"] = qos;
    return Request(r)["ok"].asBool();
}

bool TestBroker::PublishToTopic(const std::string& topic, const std::string& payload, int qos) {
    Json::Value r;
    r["cmd"] = "publish";
    r["topic"] = topic;
    r["payload"] = payload;
    r["qos"] = qos;
    return Request(r)["ok"].asBool();
}

bool TestBroker::Drop(const std::string& clientId) {
    Json::Value r;
    r["cmd"] = "drop";
    r["client"] = clientId;
    return Request(r)["ok"].asBool();
}

bool TestBroker::WaitClient(const std::string& clientId, int timeoutMs) {
    Json::Value r;
    r["cmd"] = "waitClient";
    r["client"] = clientId;
    r["timeoutMs"] = timeoutMs;
    return Request(r)["ok"].asBool();
}

Json::Value TestBroker::Connects() {
    Json::Value r;
    r["cmd"] = "connects";
    return Request(r)["connects"];
}

void TestBroker::Kill() {
    if (controlFd_ >= 0) close(controlFd_);
    controlFd_ = -1;
    if (process_) process_->Kill();
}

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
    close(fd);
    return ntohs(addr.sin_port);
}

// ---- RecordingWindow -----------------------------------------------------------------------------------

namespace {
std::mutex g_windowsLock;
std::map<platform::HWND, std::vector<RecordingWindow::Message>> g_recorded;
} // namespace

RecordingWindow::RecordingWindow() {
    handle_ = platform::CreateWindowWithProc(&RecordingWindow::Proc);
    std::lock_guard<std::mutex> lock(g_windowsLock);
    g_recorded[handle_];
}

RecordingWindow::~RecordingWindow() {
    if (handle_) platform::DestroyWindow(handle_);
    std::lock_guard<std::mutex> lock(g_windowsLock);
    g_recorded.erase(handle_);
}

platform::LRESULT RecordingWindow::Proc(platform::HWND hwnd, platform::UINT message, platform::WPARAM wParam,
                                        platform::LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(g_windowsLock);
        auto it = g_recorded.find(hwnd);
        if (it != g_recorded.end()) it->second.push_back(Message{message, wParam, lParam});
    }
    return platform::DefWindowProc(hwnd, message, wParam, lParam);
}

std::vector<RecordingWindow::Message> RecordingWindow::Messages(platform::UINT message) {
    std::lock_guard<std::mutex> lock(g_windowsLock);
    std::vector<Message> out;
    for (const auto& m : g_recorded[handle_])
        if (m.message == message) out.push_back(m);
    return out;
}

bool RecordingWindow::PumpUntil(platform::UINT message, std::size_t count, std::chrono::milliseconds timeout) {
    return qntest::WaitUntil(
        [&] {
            platform::PumpMessages();
            return Messages(message).size() >= count;
        },
        timeout, 2ms);
}

void RecordingWindow::PumpFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        platform::PumpMessages();
        std::this_thread::sleep_for(2ms);
    }
}

// ---- DevPlayer -----------------------------------------------------------------------------------------

std::optional<DevPlayer> DevPlayer::Load(const qntest::TempDir& dir, platform::HWND owner, Json::Value config,
                                         std::string* error) {
    DevPlayer p;
    p.logPath = dir / "player.calls.jsonl";
    p.controlPath = dir / "player.sock";
    config["callLog"] = p.logPath;
    config["control"] = p.controlPath;
    const std::string configPath = dir / "player.json";
    if (!qntest::WriteFile(configPath, Compact(config))) {
        if (error) *error = "cannot write the player's config";
        return std::nullopt;
    }
    // The module reads its config when it is bound; the module itself is loaded once per process.
    setenv("QN_DEVPLAYER_CONFIG", configPath.c_str(), 1);
    platform::HMODULE module = platform::LoadLibrary(qntest::DevPlayerDir() + "/QuorPlayer64.dll");
    auto get = module ? reinterpret_cast<GetPlayerFunctionsFn>(platform::GetProcAddress(module, "GetPlayerFunctions"))
                      : nullptr;
    if (!get) {
        if (error) *error = "the dev player module does not load";
        return std::nullopt;
    }
    get(PLAYER_INTERFACE_CODE, &p.functions);
    if (!p.functions) {
        if (error) *error = "the dev player gave no interface";
        return std::nullopt;
    }
    p.functions->SetProductName(0, u"QuorPlayer64");
    p.client = p.functions->CreateClient(owner, 0, 5107, 0);
    p.instance = p.functions->GetInstance(p.client);
    return p;
}

std::vector<Json::Value> DevPlayer::Shown() const {
    std::vector<Json::Value> out;
    for (const auto& line : qntest::ReadLines(logPath)) {
        Json::Value v = ParseJson(line);
        if (v.isObject() && v["call"].asString() == "ShowNotification") out.push_back(v);
    }
    return out;
}

Json::Value DevPlayer::Control(const Json::Value& request) const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, controlPath.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return Failure("the player's control socket does not answer");
    }
    std::string buffered;
    Json::Value answer = Failure("no answer");
    if (SendAll(fd, Compact(request) + "\n")) {
        if (auto line = ReadLineFrom(fd, buffered, 10s)) answer = ParseJson(*line);
    }
    close(fd);
    return answer;
}

// ---- Recording programs --------------------------------------------------------------------------------

void WriteRecordingProgram(const std::string& path, const std::string& logPath, double sleepSeconds) {
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << "line=\"$#\"\n"
           << "for a in \"$@\"; do line=\"$line\t$a\"; done\n"
           << "printf '%s\\n' \"$line\" >> '" << logPath << "'\n";
    if (sleepSeconds > 0) script << "exec /bin/sleep " << sleepSeconds << "\n";
    qntest::WriteFile(path, script.str());
    chmod(path.c_str(), 0755);
}

std::string PathWith(const std::string& dir) {
    const char* old = std::getenv("PATH");
    return dir + ":" + (old ? old : "/usr/bin:/bin");
}

std::vector<std::vector<std::string>> RecordedRuns(const std::string& logPath) {
    std::vector<std::vector<std::string>> runs;
    for (const auto& line : qntest::ReadLines(logPath)) {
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

} // namespace pushtest
