// Reading a whole plain file of bounded size, for the module loader and the signature check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::posix {

// Reads the regular file at `path` (opened with `extraOpenFlags` added, such as O_NOFOLLOW) through one
// open, whole, when it holds at most `maxSize` bytes; a file that grows past the limit while it is read is
// refused too. Opened without blocking, so that a FIFO or device in its place cannot stall the caller.
bool ReadBoundedFile(const std::string& path, int extraOpenFlags, std::uint64_t maxSize,
                     std::vector<std::uint8_t>* out);

} // namespace platform::posix
