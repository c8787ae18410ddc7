#include "platform/memory.h"

#include <malloc.h>

namespace platform {

namespace {
// glibc's defaults; setting them turns their growth off.
constexpr int kLargeBlockBytes = 128 * 1024;
} // namespace

void LimitHeapRetention() {
    mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    mallopt(M_TRIM_THRESHOLD, kLargeBlockBytes);
}

// Every arena, and the free pages inside them, not only the top of the main heap.
void ReleaseFreeMemory() { malloc_trim(0); }

} // namespace platform
