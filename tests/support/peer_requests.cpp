// The requests of the peers that both builds' tests talk to (the JSON lines of their control ports); how a
// peer is started and reached is the platform's (peers.cpp, tests/win32/win_peers.cpp).
#include <filesystem>
#include <sstream>
#include <system_error>

#include "support/peers.h"

namespace qntest {

std::string JsonLine(const Json::Value& value) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, value);
}

Json::Value JsonParse(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value v;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &v, &errors)) return Json::Value(Json::nullValue);
    return v;
}

// ---- The push broker -----------------------------------------------------------------------------------

std::optional<TestBroker> TestBroker::Start(std::string* error) {
    const std::string dir = SourceDir() + "/tools/devstack";
    std::error_code ec;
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

Json::Value TestBroker::Clients() {
    Json::Value r;
    r["cmd"] = "clients";
    return Request(r)["clients"];
}

} // namespace qntest
