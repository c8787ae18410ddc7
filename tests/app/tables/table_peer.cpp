// Another process using a shared window table the way a notifier does.
//   table_peer claim NAME   maps the table, creates a window, claims a slot, prints "HANDLE SLOT" (hex handle,
//                           slot index or -1) and runs its message loop until killed (at most 60 s)
//   table_peer find NAME    maps the table and prints what FindLiveWindow answers, as hex
// Prints "NOVIEW" and exits with 3 when the table cannot be mapped.
#include <cstdio>
#include <cstring>

#include "app/shared_memory.h"
#include "platform/text.h"
#include "platform/window_system.h"

namespace {

platform::LRESULT PeerProc(platform::HWND, platform::UINT message, platform::WPARAM, platform::LPARAM) {
    if (message == platform::WM_TIMER) platform::PostQuitMessage(0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    CSharedMemory table;
    if (!table.MapTable(platform::Utf8ToUtf16(argv[2]))) {
        std::printf("NOVIEW\n");
        std::fflush(stdout);
        return 3;
    }
    if (std::strcmp(argv[1], "find") == 0) {
        std::printf("%016llX\n", static_cast<unsigned long long>(FindLiveWindow(table)));
        return 0;
    }
    if (std::strcmp(argv[1], "claim") != 0) return 2;
    const platform::HWND window = platform::CreateWindowWithProc(&PeerProc);
    if (!window) return 4;
    ClaimWindowSlot(table, window);
    int slot = -1;
    for (std::size_t i = 0; i < kWindowTableSlots; ++i) {
        if (table.view()->slots[i] == window) {
            slot = static_cast<int>(i);
            break;
        }
    }
    std::printf("%016llX %d\n", static_cast<unsigned long long>(window), slot);
    std::fflush(stdout);
    platform::SetTimer(window, 1, 60000);
    platform::MSG msg;
    while (platform::GetMessage(msg) > 0) platform::DispatchMessage(msg);
    return 0;
}
