// Named shared tables as files in the user's runtime directory (or a directory of the user's own in
// /dev/shm), mapped MAP_SHARED.
//
// A mapping past the end of the file faults (SIGBUS) on first touch, so the size is checked under the file
// lock before a view is made, and this side never shrinks, truncates or unlinks a table: other processes
// may hold views of it. Only an empty file (one that we, or another opener, has just created) is sized;
// an existing object keeps the size it has, as a named mapping does.
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/text.h"

namespace platform {

struct FileMapping {
    int fd = -1;
};

namespace {

std::mutex g_viewsMutex;
std::map<void*, std::size_t>& Views() {
    static auto* views = new std::map<void*, std::size_t>; // outlives static teardown
    return *views;
}

// The name becomes one file name: no separators, no NUL, not "." or "..".
bool UsableName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

constexpr char kSharedBase[] = "/dev/shm";
constexpr int kOwnDirectoryNames = 32;

// A directory of the user's own in /dev/shm, for a session without a runtime directory. /dev/shm is
// writable by everyone, so another user may have made any name first: the first of a fixed series of
// names that is (or can now be made) a real directory of the user's with no access for anyone else is
// used. Every process of the user walks the same series and so finds the same directory. -1 when none is.
int OpenOwnSharedDirectory() {
    const std::string base =
        std::string(kSharedBase) + "/QuorNotify64-" + std::to_string(static_cast<unsigned long>(geteuid()));
    for (int n = 0; n < kOwnDirectoryNames; ++n) {
        const std::string path = n == 0 ? base : base + "." + std::to_string(n);
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        // O_PATH: judged by what it is, not by whether we may read it.
        int fd;
        do {
            fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == ENOTDIR || errno == ELOOP || errno == EACCES) continue; // a file or a link: not ours
            return -1;
        }
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
            // Made by us under a umask that took some of the owner's own bits; nobody else can rename it
            // away in the sticky /dev/shm, so the path is still this directory.
            if ((st.st_mode & 0700) != 0700 && chmod(path.c_str(), 0700) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        }
        close(fd); // another owner, or open to others: someone else may have put things in it
    }
    return -1;
}

// The directory that holds the tables: $XDG_RUNTIME_DIR (the user's own by the XDG rules), else a
// directory of our own in /dev/shm. -1 when there is none.
int OpenTableDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return OpenOwnSharedDirectory();
    int fd;
    do {
        fd = open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

class FileLock {
public:
    FileLock(int fd, int op) : fd_(fd) {
        while ((locked_ = flock(fd_, op) == 0) == false && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (locked_) flock(fd_, LOCK_UN);
    }
    bool locked() const { return locked_; }

private:
    int fd_;
    bool locked_ = false;
};

} // namespace

HANDLE CreateFileMapping(const std::u16string& name, std::size_t size) {
    const std::string fileName = Utf16ToUtf8(name);
    if (!UsableName(fileName) || size == 0) return nullptr;
    const int dirFd = OpenTableDirectory();
    if (dirFd < 0) return nullptr;
    int fd = -1;
    do {
        fd = openat(dirFd, fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    close(dirFd);
    if (fd < 0) return nullptr;

    bool ok = false;
    {
        FileLock lock(fd, LOCK_EX);
        struct stat st {};
        // Should someone else have made the file first, a table that is not our own regular file is
        // not used.
        if (lock.locked() && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
            ok = true;
            if ((st.st_mode & 07777) != 0600) fchmod(fd, 0600); // the umask does not decide
            if (st.st_size == 0) {
                int r;
                do {
                    r = ftruncate(fd, static_cast<off_t>(size)); // zero-filled
                } while (r != 0 && errno == EINTR);
            }
        }
    }
    if (!ok) {
        close(fd);
        return nullptr;
    }
    auto* mapping = new (std::nothrow) FileMapping;
    if (!mapping) {
        close(fd);
        return nullptr;
    }
    mapping->fd = fd;
    return mapping;
}

void* MapViewOfFile(HANDLE mapping, std::size_t size) {
    if (!mapping || mapping->fd < 0 || size == 0) return nullptr;
    FileLock lock(mapping->fd, LOCK_SH);
    if (!lock.locked()) return nullptr;
    struct stat st {};
    if (fstat(mapping->fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < size)
        return nullptr;
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->fd, 0);
    if (view == MAP_FAILED) return nullptr;
    std::lock_guard<std::mutex> guard(g_viewsMutex);
    Views()[view] = size;
    return view;
}

bool UnmapViewOfFile(void* view) {
    if (!view) return false;
    std::size_t size = 0;
    {
        std::lock_guard<std::mutex> guard(g_viewsMutex);
        auto it = Views().find(view);
        if (it == Views().end()) return false;
        size = it->second;
        Views().erase(it);
    }
    return munmap(view, size) == 0;
}

bool CloseHandle(HANDLE mapping) {
    if (!mapping) return false;
    const int fd = mapping->fd;
    delete mapping;
    return fd >= 0 && close(fd) == 0;
}

} // namespace platform
