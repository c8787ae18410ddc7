// Helpers shared by the Win32 implementations of the platform layer: text and path forms at the edge
// to the Windows calls.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/text.h"

namespace platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");

inline const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
inline std::u16string U16(const wchar_t* text) {
    return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}

// Paths inside the program use '/' as separator on every platform; Windows gets them with '\'.
inline std::u16string WindowsPath(const std::string& utf8Path) {
    std::u16string path = Utf8ToUtf16(utf8Path);
    for (char16_t& c : path)
        if (c == u'/') c = u'\\';
    return path;
}
inline std::string ProgramPath(std::u16string_view windowsPath) {
    std::string path = Utf16ToUtf8(windowsPath);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

} // namespace platform::win32
