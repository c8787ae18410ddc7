// The window calls that the notifier executable exports (C linkage) for the player module it loads.
// Self-contained: handles and messages are those of the notifier's own window system.
#pragma once

#include <cstdint>

extern "C" {

typedef std::intptr_t (*QnWindowProc)(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                                      std::intptr_t lParam);

// A window owned by the calling thread, with its own window procedure; 0 on failure.
std::uintptr_t QnCreateWindow(QnWindowProc proc);
int QnDestroyWindow(std::uintptr_t window);
int QnPostMessage(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
std::intptr_t QnSendMessage(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                            std::intptr_t lParam);
int QnIsWindow(std::uintptr_t window);

}
