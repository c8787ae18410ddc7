#include "app/shared_memory.h"

namespace {

// Other processes read and write the slots at any moment without a lock: every access is one whole,
// aligned 64-bit load or store, never cached in a register or split. Slots are little-endian.
std::uint64_t LoadSlot(const WindowTable& table, std::size_t i) {
    std::uint64_t v = __atomic_load_n(&table.slots[i], __ATOMIC_RELAXED);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

void StoreSlot(WindowTable& table, std::size_t i, std::uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    __atomic_store_n(&table.slots[i], v, __ATOMIC_RELAXED);
}

} // namespace

CSharedMemory::~CSharedMemory() { Unmap(); }

void CSharedMemory::Unmap() {
    if (view_) {
        platform::UnmapViewOfFile(view_);
        view_ = nullptr;
    }
    if (mapping_) {
        platform::CloseHandle(mapping_);
        mapping_ = nullptr;
    }
}

WindowTable* CSharedMemory::MapTable(const std::u16string& name) {
    Unmap();
    mapping_ = platform::CreateFileMapping(name, kWindowTableBytes);
    if (mapping_) view_ = static_cast<WindowTable*>(platform::MapViewOfFile(mapping_, kWindowTableBytes));
    return view_;
}

platform::HWND FindLiveWindow(CSharedMemory& table) {
    WindowTable* view = table.view();
    if (!view) return 0;
    for (std::size_t i = 0; i < kWindowTableSlots; ++i) {
        const std::uint64_t handle = LoadSlot(*view, i);
        if (handle == 0) continue;
        if (!platform::IsWindow(static_cast<platform::HWND>(handle))) {
            StoreSlot(*view, i, 0); // removes the dead entry for every process
            continue;
        }
        // Another process may have cleared the slot since: then the answer is 0.
        return static_cast<platform::HWND>(LoadSlot(*view, i));
    }
    return 0;
}

void ClaimWindowSlot(CSharedMemory& table, platform::HWND window) {
    WindowTable* view = table.view();
    if (!view) return;
    for (std::size_t i = 0; i < kWindowTableSlots; ++i) {
        if (LoadSlot(*view, i) == 0) {
            StoreSlot(*view, i, static_cast<std::uint64_t>(window));
            return;
        }
    }
}
