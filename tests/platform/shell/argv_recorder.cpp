// A program for the tests of starting programs: records how it was started into $QN_RECORD (written to a
// temporary name first, then renamed, so a reader never sees half a record) and, when $QN_RECORD_HOLD
// names a file, keeps running until that file exists (at most 20 s).
//
// The record is a sequence of NUL-terminated fields: "pid=N", "sid=N", "fd0=TARGET", "fd1=TARGET",
// "fd2=TARGET", "extra_fds=a,b,...", "sigblk=HEX", "sigign=HEX", "argc=N", then each argument after argv[0].
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string Target(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("closed");
}

// "SigBlk" or "SigIgn" of /proc/self/status: the signal set as 16 hexadecimal digits.
std::string SignalSet(const std::string& name) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return "unknown";
    char line[512];
    std::string out = "missing";
    while (std::fgets(line, sizeof line, f)) {
        const std::string text(line);
        if (text.compare(0, name.size() + 1, name + ":") != 0) continue;
        const auto begin = text.find_first_not_of(" \t", name.size() + 1);
        const auto end = text.find_last_not_of(" \t\n");
        if (begin != std::string::npos && end != std::string::npos) out = text.substr(begin, end - begin + 1);
        break;
    }
    std::fclose(f);
    return out;
}

std::string ExtraFds() {
    std::string out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return "unknown";
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == own) continue;
        if (!out.empty()) out += ",";
        out += e->d_name;
    }
    closedir(dir);
    return out;
}

void Field(std::string& out, const std::string& text) {
    out += text;
    out.push_back('\0');
}

} // namespace

int main(int argc, char** argv) {
    std::string record;
    Field(record, "pid=" + std::to_string(getpid()));
    Field(record, "sid=" + std::to_string(getsid(0)));
    for (int fd = 0; fd <= 2; ++fd) Field(record, "fd" + std::to_string(fd) + "=" + Target(fd));
    Field(record, "extra_fds=" + ExtraFds());
    Field(record, "sigblk=" + SignalSet("SigBlk"));
    Field(record, "sigign=" + SignalSet("SigIgn"));
    Field(record, "argc=" + std::to_string(argc));
    for (int i = 1; i < argc; ++i) Field(record, argv[i]);

    const char* path = std::getenv("QN_RECORD");
    if (!path || !*path) return 2;
    const std::string temp = std::string(path) + ".part";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 3;
    std::size_t done = 0;
    while (done < record.size()) {
        const ssize_t n = write(fd, record.data() + done, record.size() - done);
        if (n <= 0) return 4;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    if (rename(temp.c_str(), path) != 0) return 5;

    if (const char* hold = std::getenv("QN_RECORD_HOLD"); hold && *hold) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (access(hold, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}
