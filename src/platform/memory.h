// The process heap.
#pragma once

namespace platform {

// From now on, large blocks (hundreds of KiB and more) go back to the system as soon as they are freed.
// Without this, one freed large block raises the allocator's thresholds to its size, and later blocks of
// that size stay resident in the heap of the thread that freed them. Thread-safe; may be called again.
void LimitHeapRetention();
// Hands the heap's free memory back to the system, so that the resident set shrinks after a burst of
// short-lived allocations (the allocator otherwise keeps it for reuse). Takes a few milliseconds at most;
// thread-safe.
void ReleaseFreeMemory();

} // namespace platform
