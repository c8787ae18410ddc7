/*
 * Turns a notification's click text back into a window, a message and its two parameters,
 * accepting one exact spelling and nothing else.
 */
#include "click_text.h"

namespace devplayer {

namespace {

// Reads hexadecimal digits of one letter case from pos, stopping at maxDigits or the first other
// character, and leaves pos there. With minDigits and maxDigits both 16, a shorter field fails
// here and a longer one fails at the colon or end check that follows.
bool ParseHex(const std::string& s, std::size_t& pos, std::size_t minDigits, std::size_t maxDigits, bool upper,
              std::uint64_t& out) {
    out = 0;
    std::size_t n = 0;
    while (pos < s.size() && n < maxDigits) {
        const char c = s[pos];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (upper && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (!upper && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else break;
        out = (out << 4) | static_cast<std::uint64_t>(d);
        ++pos, ++n;
    }
    return n >= minDigits;
}

} // namespace

std::optional<ClickTarget> ParseClickText(const std::string& s) {
    static const std::string prefix = "hWnd ";
    if (s.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::size_t pos = prefix.size();
    ClickTarget t;
    std::uint64_t message = 0;
    auto colon = [&] { return pos < s.size() && s[pos++] == ':'; };
    if (!ParseHex(s, pos, 16, 16, true, t.window) || !colon() || !ParseHex(s, pos, 1, 8, false, message) ||
        !colon() || !ParseHex(s, pos, 16, 16, true, t.wParam) || !colon() ||
        !ParseHex(s, pos, 16, 16, true, t.lParam) || pos != s.size())
        return std::nullopt;
    t.message = static_cast<std::uint32_t>(message);
    return t;
}

} // namespace devplayer
