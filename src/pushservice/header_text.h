// What may stand in a request header field, for both transports.
#pragma once

#include <string_view>

// No control character but the tab: a CR or LF would end the line and start a header (or the body) of
// the text's own making.
inline bool IsHeaderFieldText(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}
