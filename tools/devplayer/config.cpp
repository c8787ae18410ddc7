/*
 * Builds the module's settings from defaults, the environment and a JSON file, in that order, so a
 * later source wins. LoadConfig finds the module's own path, derives the file names from it, and
 * hands each member of the file to ApplyKey, which checks the type before it writes. ConfigJson
 * turns the result back into JSON under the same key names. Paths are handled with forward
 * slashes, which is what DirOf splits on.
 */
#include "config.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cstdlib>
#include <fstream>

#ifdef _WIN32
#include "utf.h"
#endif

namespace devplayer {

namespace {

#ifdef _WIN32
// Asks for the module that contains this very function, which gives the library's path and not the
// host program's. The reference count is left unchanged, so there is no handle to free. The buffer
// has one zeroed element beyond the size passed, so the name stays terminated even if cut.
std::string ModulePath() {
    HMODULE self = nullptr;
    wchar_t name[MAX_PATH + 1] = {};
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&ModulePath), &self) &&
        GetModuleFileNameW(self, name, MAX_PATH) > 0) {
        std::string path = ToUtf8(reinterpret_cast<const char16_t*>(name));
        for (char& c : path)
            if (c == '\\') c = '/';
        return path;
    }
    return "QuorPlayer64.dll";
}
#else
// Where the notifier found the module: the first folder from its own upwards that holds one.
std::string ModulePathBesideTheProgram() {
    char exe[4096];
    // readlink writes no terminator, so the string is built from the length it returns.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "QuorPlayer64.dll";
    std::string dir(exe, static_cast<std::size_t>(n));
    // Cuts one component per round: for a program at /a/b/prog it tries /a/b, /a and then the
    // root, where dir is empty and the next rfind ends the loop.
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
#endif

// A variable set to the empty string counts as unset.
std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

bool IsAbsolutePath(const std::string& p) {
#ifdef _WIN32
    // "C:/..." or "C:\\..." as well as a path from the root of the current drive
    if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '/' || p[2] == '\\'))
        return true;
    if (!p.empty() && p[0] == '\\') return true;
#endif
    return !p.empty() && p[0] == '/';
}

} // namespace

// Keeps the slash for a file in the root, so "/x.json" gives "/" and not an empty string;
// "a/b.json" gives "a".
std::string DirOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

bool ApplyKey(Config& c, const std::string& key, const Json::Value& v, const std::string& baseDir, std::string& error) {
    // An empty name stays empty instead of turning into the folder itself; with baseDir "/srv",
    // "calls" becomes "/srv/calls".
    auto path = [&](const std::string& p) { return (p.empty() || IsAbsolutePath(p)) ? p : baseDir + "/" + p; };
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
        // Runs only after all three elements have passed, so [1, "x", 3] leaves the old version
        // whole. The lists below are built aside and moved in for the same reason.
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
        // Empty is accepted here, unlike for callLog, and stays empty.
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
    // Made an array before anything is appended, so that an empty list is reported as [] and not
    // as null.
    v["playerLinkPrefixes"] = Json::Value(Json::arrayValue);
    for (const auto& p : c.playerLinkPrefixes) v["playerLinkPrefixes"].append(p);
    v["nullKinds"] = Json::Value(Json::arrayValue);
    for (int k : c.nullKinds) v["nullKinds"].append(k);
    v["callLog"] = c.callLog;
    v["control"] = c.control;
    return v;
}

LoadedConfig LoadConfig() {
    LoadedConfig out;
    const std::string module = ModulePath();
    out.path = EnvOr("QN_DEVPLAYER_CONFIG", module + ".json");
    // Names from the environment are used as given, so a relative one is resolved against the
    // process's current folder, while one from the file is resolved against the file's folder.
    // Both paths set here are defaults that the file may replace.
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
        // A bad key is noted and the rest still apply; the status stays "ok", so a caller has to
        // look at problems as well.
        if (!ApplyKey(out.config, key, root[key], base, error)) out.problems.push_back(error);
    }
    return out;
}

} // namespace devplayer
