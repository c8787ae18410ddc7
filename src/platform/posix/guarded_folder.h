// Files of a folder that only this user (or root) can change, opened so that what was judged is what is
// used: every folder of the path is judged on a descriptor of its own, and the file is opened through the
// folder's descriptor without following a link, so that nobody can swap a name in between.
#pragma once

#include <string>

namespace platform::posix {

// A descriptor that closes itself.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// The folder `path` (absolute; links in it are resolved first) as an O_PATH descriptor, when it and every
// folder above it pass OpenSSH's strict modes, each judged on the descriptor that the next step opens
// from: owned by this user or root, and writable by neither its group nor others. A folder above it may be
// writable by others when it is sticky (as /tmp is): there nobody else can rename or remove what is ours.
// Invalid when any folder fails, is missing or is a link at the time of the walk; errno then says which:
// EPERM for a folder judged open to others, ENOENT for one missing, ELOOP or ENOTDIR for a link put in.
Descriptor OpenGuardedFolder(const std::string& path);

// The regular file `name` (no '/') of a folder opened by OpenGuardedFolder, opened with `flags` (O_PATH or
// O_RDONLY; O_NOFOLLOW and O_CLOEXEC are added) and judged on its descriptor: owned by this user or root,
// writable by neither group nor others. Invalid otherwise, errno EPERM when it is judged open to others,
// ENOENT when it is missing.
Descriptor OpenGuardedFile(const Descriptor& folder, const std::string& name, int flags);

// Both steps for `path`, split at its last '/'.
Descriptor OpenGuardedPath(const std::string& path, int flags);

} // namespace platform::posix
