// The click text of a notification shown through the module, read back into the message it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace devplayer {

// Parses a click text "hWnd %p:%x:%p:%p" exactly as the notifier renders it: each %p 16 upper-case
// hexadecimal digits, %x 1 to 8 lower-case ones. A sloppy rendering is refused, not guessed at.
struct ClickTarget {
    std::uint64_t window = 0, wParam = 0, lParam = 0;
    std::uint32_t message = 0;
};

std::optional<ClickTarget> ParseClickText(const std::string& s);

} // namespace devplayer
