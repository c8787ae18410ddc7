// The stand-in player program: records how it was started, one JSON line per start, and ends at once.
#include <unistd.h>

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
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "QuorPlayer64.exe.log";
    return std::string(exe, static_cast<std::size_t>(n)) + ".log";
}

} // namespace

int main(int argc, char** argv) {
    Json::Value line;
    line["argv"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < argc; ++i) line["argv"].append(devplayer::SanitizeUtf8(argv[i]));
    line["pid"] = static_cast<Json::Int64>(::getpid());
    const std::string path = LogPath();
    if (!devplayer::AppendToFile(path, devplayer::CompactJson(line) + "\n"))
        std::fprintf(stderr, "stand-in player: cannot open %s\n", path.c_str());
    return 0;
}
