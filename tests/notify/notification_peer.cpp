#include "notification_peer.h"

#include <atomic>

#include "support/peers.h"

namespace bustest {

using namespace std::chrono_literals;

std::optional<NotificationServer> NotificationServer::Start(const qntest::TempDir& dir, const std::string& modes,
                                                            const std::vector<std::string>& extra, std::string* error) {
    static std::atomic<int> serial{0};
    NotificationServer server;
    server.log_ = dir / ("notifications-" + std::to_string(serial++) + ".jsonl");
    std::vector<std::string> argv = {"/usr/bin/python3", qntest::SourceDir() + "/tests/notify/notification_server.py",
                                     server.log_, "--modes", modes};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto process = qntest::ChildProcess::Start(argv, {}, server.log_ + ".stderr");
    if (!process) {
        if (error) *error = "the notification service could not be started";
        return std::nullopt;
    }
    auto ready = process->ReadLine(15s);
    if (!ready || *ready != "ready") {
        if (error) *error = "the notification service did not get ready";
        return std::nullopt;
    }
    server.process_ = std::move(process);
    return server;
}

std::vector<Json::Value> NotificationServer::Records() const {
    std::vector<Json::Value> out;
    for (const auto& line : qntest::ReadLines(log_)) {
        Json::Value v = qntest::JsonParse(line);
        if (v.isObject()) out.push_back(v);
    }
    return out;
}

std::vector<Json::Value> NotificationServer::Calls(const std::string& call) const {
    std::vector<Json::Value> out;
    for (const auto& r : Records())
        if (r["call"].asString() == call) out.push_back(r);
    return out;
}

void NotificationServer::Stop() {
    if (process_) process_->Kill();
}

} // namespace bustest
