#include "platform/memory.h"

#include <malloc.h>

namespace platform {

// The Windows heap already gives blocks above its own threshold (about 512 KiB) their own virtual
// allocation, returned when the block is freed.
void LimitHeapRetention() {}

// The C runtime's heap is the one our allocations come from.
void ReleaseFreeMemory() { _heapmin(); }

} // namespace platform
