// Named shared tables in the manner of named file mappings: a file of the table's name in $XDG_RUNTIME_DIR
// (or /dev/shm with the user id in the name when it is unset), mode 0600 whatever the umask, zero-filled on
// creation. Only an empty object is sized; an existing one keeps its size, and none is ever shrunk or
// unlinked. A view is mapped only when the object is at least as large as the view, so no access can run
// past its end. A file that is not the user's own regular file is not used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct FileMapping;
using HANDLE = FileMapping*;

// Creates the named object of at least `size` bytes or opens the existing one; null on failure.
HANDLE CreateFileMapping(const std::u16string& name, std::size_t size);
// Maps `size` bytes read-write; null when the object is smaller than that or mapping fails.
void* MapViewOfFile(HANDLE mapping, std::size_t size);
bool UnmapViewOfFile(void* view);
bool CloseHandle(HANDLE mapping);

} // namespace platform
