// The GUID text forms and the machine binding: worked examples, the parser's quirks, and the properties
// that follow from mixing by XOR.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <vector>

#include "device/device_id.h"
#include "platform/text.h"

namespace {

using platform::AdapterAddress;
using platform::GUID;

// The length defaults to the number of bytes given. Passing it separately lets a case claim fewer
// or more bytes than it supplies, as the cases with length 0 and 200 do.
AdapterAddress Adapter(std::vector<std::uint8_t> bytes, int length = -1) {
    AdapterAddress a;
    a.length = length < 0 ? static_cast<std::uint32_t>(bytes.size()) : static_cast<std::uint32_t>(length);
    std::copy(bytes.begin(), bytes.end(), a.address);
    return a;
}

// Compares the fields one by one, with all eight bytes of Data4, so a failure in any part of the
// GUID counts.
bool Same(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::equal(a.Data4, a.Data4 + 8, b.Data4);
}

std::string Show(const GUID& g) { return platform::Utf16ToUtf8(platform::StringFromGUID2(g)); }

TEST(MachineBinding, WorkedExample) {
    // The GUID is mixed as it lies in memory, so Data1 0x00112233 starts with byte 33. Adapter and
    // serial bytes repeat over the 16 bytes: byte 0 is 33^00^0D = 3E, byte 1 is 22^1A^0C = 34,
    // byte 2 is 11^2B^0B = 31 and byte 3 is 00^3C^0A = 36, which reads back as Data1 3631343E.
    EXPECT_EQ(ComputeMachineBinding(u"00112233445566778899AABBCCDDEEFF",
                                    {Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})}, 0x0A0B0C0D),
              u"{3631343E-1615-767C-AEA9-ECEFC1CBCEC9}");
}

// Small cases worked out by hand, one aspect each.
TEST(MachineBinding, HandWorkedCases) {
    struct Case {
        const char* what;
        std::u16string guid;
        std::vector<AdapterAddress> adapters;
        std::uint32_t serial;
        std::u16string binding;
    };
    // An address of n bytes supplies byte i mod n to position i. For AA BB CC the first eight
    // bytes are AA BB CC AA BB CC AA BB, and the little-endian fields turn them into AACCBBAA,
    // CCBB and BBAA. The last eight bytes print in memory order. An empty GUID text counts as all
    // zeros, so these cases show the mixed bytes alone.
    const Case cases[] = {
        {"nothing to mix", u"00000000000000000000000000000000", {}, 0, u"{00000000-0000-0000-0000-000000000000}"},
        {"serial bytes repeat every four, least significant first", u"", {}, 0x0A0B0C0D,
         u"{0A0B0C0D-0C0D-0A0B-0D0C-0B0A0D0C0B0A}"},
        {"eight-byte address used twice", u"", {Adapter({1, 2, 3, 4, 5, 6, 7, 8})}, 0,
         u"{04030201-0605-0807-0102-030405060708}"},
        {"three-byte address wraps by index", u"", {Adapter({0xAA, 0xBB, 0xCC})}, 0,
         u"{AACCBBAA-CCBB-BBAA-CCAA-BBCCAABBCCAA}"},
        {"address length 0 changes nothing", u"00112233445566778899AABBCCDDEEFF", {Adapter({9, 9, 9}, 0)}, 0,
         u"{00112233-4455-6677-8899-AABBCCDDEEFF}"},
        {"length above 8 reads no further than the address", u"", {Adapter({1, 2, 3, 4, 5, 6, 7, 8}, 200)}, 0,
         u"{04030201-0605-0807-0102-030405060708}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ComputeMachineBinding(c.guid, c.adapters, c.serial), c.binding);
    }
}

TEST(MachineBinding, OrderOfAdaptersDoesNotMatter) {
    const std::vector<AdapterAddress> list = {Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}),
                                              Adapter({0x02, 0xFC, 0x00, 0x00, 0x00, 0x01}),
                                              Adapter({0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}),
                                              Adapter({0xDE, 0xAD})};
    const std::u16string guid = u"0123456789ABCDEF0123456789ABCDEF";
    const std::u16string expected = ComputeMachineBinding(guid, list, 0x12345678);
    // The indexes must start in ascending order, because next_permutation returns false once it
    // wraps round to the sorted order. The count of 24 (4!) proves that the loop saw every order.
    std::vector<int> order = {0, 1, 2, 3};
    int permutations = 0;
    do {
        std::vector<AdapterAddress> shuffled;
        for (int i : order) shuffled.push_back(list[static_cast<std::size_t>(i)]);
        EXPECT_EQ(ComputeMachineBinding(guid, shuffled, 0x12345678), expected);
        ++permutations;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(permutations, 24);
}

TEST(MachineBinding, AdaptersChangeTheBindingUnlessTheyCancel) {
    const std::u16string guid = u"0123456789ABCDEF0123456789ABCDEF";
    const AdapterAddress a = Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    const AdapterAddress b = Adapter({0x02, 0xFC, 0x00, 0x00, 0x00, 0x01});
    // The baseline for the comparisons below. In the last of them the six-byte address repeats
    // from position 6 with 02, while the eight-byte one has 00 there, so equal leading bytes still
    // give another binding.
    const std::u16string withB = ComputeMachineBinding(guid, {b}, 7);
    // Two adapters with the same address and length cancel each other out.
    EXPECT_EQ(ComputeMachineBinding(guid, {a, b, a}, 7), withB);
    // Adding, removing or changing an adapter, or another serial, gives another binding.
    EXPECT_NE(ComputeMachineBinding(guid, {a, b}, 7), withB);
    EXPECT_NE(ComputeMachineBinding(guid, {}, 7), withB);
    EXPECT_NE(ComputeMachineBinding(guid, {Adapter({0x02, 0xFC, 0x00, 0x00, 0x00, 0x02})}, 7), withB);
    EXPECT_NE(ComputeMachineBinding(guid, {b}, 8), withB);
    // The same bytes under another length are another address.
    EXPECT_NE(ComputeMachineBinding(guid, {Adapter({0x02, 0xFC, 0x00, 0x00, 0x00, 0x01, 0, 0}, 8)}, 7), withB);
}

TEST(MachineBinding, OnlyTheFirst30AdaptersCount) {
    const std::u16string guid = u"0123456789ABCDEF0123456789ABCDEF";
    std::vector<AdapterAddress> list;
    // The last byte differs in each adapter, so no two of them cancel out and hide a missing one.
    for (int i = 0; i < 30; ++i) list.push_back(Adapter({0x02, 0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(i)}));
    const std::u16string thirty = ComputeMachineBinding(guid, list, 1);
    // The two added addresses differ from each other as well. Two equal ones would cancel, and the
    // test would pass even if they were mixed in.
    auto longer = list;
    longer.push_back(Adapter({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    longer.push_back(Adapter({0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(ComputeMachineBinding(guid, longer, 1), thirty);
    // The 30th does count.
    auto changed = list;
    // Index 29 is the last position inside the limit, so this guards against stopping one adapter
    // early.
    changed[29] = Adapter({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    EXPECT_NE(ComputeMachineBinding(guid, changed, 1), thirty);
}

TEST(GuidText, FormatIsThirtyTwoUpperCaseDigits) {
    EXPECT_EQ(FormatGuidHex(GUID{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}),
              u"00112233445566778899AABBCCDDEEFF");
    // Small values show the zero padding of each field: 0xA becomes eight digits, 0xB and 0xC four
    // each, and each byte of Data4 two.
    EXPECT_EQ(FormatGuidHex(GUID{0xA, 0xB, 0xC, {0, 1, 2, 3, 4, 5, 6, 0xF}}), u"0000000A000B000C000102030405060F");
    EXPECT_EQ(FormatGuidHex(GUID{}), u"00000000000000000000000000000000");
}

TEST(GuidText, ParseUndoesFormat) {
    // The fixed seed gives the same 200 GUIDs on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) {
        GUID g;
        g.Data1 = static_cast<std::uint32_t>(rng());
        g.Data2 = static_cast<std::uint16_t>(rng());
        g.Data3 = static_cast<std::uint16_t>(rng());
        for (auto& b : g.Data4) b = static_cast<std::uint8_t>(rng());
        const GUID back = ParseGuidHex(FormatGuidHex(g));
        EXPECT_TRUE(Same(back, g)) << Show(g) << " came back as " << Show(back);
    }
}

// Each piece is read as "%x" reads it: white space skipped, a sign and "0x" allowed, reading stops at the
// first character that is not a digit, a piece without digits stays 0, and missing pieces are 0.
TEST(GuidText, ParseReadsEachPieceAsScanfHexDoes) {
    struct Case {
        const char* what;
        std::u16string text;
        GUID guid;
    };
    // The text is cut by position into pieces of 8, 4, 4 and then eight times 2 characters. In the
    // signs case "-0000001" wraps to FFFFFFFF, "+001" is 1 and each "-1" is FF. In the braced case
    // the cuts fall at "{0011223", "3-44", "55-6", "67", "7-", "88", "99", "-A" and so on, which
    // gives 0, 3, 55, 67, 07, 88, 99 and F6.
    const Case cases[] = {
        {"lower case", u"00112233445566778899aabbccddeeff",
         {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}},
        {"extra characters ignored", u"00112233445566778899AABBCCDDEEFF_x64",
         {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}},
        {"empty", u"", {}},
        {"short text", u"0011", {0x0011, 0, 0, {}}},
        {"cut inside the third piece", u"0000000100020", {1, 2, 0, {}}},
        {"piece not starting with a digit", u"zz112233445566778899AABBCCDDEEFF",
         {0, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}},
        {"reading stops at a non-digit", u"12zz5678", {0x12, 0, 0, {}}},
        {"leading white space", u" 1234567\t12300000000000000000000", {0x1234567, 0x123, 0, {}}},
        {"0x prefix", u"0x12345600000000", {0x123456, 0, 0, {}}},
        {"signs", u"-0000001+0010000-1-1", {0xFFFFFFFF, 0x1, 0, {0xFF, 0xFF}}},
        {"braced form is misread", u"{00112233-4455-6677-8899-AABBCCDDEEFF}",
         {0, 0x3, 0x55, {0x67, 0x07, 0x88, 0x99, 0xF6, 0xAB, 0xBC, 0xCD}}},
        {"non-ASCII is no digit", u"가123456701000000", {0, 0x0100, 0, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GUID g = ParseGuidHex(c.text);
        EXPECT_TRUE(Same(g, c.guid)) << Show(g) << " expected " << Show(c.guid);
    }
}

} // namespace
