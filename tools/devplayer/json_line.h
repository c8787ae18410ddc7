// The JSON-line records of the development player and its stand-in program: one compact value per line,
// appended whole to a log file that several threads or processes write.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <string>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0 // Windows: handles are not inherited unless asked for
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace devplayer {

// One value as one line of text, without its line end; UTF-8 kept as it is.
inline std::string CompactJson(const Json::Value& value) {
#ifdef _WIN32
    // A module's thread_local objects with destructors keep a mingw-w64 process from ending under Wine
    // (measured): one writer per call there.
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    const std::unique_ptr<Json::StreamWriter> writer(b.newStreamWriter());
    std::ostringstream out;
    writer->write(value, &out);
    return out.str();
#else
    // One writer per thread: building a writer costs more than writing a short line with it.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
    }();
    thread_local std::ostringstream out;
    out.str(std::string());
    writer->write(value, &out);
    return out.str();
#endif
}

inline void WriteWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

// Appends `text` at the end of the file (created when missing); false when the file cannot be opened.
inline bool AppendToFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_BINARY, 0644);
    if (fd < 0) return false;
    WriteWhole(fd, text);
    ::close(fd);
    return true;
}

// A log file kept open between appends, for a writer that appends often (the player logs every call).
// Before each append it checks that the path still names the open file, so a log that a test removed or
// replaced is created anew, as with AppendToFile. Not thread-safe: the caller serialises appends.
class AppendLog {
public:
    AppendLog() = default;
    AppendLog(const AppendLog&) = delete;
    AppendLog& operator=(const AppendLog&) = delete;
    ~AppendLog() { Close(); }

    bool Append(const std::string& path, const std::string& text) {
        struct stat named {};
        if (fd_ >= 0 && (path != path_ || ::stat(path.c_str(), &named) != 0 || named.st_dev != dev_ ||
                         named.st_ino != ino_))
            Close();
        if (fd_ < 0 && !Open(path)) return false;
        WriteWhole(fd_, text);
        return true;
    }

private:
    bool Open(const std::string& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_BINARY, 0644);
        struct stat opened {};
        if (fd_ < 0 || ::fstat(fd_, &opened) != 0) {
            Close();
            return false;
        }
        path_ = path;
        dev_ = opened.st_dev;
        ino_ = opened.st_ino;
        return true;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

} // namespace devplayer
