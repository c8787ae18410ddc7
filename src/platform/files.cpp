/*
 * Combines GetFileGuard's answers for a file and its folder, letting OpenToOthers outrank Absent
 * and Absent outrank Guarded.
 */
#include "platform/files.h"

namespace platform {

FileGuard GetFileGuardWithFolder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // The slash stays, so "/x" asks about "/"; a bare name counts its folder as Absent.
    const FileGuard folder = slash == std::string::npos ? FileGuard::Absent : GetFileGuard(path.substr(0, slash + 1));
    const FileGuard file = GetFileGuard(path);
    if (folder == FileGuard::OpenToOthers || file == FileGuard::OpenToOthers) return FileGuard::OpenToOthers;
    if (folder == FileGuard::Absent || file == FileGuard::Absent) return FileGuard::Absent;
    return FileGuard::Guarded;
}

} // namespace platform
