// The shared window tables: named tables of 1024 window-handle slots through which separate processes
// find each other's windows. The layout is a binding format shared with other programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/shared_memory.h"
#include "platform/window_system.h"

inline constexpr char16_t kNotifierTableName[] = u"_Quor_Notify_Mem64_";
inline constexpr char16_t kPlayerTableName[] = u"_Hanvel_Zorne_Mem0_ID64_";
inline constexpr std::size_t kWindowTableSlots = 1024;
inline constexpr std::size_t kWindowTableBytes = 8224; // 1024 slots of 8 bytes, then 32 bytes not used

// Slot i at offset 8 * i: a window handle as a 64-bit little-endian value, 0 for free.
struct WindowTable {
    std::uint64_t slots[kWindowTableSlots];
    std::uint8_t reserved[32];
};
static_assert(sizeof(WindowTable) == kWindowTableBytes, "binding layout");

class CSharedMemory {
public:
    CSharedMemory() = default;
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;
    virtual ~CSharedMemory();

    // (Re)maps this instance onto the named table; the view, or null when the table is unavailable.
    WindowTable* MapTable(const std::u16string& name);
    void Unmap();
    WindowTable* view() const { return view_; }

private:
    platform::HANDLE mapping_ = nullptr;
    WindowTable* view_ = nullptr;
};

// The first slot holding a live window, clearing dead slots met on the way; 0 when none (or unmapped).
platform::HWND FindLiveWindow(CSharedMemory& table);
// Stores the window in the first free slot; nothing when unmapped or full.
void ClaimWindowSlot(CSharedMemory& table, platform::HWND window);
