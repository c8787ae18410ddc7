// The stand-in player program: records how it was started, one JSON line per start, and ends at once.
#include <fcntl.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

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
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    const std::string text = Json::writeString(b, line) + "\n";

    const std::string path = LogPath();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "stand-in player: cannot open %s\n", path.c_str());
        return 0;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return 0;
}
