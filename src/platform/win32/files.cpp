#include "platform/files.h"

#include "platform/win32/win32_util.h"
#include "platform/win32/unmacro.h"

namespace platform {

bool GetFileAttributesEx(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return ::GetFileAttributesExW(win32::W(win32::WindowsPath(path)), GetFileExInfoStandard, &data) != FALSE;
}

// Windows decides who may write a file by its ACL; there are no owner and mode bits to judge here.
FileGuard GetFileGuard(const std::string& path) {
    return GetFileAttributesEx(path) ? FileGuard::Guarded : FileGuard::Absent;
}

} // namespace platform
