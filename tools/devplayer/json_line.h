// The JSON-line records of the development player and its stand-in program: one compact value per line,
// appended whole to a log file that several threads or processes write.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <string>

namespace devplayer {

// One value as one line of text, without its line end; UTF-8 kept as it is.
inline std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, value);
}

// Appends `text` at the end of the file (created when missing); false when the file cannot be opened.
inline bool AppendToFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

} // namespace devplayer
