/*
 * Formats a window message's four values as narrow hexadecimal text, then converts that to UTF-16.
 */
#include "player/click_callback.h"

#include <cstdio>

#include "platform/text.h"

std::u16string ClickCallbackText(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                                 std::uintptr_t lParam) {
    // The longest text is 5 + 16 + 1 + 8 + 1 + 16 + 1 + 16 = 64 characters plus the NUL, so
    // snprintf never cuts it.
    char buf[96];
    std::snprintf(buf, sizeof buf, "hWnd %016llX:%x:%016llX:%016llX", static_cast<unsigned long long>(window),
                  static_cast<unsigned>(message), static_cast<unsigned long long>(wParam),
                  static_cast<unsigned long long>(lParam));
    return platform::Utf8ToUtf16(buf);
}
