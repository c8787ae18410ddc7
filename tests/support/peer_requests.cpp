// What both builds' tests do with their peers: the JSON lines of the control ports, the development player
// module loaded into the test and its call log; how a peer is started and reached is the platform's
// (peers.cpp, tests/support/peers_win32.cpp).
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/module.h"
#include "support/peer_io.h"
#include "support/peers.h"

namespace qntest {

// Four 32-bit random values give eight hex digits each. The text is 3 + 32 + 4 = 39 characters,
// which fits the 48 bytes of buf with its terminator.
std::string RandomClientId() {
    std::random_device rd;
    char buf[48];
    std::snprintf(buf, sizeof buf, "v1_%08X%08X%08X%08X_x64", rd(), rd(), rd(), rd());
    return buf;
}

// The empty indentation keeps the value on one line, and a newline inside a string is written as
// an escape. Callers that send the line add its "\n" themselves.
std::string JsonLine(const Json::Value& value) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, value);
}

// Text that does not parse gives null rather than an exception. ["ok"].asBool() reads false on
// null, so a broken answer counts as a failed request.
Json::Value JsonParse(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value v;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &v, &errors)) return Json::Value(Json::nullValue);
    return v;
}

// ---- Peers with a control port -------------------------------------------------------------------------

Json::Value peerio::Failure(const std::string& why) {
    Json::Value v;
    v["ok"] = false;
    v["error"] = why;
    return v;
}

// The failure is the starting value and a received line replaces it, so a line that is not JSON
// comes back as null, not as noAnswer. The timeout starts once the request is sent. Bytes after
// the first line are dropped with the local buffer.
Json::Value peerio::RequestOnce(int fd, const Json::Value& request, std::chrono::milliseconds timeout,
                                const std::string& noAnswer) {
    std::string buffered;
    Json::Value answer = Failure(noAnswer);
    if (SendAll(fd, JsonLine(request) + "\n")) {
        if (auto line = ReadLineFrom(fd, buffered, std::chrono::steady_clock::now() + timeout)) answer = JsonParse(*line);
    }
    CloseSocket(fd);
    return answer;
}

ControlledPeer::ControlledPeer(ControlledPeer&& o) noexcept
    : process_(std::move(o.process_)), port_(o.port_), controlPort_(o.controlPort_), controlFd_(o.controlFd_),
      buffered_(std::move(o.buffered_)) {
    // The descriptor now belongs to the new object. Were it left in the source, the source's
    // destructor would close the connection under its new owner.
    o.controlFd_ = -1;
    o.controlPort_ = 0;
}

ControlledPeer& ControlledPeer::operator=(ControlledPeer&& o) noexcept {
    if (this != &o) {
        // The peer held so far is ended before its members are overwritten, or its control
        // descriptor would stay open with no owner.
        Kill();
        process_ = std::move(o.process_);
        port_ = o.port_;
        controlPort_ = o.controlPort_;
        controlFd_ = o.controlFd_;
        buffered_ = std::move(o.buffered_);
        o.controlFd_ = -1;
        o.controlPort_ = 0;
    }
    return *this;
}

// "a\nb" gives "a" and leaves "b"; text that starts with "\n" gives an empty line, which is not
// the same as none. An unfinished line stays in place for the next read to complete.
std::optional<std::string> peerio::TakeLine(std::string& buffered) {
    const auto nl = buffered.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buffered.substr(0, nl);
    buffered.erase(0, nl + 1);
    return line;
}

ControlledPeer::~ControlledPeer() { Kill(); }

// The peer is taken by value, so when the connection fails, the destructor of `peer` ends the
// process that was just started.
std::optional<ControlledPeer> ControlledPeer::OpenControl(ControlledPeer peer, const std::string& name,
                                                          std::string* error) {
    peer.controlFd_ = peerio::ConnectLoopback(peer.controlPort_);
    if (peer.controlFd_ < 0) {
        if (error) *error = name + "'s control port does not answer";
        return std::nullopt;
    }
    return peer;
}

void ControlledPeer::CloseControl() {
    if (controlFd_ >= 0) peerio::CloseSocket(controlFd_);
    // With -1 here a second call does nothing, as when the destructor runs Kill again, and
    // RequestAll sees that the connection is gone.
    controlFd_ = -1;
}

// Each way out returns exactly one answer per request, which TestBroker::Request relies on with
// at(0). With three requests and no second answer, the result is the first answer followed by two
// failures.
std::vector<Json::Value> ControlledPeer::RequestAll(const std::vector<Json::Value>& requests,
                                                    std::chrono::milliseconds perAnswer) {
    std::vector<Json::Value> answers;
    std::string text;
    for (const auto& r : requests) text += JsonLine(r) + "\n";
    if (controlFd_ < 0 || !peerio::SendAll(controlFd_, text)) {
        answers.assign(requests.size(), peerio::Failure("control connection closed"));
        return answers;
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The deadline is set anew for each answer, so n requests may take up to n times
        // perAnswer. Bytes beyond the line stay in buffered_ for the next read.
        auto line = peerio::ReadLineFrom(controlFd_, buffered_, std::chrono::steady_clock::now() + perAnswer);
        if (!line) {
            CloseControl();
            answers.resize(requests.size(), peerio::Failure("no answer"));
            return answers;
        }
        answers.push_back(JsonParse(*line));
    }
    return answers;
}

// ---- The push broker -----------------------------------------------------------------------------------

std::optional<TestBroker> TestBroker::Start(std::string* error) {
    const std::string dir = SourceDir() + "/tools/devstack";
    std::error_code ec;
    // Checked before node is started, so that missing packages are reported with the command that
    // installs them, not as a broker that printed no ports.
    if (!std::filesystem::exists(dir + "/node_modules/aedes", ec)) {
        if (error) *error = "the broker's packages are not installed: run `npm ci --prefer-offline` in " + dir;
        return std::nullopt;
    }
    auto peer = ControlledPeer::Start({"node", dir + "/broker.js", "0", "--control", "0"}, "the broker (node)", error);
    if (!peer) return std::nullopt;
    return TestBroker(std::move(*peer));
}

Json::Value TestBroker::Request(const Json::Value& request) { return RequestAll({request}).at(0); }

std::vector<Json::Value> TestBroker::RequestAll(const std::vector<Json::Value>& requests) {
    return peer_.RequestAll(requests, 20s);
}

namespace {

// A "publish" request to one client or to a topic (`to` is "client" or "topic"), `count` times over.
Json::Value PublishRequest(const char* to, const std::string& target, const std::string& payload, int qos,
                           int count = 1) {
    Json::Value r;
    r["cmd"] = "publish";
    r[to] = target;
    r["payload"] = payload;
    r["qos"] = qos;
    r["count"] = count;
    return r;
}

} // namespace

bool TestBroker::PublishToClient(const std::string& clientId, const std::string& payload, int qos) {
    return Request(PublishRequest("client", clientId, payload, qos))["ok"].asBool();
}

bool TestBroker::PublishToTopic(const std::string& topic, const std::string& payload, int qos, int count) {
    return Request(PublishRequest("topic", topic, payload, qos, count))["ok"].asBool();
}

bool TestBroker::Drop(const std::string& clientId) {
    Json::Value r;
    r["cmd"] = "drop";
    r["client"] = clientId;
    return Request(r)["ok"].asBool();
}

// RequestAll waits 20 s at most for the answer, so a larger timeoutMs can end in a failed request
// and a closed control connection instead of a longer wait.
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

Json::Value TestBroker::Clients() {
    Json::Value r;
    r["cmd"] = "clients";
    return Request(r)["clients"];
}

// ---- The development player module ---------------------------------------------------------------------

std::optional<LoadedDevPlayer> LoadDevPlayer(const TempDir& dir, Json::Value config, std::string* error) {
    LoadedDevPlayer p;
    p.configPath = dir / "player.json";
    p.logPath = dir / "player.calls.jsonl";
    p.controlPath = dir / "player.sock";
    config["callLog"] = p.logPath;
    config["control"] = p.controlPath;
    if (!WriteFile(p.configPath, JsonLine(config))) {
        if (error) *error = "cannot write the player's config";
        return std::nullopt;
    }
    // Loaded on the first call and kept for the process. A failed load is kept too: later calls
    // find null and fail the same way.
    static const platform::HMODULE module = platform::LoadLibrary(DevPlayerDir() + "/QuorPlayer64.dll");
    auto get = module ? reinterpret_cast<GetPlayerFunctionsFn>(platform::GetProcAddress(module, "GetPlayerFunctions"))
                      : nullptr;
    if (!get) {
        if (error) *error = "the dev player module does not load";
        return std::nullopt;
    }
    {
        // The module reads its config in GetPlayerFunctions.
        ScopedEnv env("QN_DEVPLAYER_CONFIG", p.configPath);
        get(PLAYER_INTERFACE_CODE, &p.functions);
    }
    if (!p.functions) {
        if (error) *error = "the dev player gave no interface";
        return std::nullopt;
    }
    return p;
}

// Lines that are not JSON objects, or have no string under "call", are passed over. The isObject
// test has to come first, since looking up a key in an array or a string is an error in jsoncpp.
std::vector<Json::Value> LoadedDevPlayer::Calls(const std::string& name) const {
    std::vector<Json::Value> out;
    for (const auto& line : ReadLines(logPath)) {
        Json::Value v = JsonParse(line);
        if (v.isObject() && v["call"].isString() && v["call"].asString() == name) out.push_back(v);
    }
    return out;
}

std::vector<std::string> LoadedDevPlayer::CallNames() const {
    std::vector<std::string> out;
    for (const auto& line : ReadLines(logPath)) {
        Json::Value v = JsonParse(line);
        if (v.isObject() && v["call"].isString()) out.push_back(v["call"].asString());
    }
    return out;
}

} // namespace qntest
