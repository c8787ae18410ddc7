// The window calls exported to the player module, forwarding to the program's window system.
#include "platform/window_system.h"
#include "player/notifier_window_api.h"

namespace {
// Module procedures have the same shape as the window system's; the cast keeps the C interface free of it.
platform::WNDPROC AsWndProc(QnWindowProc proc) { return reinterpret_cast<platform::WNDPROC>(proc); }

template <typename R, typename F> R FromModule(R failed, F&& call) noexcept {
    try {
        return call();
    } catch (...) { // called by the player module through a C interface: nothing may pass back into it
        return failed;
    }
}
} // namespace

extern "C" {

std::uintptr_t QnCreateWindow(QnWindowProc proc) {
    return FromModule<std::uintptr_t>(0, [&] { return proc ? platform::CreateWindowWithProc(AsWndProc(proc)) : 0; });
}
int QnDestroyWindow(std::uintptr_t window) {
    return FromModule(0, [&] { return platform::DestroyWindow(window) ? 1 : 0; });
}
int QnPostMessage(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    return FromModule(0, [&] { return platform::PostMessage(window, message, wParam, lParam) ? 1 : 0; });
}
std::intptr_t QnSendMessage(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    return FromModule<std::intptr_t>(0, [&] { return platform::SendMessage(window, message, wParam, lParam); });
}
int QnIsWindow(std::uintptr_t window) {
    return FromModule(0, [&] { return platform::IsWindow(window) ? 1 : 0; });
}

}
