// Version texts: a push message's version bound ("%d.%d.%d" read with scanf's rules) and the kernel
// release that stands for the Windows version. The input is the text; it is read both ways.
//
// The bound's reading is held against the C library's sscanf wherever sscanf is defined (every number it
// reads fits in an int); the release's against sscanf for texts of digits and dots only, and against
// itself: a release formatted back reads as the same version.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_check.h"
#include "platform/system_info.h"
#include "pushchannel/push_decoder.h"

namespace {

// Every run of digits that sscanf might read has at most 9 digits, so no "%d" overflows.
bool NumbersFitInInt(const std::string& text) {
    std::size_t run = 0;
    for (char c : text) {
        if (c == '\0') break;
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run > 9) return false;
    }
    return true;
}

bool OnlyDigitsAndDots(const std::string& text) {
    for (char c : text) {
        if (c == '\0') break;
        if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

void CheckBound(const std::string& text) {
    int major = -7, minor = -7, build = -7;
    const bool read = ParseVersionText(text, major, minor, build);
    if (!NumbersFitInInt(text)) return;
    int a = 0, b = 0, c = 0;
    const int fields = std::sscanf(text.c_str(), "%d.%d.%d", &a, &b, &c);
    QN_FUZZ_CHECK(read == (fields == 3));
    if (read) QN_FUZZ_CHECK(major == a && minor == b && build == c);
}

void CheckRelease(const std::string& text) {
    const platform::OsVersion v = platform::ParseKernelRelease(text.c_str());
    QN_FUZZ_CHECK(v.major >= 0 && v.minor >= 0 && v.build >= 0);
    char formatted[48];
    std::snprintf(formatted, sizeof formatted, "%d.%d.%d", v.major, v.minor, v.build);
    const platform::OsVersion again = platform::ParseKernelRelease(formatted);
    QN_FUZZ_CHECK(again.major == v.major && again.minor == v.minor && again.build == v.build);
    if (!OnlyDigitsAndDots(text) || !NumbersFitInInt(text)) return;
    int parts[3] = {0, 0, 0};
    std::sscanf(text.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
    QN_FUZZ_CHECK(v.major == parts[0] && v.minor == parts[1] && v.build == parts[2]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckBound(text);
    CheckRelease(text);
    return 0;
}
