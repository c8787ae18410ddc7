// Grapheme clusters as ICU's character break iterator finds them (the Unicode text segmentation rules).
#include <unicode/ubrk.h>
#include <unicode/utypes.h>

#include <memory>

#include "platform/text.h"

namespace platform {

namespace {

struct BreakCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

} // namespace

std::u16string ShortenForDisplay(std::u16string_view text, std::size_t characters) {
    if (text.size() <= characters) return std::u16string(text); // no more clusters than code units
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, BreakCloser> it(
        ubrk_open(UBRK_CHARACTER, "", text.data(), static_cast<int32_t>(text.size()), &status));
    std::size_t end = 0;
    if (U_FAILURE(status) || !it) {
        // No break iterator: whole code points at least.
        std::size_t n = 0;
        while (end < text.size() && n < characters) {
            const bool pair = end + 1 < text.size() && text[end] >= 0xD800 && text[end] <= 0xDBFF &&
                              text[end + 1] >= 0xDC00 && text[end + 1] <= 0xDFFF;
            end += pair ? 2 : 1;
            ++n;
        }
    } else {
        ubrk_first(it.get());
        for (std::size_t n = 0; n < characters; ++n) {
            const int32_t next = ubrk_next(it.get());
            if (next == UBRK_DONE) return std::u16string(text);
            end = static_cast<std::size_t>(next);
        }
    }
    if (end >= text.size()) return std::u16string(text);
    std::u16string out(text.substr(0, end));
    out += u'\u2026';
    return out;
}

} // namespace platform
