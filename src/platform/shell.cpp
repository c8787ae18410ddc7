// The platform-neutral part of the shell.
#include "platform/shell.h"

namespace platform {

// Scans for a leading URL scheme without copying: "mailto:x" gives "mailto", a view into the
// caller's text, while "/a:b", "1a:" and "abc" give an empty view.
std::u16string_view UrlScheme(std::u16string_view text) {
    auto alpha = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    if (text.empty() || !alpha(text[0])) return {};
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u':') return text.substr(0, i);
        if (!alpha(c) && !(c >= u'0' && c <= u'9') && c != u'+' && c != u'-' && c != u'.') return {};
    }
    return {};
}

} // namespace platform
