// The click text handed to the player with a notification: a click makes the player deliver
// `message` with `wParam` and `lParam` to `window`.
#pragma once

#include <cstdint>
#include <string>

// "hWnd %p:%x:%p:%p", each %p as 16 upper-case hexadecimal digits, %x lower-case.
std::u16string ClickCallbackText(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                                 std::uintptr_t lParam);

