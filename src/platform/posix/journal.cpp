#include "platform/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include <systemd/sd-journal.h>

namespace platform {

namespace {

// JOURNAL_STREAM as the service manager sets it: "<device>:<inode>" in decimal.
bool ParseJournalStream(const char* text, unsigned long long& device, unsigned long long& inode) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    device = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != ':') return false;
    const char* second = end + 1;
    inode = std::strtoull(second, &end, 10);
    return errno == 0 && end != second && *end == '\0';
}

bool IsDevNull(const struct stat& st) {
    struct stat null {};
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

bool ChooseJournal() {
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return true; // closed: nowhere else to write
    if (IsDevNull(st)) return true;
    // A stream that the service manager connected and named; a JOURNAL_STREAM inherited by a program
    // whose standard error was redirected since names another file.
    unsigned long long device = 0, inode = 0;
    if (!ParseJournalStream(std::getenv("JOURNAL_STREAM"), device, inode)) return false;
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

bool UseJournal() {
    static const bool journal = ChooseJournal();
    return journal;
}

// "2026-12-21 11:25:07.123 ": the local time to the millisecond, for lines that no journal stamps.
std::string LocalTimeStamp() {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local {};
    if (!localtime_r(&now.tv_sec, &local)) return std::string();
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    if (n == 0) return std::string();
    std::snprintf(text + n, sizeof text - n, ".%03ld ", static_cast<long>(now.tv_nsec / 1000000));
    return text;
}

void WriteStandardError(JournalPriority priority, const std::string& text) {
    std::string line = LocalTimeStamp() + "<" + std::to_string(static_cast<int>(priority)) + ">" + text + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

void WriteJournal(JournalPriority priority, std::string_view message) noexcept {
    try {
        std::string text(message);
        for (char& c : text) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        if (UseJournal() &&
            sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", static_cast<int>(priority),
                            "SYSLOG_IDENTIFIER=%s", kJournalIdentifier, nullptr) == 0)
            return;
        WriteStandardError(priority, text);
    } catch (const std::bad_alloc&) {
        // Out of memory for one line: the line is lost, the caller goes on.
    }
}

} // namespace platform
