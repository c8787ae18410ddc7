// The development player module, loaded for real: one configured player per object, with its call log.
#pragma once

#include <json/json.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/module.h"
#include "player/player_interface.h"
#include "support/test_support.h"

namespace qntest {

class DevPlayer {
public:
    // A fresh player answering from `config` (the module's JSON settings); its calls go to dir/calls.jsonl.
    DevPlayer(const TempDir& dir, Json::Value config) : callLog_(dir / "calls.jsonl") {
        config["callLog"] = callLog_;
        const std::string configPath = dir / "player.json";
        Json::StreamWriterBuilder b;
        WriteFile(configPath, Json::writeString(b, config));
        ScopedEnv env("QN_DEVPLAYER_CONFIG", configPath);
        static const platform::HMODULE module = platform::LoadLibrary(DevPlayerDir() + "/QuorPlayer64.dll");
        if (!module) return;
        const auto get = reinterpret_cast<GetPlayerFunctionsFn>(platform::GetProcAddress(module, "GetPlayerFunctions"));
        if (get && get(PLAYER_INTERFACE_CODE, &functions_) != 0) functions_ = nullptr;
    }
    ~DevPlayer() {
        if (functions_) functions_->Release();
    }
    DevPlayer(const DevPlayer&) = delete;
    DevPlayer& operator=(const DevPlayer&) = delete;

    IPlayerFunctions* functions() const { return functions_; }

    // The logged calls of one name ("IsPlayerLink", "OpenLink", ...), in order.
    std::vector<Json::Value> Calls(const std::string& name) const {
        std::vector<Json::Value> out;
        for (const std::string& line : ReadLines(callLog_)) {
            Json::Value v;
            Json::CharReaderBuilder b;
            std::string errors;
            std::istringstream in(line);
            if (Json::parseFromStream(b, in, &v, &errors) && v.isObject() && v["call"].asString() == name)
                out.push_back(v);
        }
        return out;
    }

private:
    std::string callLog_;
    IPlayerFunctions* functions_ = nullptr;
};

} // namespace qntest
