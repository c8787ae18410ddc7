#include "platform/files.h"

#include <sys/stat.h>

namespace platform {

bool GetFileAttributesEx(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace platform
