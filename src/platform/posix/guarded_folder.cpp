/*
 * Opens a path one name at a time, each name looked up in the descriptor of the folder before it.
 * Owner and write bits are read with fstat from that same descriptor, so what was judged is what
 * the next step uses. OpenGuardedPath chains the folder walk and the file step, and a failure in
 * either comes out as an empty Descriptor with errno set.
 */
#include "platform/posix/guarded_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace platform::posix {

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // Release leaves `other` empty, so that only one of the two closes the descriptor.
        fd_ = other.Release();
    }
    return *this;
}

namespace {

bool OwnedHere(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// stickyAllowed: a folder above the one used, where a sticky bit keeps others from our names.
bool FolderGuarded(int fd, bool stickyAllowed) {
    struct stat st;
    bool guarded = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && OwnedHere(st);
    // Mode 1777 passes for a folder above the one used, but fails for the last folder, where
    // stickyAllowed is false.
    if (guarded && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) guarded = stickyAllowed && (st.st_mode & S_ISVTX) != 0;
    if (!guarded) errno = EPERM;
    return guarded;
}

} // namespace

Descriptor OpenGuardedFolder(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return {};
    }
    // The links of the path as it is now; the walk below then follows none, so a link put in later fails it.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return {};
    const std::string resolved = real.get();
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return {};
    std::size_t start = 1;
    while (start < resolved.size()) {
        std::size_t end = resolved.find('/', start);
        if (end == std::string::npos) end = resolved.size();
        const std::string part = resolved.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        // Each folder is judged before a name is looked up in it. For "/home/a" this covers "/"
        // and "/home"; "a" is left to the stricter check after the loop.
        if (!FolderGuarded(folder.get(), true)) return {};
        Descriptor next(::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return {};
        folder = std::move(next);
    }
    if (!FolderGuarded(folder.get(), false)) return {};
    return folder;
}

Descriptor OpenGuardedFile(const Descriptor& folder, const std::string& name, int flags) {
    if (!folder || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        // With an invalid folder, errno stays as the folder step left it, so the caller of
        // OpenGuardedPath still sees that reason.
        if (folder) errno = EINVAL;
        return {};
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check below then
    // turns away.
    Descriptor file(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return {};
    struct stat st;
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !OwnedHere(st) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return {};
    }
    return file;
}

Descriptor OpenGuardedPath(const std::string& path, int flags) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        errno = EINVAL;
        return {};
    }
    const Descriptor folder = OpenGuardedFolder(slash == 0 ? std::string("/") : path.substr(0, slash));
    return OpenGuardedFile(folder, path.substr(slash + 1), flags);
}

} // namespace platform::posix
