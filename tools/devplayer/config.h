// The module's configuration: a JSON file beside the module (or named by QN_DEVPLAYER_CONFIG), read once at
// load and changed at run time through the control socket's "set".
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace devplayer {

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

// Sets one key; false (and nothing changed) for an unknown key or a value of the wrong type. Relative file
// names are taken from baseDir.
bool ApplyKey(Config& c, const std::string& key, const Json::Value& v, const std::string& baseDir, std::string& error);

// The configuration as the control socket's "state" reports it.
Json::Value ConfigJson(const Config& c);

struct LoadedConfig {
    Config config;
    std::string path;
    std::string status; // "ok", "missing", "invalid"
    std::vector<std::string> problems;
};

// Reads the configuration file, the call log and the control socket's path from the module's place and the
// environment.
LoadedConfig LoadConfig();

// The folder part of a path ("." for none).
std::string DirOf(const std::string& path);

} // namespace devplayer
