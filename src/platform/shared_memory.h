// Named shared tables in the manner of named file mappings: a file of the table's name in $XDG_RUNTIME_DIR
// or, when it is unset, in a directory of the user's own in /dev/shm ("QuorNotify64-<uid>", mode 0700; when
// another user has taken that name, or it is open to others, the first of "QuorNotify64-<uid>.1" … that is
// the user's own), mode 0600 whatever the umask, zero-filled on creation. Only an empty object is sized;
// an existing one keeps its size, and none is ever shrunk or unlinked. A view is mapped only when the
// object is at least as large as the view, so no access can run past its end. A file that is not the
// user's own regular file is not used.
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
