// The notifier's window calls, as the module reaches them.
#pragma once

#include <cstdint>

#include "player/notifier_window_api.h"

// The window calls come from the executable that loads the module. Weak references let the module load
// into a process that exports none of them; the player side then simply has no windows.
extern "C" {
std::uintptr_t QnCreateWindow(QnWindowProc proc) __attribute__((weak));
int QnDestroyWindow(std::uintptr_t window) __attribute__((weak));
int QnPostMessage(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
    __attribute__((weak));
}
