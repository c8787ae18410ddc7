// UTF-8 <-> UTF-16: a table of fixed cases, and a comparison with Python's codecs on random input; texts
// shortened for display by whole characters.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/test_support.h"

namespace {

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;
using namespace std::string_literals;
using namespace std::chrono_literals;

constexpr char16_t R = 0xFFFD;

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
    friend std::ostream& operator<<(std::ostream& os, const Utf8Case& c) { return os << c.name; }
};

class Utf8ToUtf16Cases : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16Cases, Decodes) {
    EXPECT_EQ(Utf8ToUtf16(GetParam().utf8), GetParam().utf16);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8ToUtf16Cases,
    ::testing::Values(
        Utf8Case{"Empty", "", u""},
        Utf8Case{"Ascii", "Hello, world", u"Hello, world"},
        Utf8Case{"Korean", "\xEC\x98\xA4\xEB\xA5\xB4\xEB\xB9\x85TV", u"오르빅TV"},
        Utf8Case{"TwoByte", "caf\xC3\xA9", u"caf\u00E9"},
        Utf8Case{"AstralPlane", "a\xF0\x9F\x98\x80z", u"a\xD83D\xDE00z"},
        Utf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        Utf8Case{"EmbeddedNulKept", "a\0b"s, u"a\0b"s},
        Utf8Case{"StrayContinuation", "a\x80z", std::u16string{u'a', R, u'z'}},
        Utf8Case{"TruncatedAtEnd", "ab\xE2\x82", std::u16string{u'a', u'b', R}},
        Utf8Case{"TruncatedBeforeAscii", "\xC3(", std::u16string{R, u'('}},
        Utf8Case{"TruncatedFourByte", "\xF0\x9F\x98" "A", std::u16string{R, u'A'}},
        Utf8Case{"OverlongTwoByte", "\xC0\xAF", std::u16string{R, R}},
        Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", std::u16string{R, R, R}},
        Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", std::u16string{R, R, R}},
        Utf8Case{"AboveUnicode", "\xF4\x90\x80\x80", std::u16string{R, R, R, R}},
        Utf8Case{"NeverALead", "\xFE\xFF", std::u16string{R, R}},
        Utf8Case{"BadByteDoesNotEatNext", "\xE2\x82\xE2\x82\xAC", std::u16string{R, u'\u20AC'}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Utf16Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
    friend std::ostream& operator<<(std::ostream& os, const Utf16Case& c) { return os << c.name; }
};

class Utf16ToUtf8Cases : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8Cases, Encodes) {
    EXPECT_EQ(Utf16ToUtf8(GetParam().utf16), GetParam().utf8);
}

const std::string kR = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Table, Utf16ToUtf8Cases,
    ::testing::Values(
        Utf16Case{"Empty", u"", ""},
        Utf16Case{"Ascii", u"deviceId", "deviceId"},
        Utf16Case{"Korean", u"알림 소리", "\xEC\x95\x8C\xEB\xA6\xBC \xEC\x86\x8C\xEB\xA6\xAC"},
        Utf16Case{"AstralPair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        Utf16Case{"EmbeddedNulKept", u"x\0y"s, "x\0y"s},
        Utf16Case{"LoneHighAtEnd", std::u16string{u'a', 0xD83D}, "a" + kR},
        Utf16Case{"LoneHighBeforeLetter", std::u16string{0xD83D, u'A'}, kR + "A"},
        Utf16Case{"LoneLow", std::u16string{0xDE00}, kR},
        Utf16Case{"ReversedPair", std::u16string{0xDE00, 0xD83D}, kR + kR},
        Utf16Case{"HighHighLow", std::u16string{0xD83D, 0xD83D, 0xDE00}, kR + "\xF0\x9F\x98\x80"},
        Utf16Case{"LastBmpCharacter", std::u16string{0xFFFF}, "\xEF\xBF\xBF"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string Hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

std::string Utf16LeBytes(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Python's codecs replace each maximal ill-formed subsequence with one U+FFFD, as ours should. Random
// strings drawn mostly from bytes that matter to UTF-8 (leads, continuations, boundaries) and from the
// surrogate ranges of UTF-16 exercise every branch of both converters.
TEST(TextConversion, AgreesWithPythonOnRandomInput) {
    qntest::TempDir dir;
    std::mt19937 rng(20240611);
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                         0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    const char16_t units[] = {0x0041, 0x0000, 0x00E9, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD,
                              0xFFFF, 0xAC00, 0xD83D, 0xDE00};
    std::vector<std::string> utf8Inputs;
    std::vector<std::u16string> utf16Inputs;
    std::string script8, script16;
    for (int i = 0; i < 400; ++i) {
        std::string s;
        const int len = static_cast<int>(rng() % 12);
        for (int k = 0; k < len; ++k)
            s.push_back(static_cast<char>(rng() % 3 ? interesting[rng() % sizeof interesting] : rng() % 256));
        utf8Inputs.push_back(s);
        std::u16string u;
        for (int k = 0; k < len; ++k)
            u.push_back(rng() % 3 ? units[rng() % (sizeof units / sizeof units[0])] : static_cast<char16_t>(rng()));
        utf16Inputs.push_back(u);
    }
    std::string in8, in16;
    for (const auto& s : utf8Inputs) in8 += Hex(s) + "\n";
    for (const auto& u : utf16Inputs) in16 += Hex(Utf16LeBytes(u)) + "\n";
    ASSERT_TRUE(qntest::WriteFile(dir / "in8", in8));
    ASSERT_TRUE(qntest::WriteFile(dir / "in16", in16));
    const std::string script =
        "import sys\n"
        "for line in open(sys.argv[1]):\n"
        "    print(bytes.fromhex(line.strip()).decode('utf-8', 'replace').encode('utf-16-le').hex())\n"
        "for line in open(sys.argv[2]):\n"
        "    print(bytes.fromhex(line.strip()).decode('utf-16-le', 'replace').encode('utf-8').hex())\n"
        "print('done')\n";
    ASSERT_TRUE(qntest::WriteFile(dir / "ref.py", script));
    auto python = qntest::ChildProcess::Start({"python3", dir / "ref.py", dir / "in8", dir / "in16"});
    ASSERT_TRUE(python);
    for (const auto& s : utf8Inputs) {
        auto expected = python->ReadLine();
        ASSERT_TRUE(expected);
        EXPECT_EQ(Hex(Utf16LeBytes(Utf8ToUtf16(s))), *expected) << "UTF-8 input " << Hex(s);
    }
    for (const auto& u : utf16Inputs) {
        auto expected = python->ReadLine();
        ASSERT_TRUE(expected);
        EXPECT_EQ(Hex(Utf16ToUtf8(u)), *expected) << "UTF-16 input " << Hex(Utf16LeBytes(u));
    }
    EXPECT_EQ(python->ReadLine(), std::optional<std::string>("done"));
    EXPECT_EQ(python->Wait(10s), std::optional<int>(0));
}

// Every code point survives UTF-16 -> UTF-8 -> UTF-16 unchanged.
TEST(TextConversion, EveryCodePointRoundTrips) {
    std::u16string all;
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c < 0x10000) {
            all.push_back(static_cast<char16_t>(c));
        } else {
            all.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            all.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    const std::string utf8 = Utf16ToUtf8(all);
    // 1, 2, 3 and 4 bytes for the four ranges (surrogates excluded).
    EXPECT_EQ(utf8.size(), 0x7Fu * 1 + (0x800u - 0x80) * 2 + (0x10000u - 0x800 - 0x800) * 3 + 0x100000u * 4);
    EXPECT_TRUE(Utf8ToUtf16(utf8) == all);
}

} // namespace

namespace {

struct ShortenCase {
    const char* name;
    std::u16string text;
    std::size_t characters;
    std::u16string shown;
    friend std::ostream& operator<<(std::ostream& os, const ShortenCase& c) { return os << c.name; }
};

class ShortenCases : public ::testing::TestWithParam<ShortenCase> {};

TEST_P(ShortenCases, KeepsWholeCharacters) {
    EXPECT_EQ(platform::ShortenForDisplay(GetParam().text, GetParam().characters), GetParam().shown);
}

std::u16string Times(const std::u16string& s, int n) {
    std::u16string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::u16string kEllipsis = u"\u2026";
// A family of four (man, ZWJ, woman, ZWJ, girl, ZWJ, boy): eleven code units, one character.
const std::u16string kFamily = u"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
// A red heart with the emoji presentation selector; a waving hand with a skin tone; the flag of Korea.
const std::u16string kHeart = u"\u2764\uFE0F";
const std::u16string kWave = u"\U0001F44B\U0001F3FD";
const std::u16string kFlag = u"\U0001F1F0\U0001F1F7";
// e with a combining acute and a combining dot below; a Hangul syllable written as conjoining jamo.
const std::u16string kMarked = u"e\u0301\u0323";
const std::u16string kJamo = u"\u1112\u1161\u11AB";

INSTANTIATE_TEST_SUITE_P(
    Table, ShortenCases,
    ::testing::Values(
        ShortenCase{"empty", u"", 48, u""},
        ShortenCase{"short", u"새 방송 - 채널 하나", 48, u"새 방송 - 채널 하나"},
        ShortenCase{"exactly at the bound", Times(u"a", 48), 48, Times(u"a", 48)},
        ShortenCase{"one past the bound", Times(u"a", 49), 48, Times(u"a", 48) + kEllipsis},
        ShortenCase{"Korean syllables count one each", Times(u"방송", 30), 48, Times(u"방송", 24) + kEllipsis},
        ShortenCase{"Korean exactly at the bound", Times(u"가", 48), 48, Times(u"가", 48)},
        ShortenCase{"conjoining jamo are one syllable", Times(kJamo, 4), 3, Times(kJamo, 3) + kEllipsis},
        ShortenCase{"a character outside the BMP is never split", Times(u"\U0001F600", 5), 3,
                    Times(u"\U0001F600", 3) + kEllipsis},
        ShortenCase{"a joined family is one character", u"ab" + kFamily + u"cd", 3, u"ab" + kFamily + kEllipsis},
        ShortenCase{"a family at the bound stays whole", u"ab" + kFamily, 3, u"ab" + kFamily},
        ShortenCase{"variation selector, skin tone and flag stay with their character",
                    kHeart + kWave + kFlag + kHeart, 3, kHeart + kWave + kFlag + kEllipsis},
        ShortenCase{"combining marks stay with their letter", Times(kMarked, 6), 4, Times(kMarked, 4) + kEllipsis},
        ShortenCase{"more code units than characters, none past the bound", Times(kMarked, 4), 4, Times(kMarked, 4)},
        ShortenCase{"a push of 220 characters", Times(u"긴알림텍스트입니다 ", 22), 48,
                    Times(u"긴알림텍스트입니다 ", 4) + u"긴알림텍스트입니" + kEllipsis}));

} // namespace
