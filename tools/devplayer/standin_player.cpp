// The stand-in player program: records how it was started, one JSON line per start, and ends at once.
#ifdef _WIN32
#include <windows.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <json/json.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json_line.h"
#include "utf.h"

namespace {

std::string LogPath() {
    const char* env = std::getenv("QN_STANDIN_LOG");
    if (env && *env) return env;
#ifdef _WIN32
    char exe[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    if (n == 0) return "QuorPlayer64.exe.log";
    return std::string(exe, n) + ".log";
#else
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "QuorPlayer64.exe.log";
    return std::string(exe, static_cast<std::size_t>(n)) + ".log";
#endif
}

} // namespace

int main(int argc, char** argv) {
    Json::Value line;
    line["argv"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < argc; ++i) line["argv"].append(devplayer::SanitizeUtf8(argv[i]));
#ifdef _WIN32
    // The parameter string as the program received it, before any splitting into arguments.
    line["commandLine"] = devplayer::ToUtf8(reinterpret_cast<const char16_t*>(GetCommandLineW()));
    line["pid"] = static_cast<Json::Int64>(GetCurrentProcessId());
#else
    line["pid"] = static_cast<Json::Int64>(::getpid());
#endif
    const std::string path = LogPath();
    if (!devplayer::AppendToFile(path, devplayer::CompactJson(line) + "\n"))
        std::fprintf(stderr, "stand-in player: cannot open %s\n", path.c_str());
    return 0;
}
