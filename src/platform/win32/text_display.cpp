// Grapheme clusters without a segmentation library in the Windows build: whole code points, with what
// joins the character before it kept with it (combining marks, variation selectors, emoji modifiers and
// tags, a zero-width joiner and what it joins, Hangul vowel and final jamo, the second of a flag's pair).
#include "platform/text.h"

namespace platform {

namespace {

bool InRange(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

bool Extends(char32_t c) {
    return InRange(c, 0x0300, 0x036F) || InRange(c, 0x0483, 0x0489) || InRange(c, 0x0591, 0x05BD) ||
           InRange(c, 0x0610, 0x061A) || InRange(c, 0x064B, 0x065F) || InRange(c, 0x1AB0, 0x1AFF) ||
           InRange(c, 0x1DC0, 0x1DFF) || InRange(c, 0x20D0, 0x20FF) || InRange(c, 0xFE00, 0xFE0F) ||
           InRange(c, 0xFE20, 0xFE2F) || InRange(c, 0x1F3FB, 0x1F3FF) || InRange(c, 0xE0020, 0xE007F) ||
           InRange(c, 0xE0100, 0xE01EF) || InRange(c, 0x1160, 0x11FF) || InRange(c, 0xD7B0, 0xD7FF) ||
           c == 0x200C || c == 0x200D;
}

bool RegionalIndicator(char32_t c) { return InRange(c, 0x1F1E6, 0x1F1FF); }

// The code point at `i` and its length in code units.
char32_t At(std::u16string_view t, std::size_t i, std::size_t* units) {
    const char16_t c = t[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
        *units = 2;
        return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (t[i + 1] - 0xDC00);
    }
    *units = 1;
    return c;
}

} // namespace

std::u16string ShortenForDisplay(std::u16string_view text, std::size_t characters) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < characters && end < text.size(); ++n) {
        std::size_t units = 0;
        const char32_t first = At(text, end, &units);
        end += units;
        bool joined = false;
        if (RegionalIndicator(first) && end < text.size() && RegionalIndicator(At(text, end, &units))) end += units;
        while (end < text.size()) {
            const char32_t next = At(text, end, &units);
            if (!joined && !Extends(next)) break;
            joined = next == 0x200D; // the joiner takes the next code point along
            end += units;
        }
    }
    if (end >= text.size()) return std::u16string(text);
    std::u16string out(text.substr(0, end));
    out += u'\u2026';
    return out;
}

} // namespace platform
