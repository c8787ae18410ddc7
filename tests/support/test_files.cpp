// The helpers of support/test_support.h that are the same on every platform: files, lines, bounded waits,
// the tree's folders. Built into the tests of the Linux and of the Windows build.
#include "support/test_support.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace qntest {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(step);
    }
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
#ifdef _WIN32
        // Text written by Windows programs ends its lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
#endif
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> ReadJournalLines(const std::string& path) {
    // "2026-12-21 12:33:55.915 <4>text": the stamp is 23 characters and a space.
    constexpr std::size_t kStamp = 24;
    std::vector<std::string> lines = ReadLines(path);
    for (std::string& line : lines) {
        const bool stamped = line.size() > kStamp && line[4] == '-' && line[10] == ' ' && line[19] == '.' &&
                             line[kStamp - 1] == ' ' && line[kStamp] == '<';
        if (stamped) line.erase(0, kStamp);
    }
    return lines;
}

std::vector<std::uint8_t> Utf16Le(const std::u16string& s, bool terminator) {
    std::vector<std::uint8_t> b;
    for (char16_t c : s) {
        b.push_back(static_cast<std::uint8_t>(c & 0xFF));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (terminator) b.insert(b.end(), {0, 0});
    return b;
}

std::string SourceDir() { return QN_SOURCE_DIR; }
std::string BinaryDir() { return QN_BINARY_DIR; }

} // namespace qntest
