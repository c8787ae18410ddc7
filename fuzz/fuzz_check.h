// What every fuzz target uses: a check that stops the run with a message when a property of the code
// under test does not hold (libFuzzer then keeps the input as a crash), and text helpers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define QN_FUZZ_CHECK(condition)                                                                  \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

namespace qnfuzz {

// No unpaired surrogate: what every conversion into UTF-16 must give, whatever bytes came in.
inline bool IsWellFormedUtf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

} // namespace qnfuzz
