// The notifier's window calls, as the module reaches them.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>

#include "player/notifier_window_api.h"

// The window calls come from the executable that loads the module. A process that exports none of them
// still loads the module; the player side then simply has no windows.
#ifndef _WIN32
// Weak references, resolved when the module is loaded.
extern "C" {
std::uintptr_t QnCreateWindow(QnWindowProc proc) __attribute__((weak));
int QnDestroyWindow(std::uintptr_t window) __attribute__((weak));
int QnPostMessage(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
    __attribute__((weak));
}
#endif

namespace devplayer {

struct WindowCalls {
    std::uintptr_t (*create)(QnWindowProc);
    int (*destroy)(std::uintptr_t);
    int (*post)(std::uintptr_t, std::uint32_t, std::uintptr_t, std::intptr_t);
};

#ifdef _WIN32
// As a Windows module must: the executable's exports, looked up on the module handle of the process.
template <typename F> F ExecutableExport(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), name)));
}
inline const WindowCalls& Exe() {
    static const WindowCalls calls{ExecutableExport<decltype(WindowCalls::create)>("QnCreateWindow"),
                                   ExecutableExport<decltype(WindowCalls::destroy)>("QnDestroyWindow"),
                                   ExecutableExport<decltype(WindowCalls::post)>("QnPostMessage")};
    return calls;
}
#else
inline const WindowCalls& Exe() {
    static const WindowCalls calls{QnCreateWindow, QnDestroyWindow, QnPostMessage};
    return calls;
}
#endif

} // namespace devplayer
