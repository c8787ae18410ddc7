/*
 * Reads a file through one descriptor, checking type and size on that same descriptor; after a
 * false return the output may hold partial data.
 */
#include "platform/posix/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::posix {

bool ReadBoundedFile(const std::string& path, int extraOpenFlags, std::uint64_t maxSize,
                     std::vector<std::uint8_t>* out) {
    out->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extraOpenFlags);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxSize) return false;
    // The spare byte lets an unchanged file reach its end without growing the buffer: 10 bytes
    // fill 10 of 11, then read returns 0.
    out->resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == out->size()) {
            if (out->size() > maxSize) return false;
            // Capped one past the limit: with maxSize 100, 61 grows to 101, and a filled 101st
            // byte proves the file too large.
            out->resize(std::min<std::uint64_t>(out->size() * 2, maxSize + 1));
        }
        ssize_t n = read(fd, out->data() + got, out->size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > maxSize) return false;
    out->resize(got);
    return true;
}

} // namespace platform::posix
