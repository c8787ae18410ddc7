// File-system queries.
#pragma once

#include <string>

namespace platform {

// True when the path names an existing file or directory (GetFileAttributesExW succeeding).
bool GetFileAttributesEx(const std::string& path);

// Whether someone other than this user (or the system) can have put or changed what a path names.
enum class FileGuard {
    Absent,       // nothing there (or nothing that can be looked at)
    Guarded,      // owned by this process's user or by root, and writable by neither its group nor others
    OpenToOthers, // any other owner, or a group or others may write it
};
// The path itself is judged, not the folders above it. On Windows the answer is Guarded for anything that
// exists: who may write there is decided by the file's ACL, not by an owner and mode bits.
FileGuard GetFileGuard(const std::string& path);
// A file judged together with the folder that holds it (the part of the path up to its last '/'):
// OpenToOthers when either is, else Absent when either is missing, else Guarded.
FileGuard GetFileGuardWithFolder(const std::string& path);

} // namespace platform
