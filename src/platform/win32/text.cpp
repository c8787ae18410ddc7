// UTF-8 <-> UTF-16 is the same portable code on every platform; only the ANSI code page is Windows' own.
#include "../posix/text.cpp"

#include "platform/win32/win32_util.h"
#include "platform/win32/unmacro.h"

namespace platform {

// Converts in two passes, measure then fill, using the calling thread's ANSI code page, so threads
// with different locales can get different bytes.
std::string ToAnsiCodePage(std::u16string_view text) {
    if (text.empty()) return std::string();
    const int units = static_cast<int>(text.size());
    const auto* source = reinterpret_cast<const wchar_t*>(text.data());
    // The explicit length leaves out a terminator: u"abc" measures 3 bytes, not 4. Characters the
    // code page lacks become its default character without any report.
    const int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, source, units, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::string out(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, source, units, out.data(), needed, nullptr, nullptr);
    return out;
}

std::u16string FromAnsiCodePage(std::string_view text) {
    if (text.empty()) return std::u16string();
    const int bytes = static_cast<int>(text.size());
    // Measured because a double-byte code page can turn two bytes into one UTF-16 unit.
    const int needed = MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), bytes, nullptr, 0);
    if (needed <= 0) return std::u16string();
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), bytes, reinterpret_cast<wchar_t*>(out.data()), needed);
    return out;
}

} // namespace platform
