// The one place where text changes its encoding. Inside the program text is UTF-16 (std::u16string);
// file paths, JSON and the "ANSI code page" texts of the wire are UTF-8 (the Linux locale's code page).
// Invalid input is replaced by U+FFFD, never cut short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// White space as scanf skips it (isspace in the "C" locale): ' ', '\t', '\n', '\v', '\f', '\r'.
constexpr bool IsScanfSpace(char32_t c) { return c == U' ' || (c >= U'\t' && c <= U'\r'); }

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// The text as a short line shows it: when it has more than `characters` user-perceived characters
// (grapheme clusters: a Hangul syllable, a letter with its combining marks, an emoji with its modifiers,
// variation selectors and joined parts are one each), its first `characters` of them followed by "…";
// otherwise the text itself. A cut never falls inside a character.
std::u16string ShortenForDisplay(std::u16string_view text, std::size_t characters);

#ifdef _WIN32
// The thread's ANSI code page (CP_THREAD_ACP); characters it lacks become its default character.
std::string ToAnsiCodePage(std::u16string_view text);
std::u16string FromAnsiCodePage(std::string_view text);
#else
// The thread's ANSI code page is UTF-8 here.
inline std::string ToAnsiCodePage(std::u16string_view text) { return Utf16ToUtf8(text); }
inline std::u16string FromAnsiCodePage(std::string_view text) { return Utf8ToUtf16(text); }
#endif

} // namespace platform
