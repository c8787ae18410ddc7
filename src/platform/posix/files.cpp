/*
 * Judges a path through stat, so a link is judged by its target; any failure of stat, not only a
 * missing file, reads as false or Absent.
 */
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool GetFileAttributesEx(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

FileGuard GetFileGuard(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FileGuard::Absent;
    const bool ownOwner = st.st_uid == ::geteuid() || st.st_uid == 0;
    if (!ownOwner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return FileGuard::OpenToOthers;
    return FileGuard::Guarded;
}

} // namespace platform
