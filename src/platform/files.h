// File-system queries.
#pragma once

#include <string>

namespace platform {

// True when the path names an existing file or directory (GetFileAttributesExW succeeding).
bool GetFileAttributesEx(const std::string& path);

} // namespace platform
