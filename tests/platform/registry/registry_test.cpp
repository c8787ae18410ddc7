// The per-user settings store: typed values, the query size rules, damaged files, several writer
// processes on one file, and writes that fail or die half-way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/registry_file.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/registry_files.h"
#include "support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The helper process writes under this same key, which is how the tests below find its values.
constexpr char16_t kKey[] = u"Software\\HANVEL";

using qntest::RegistryFile;
using qntest::RegistryHex;
using qntest::Utf16Le;

// Lays the number out with its lowest byte first, whatever the machine's own order: 0xFEDCBA98
// becomes 98 BA DC FE.
Bytes Dword(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

// Holds one open key for the length of a scope. Opening is not always a pure read: a key that the
// file does not hold yet is written to it, so tests that look at the disk have to mind where they
// construct one.
class Key {
public:
    // Keeps the result code for the test to check, because a fatal assertion cannot be used inside
    // a constructor.
    explicit Key(const std::u16string& path = kKey) { result_ = RegCreateKeyEx(path, &key_); }
    ~Key() {
        // A failed open leaves the handle null, and RegCloseKey refuses null.
        if (key_) RegCloseKey(key_);
    }
    // A copy would close the same handle a second time. Declaring this also leaves the class
    // without a move.
    Key(const Key&) = delete;
    long result() const { return result_; }
    HKEY get() const { return key_; }

    // Passes the bytes as they are and adds no terminator, so a test can store a string without
    // one or with an odd number of bytes.
    long Set(const std::u16string& name, std::uint32_t type, const Bytes& data) {
        return RegSetValueEx(key_, name, type, data.data(), static_cast<std::uint32_t>(data.size()));
    }
    struct Stored {
        std::uint32_t type;
        Bytes data;
        bool operator==(const Stored& o) const { return type == o.type && data == o.data; }
    };
    // Asks for the size first and then for the data. An empty optional stands for any failure of
    // either query, not only for an absent value, so tests that need the code call RegQueryValueEx
    // themselves.
    std::optional<Stored> Get(const std::u16string& name) {
        std::uint32_t type = 0, size = 0;
        if (RegQueryValueEx(key_, name, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
        // The buffer is 16 bytes larger than asked for and filled with 0xEE. It is never empty,
        // even for an empty value, and a size reported too large would show up as 0xEE bytes in
        // the comparison.
        Bytes data(size + 16, 0xEE);
        std::uint32_t got = static_cast<std::uint32_t>(data.size());
        if (RegQueryValueEx(key_, name, &type, data.data(), &got) != ERROR_SUCCESS) return std::nullopt;
        // Cut to what the second query reported, not the first, since another process may have
        // replaced the value in between.
        data.resize(got);
        return Stored{type, data};
    }

private:
    HKEY key_ = nullptr;
    long result_ = -1;
};

// Spells the path out instead of asking the store for it, so a change of the file's place makes
// these tests fail.
std::string StoreDir(const qntest::IsolatedHome& home) { return home.configHome() + "/QuorNotify64"; }
std::string StorePath(const qntest::IsolatedHome& home) { return StoreDir(home) + "/registry"; }

std::vector<std::string> DamagedFiles(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception. The search with position 0 is a test for the prefix only.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("registry.damaged-", 0) == 0) found.push_back(e.path().string());
    return found;
}

// ---- typed values --------------------------------------------------------------------------------------

struct TypedCase {
    // Doubles as the name of the generated test, so it may hold only letters, digits and
    // underscores and has to be unique in the table.
    const char* name;
    std::u16string valueName;
    std::uint32_t type;
    Bytes data;
    // Lets the test framework print the name of a case instead of dumping its bytes.
    friend std::ostream& operator<<(std::ostream& os, const TypedCase& c) { return os << c.name; }
};

Bytes AllByteValues() {
    Bytes b;
    // The counter is an int because a byte would wrap from 255 to 0 and the loop would never end.
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

class TypedRoundTrip : public ::testing::TestWithParam<TypedCase> {};

// What was set comes back byte for byte with its type, through a new handle as a later run would open it.
TEST_P(TypedRoundTrip, ValueComesBackExactly) {
    // Constructed before any key, so that the store is created in this home, and destroyed after
    // the last key is closed.
    qntest::IsolatedHome home;
    const TypedCase& c = GetParam();
    {
        Key key;
        ASSERT_EQ(key.result(), ERROR_SUCCESS);
        // Written first, so that storing the case's value has to rewrite a file that already holds
        // something; it is checked again at the end.
        ASSERT_EQ(key.Set(u"Neighbour", REG_DWORD, Dword(7)), ERROR_SUCCESS);
        ASSERT_EQ(key.Set(c.valueName, c.type, c.data), ERROR_SUCCESS);
    }
    Key again;
    ASSERT_EQ(again.result(), ERROR_SUCCESS);
    auto stored = again.Get(c.valueName);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, c.type);
    EXPECT_EQ(stored->data, c.data);
    EXPECT_EQ(again.Get(u"Neighbour"), (Key::Stored{REG_DWORD, Dword(7)}));
}

// The table leans on what a text file keeps badly: no data, an odd number of bytes, a line break
// or a lone surrogate in a name, an empty name, a type nobody defined, and a value of 300000
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, TypedRoundTrip,
    ::testing::Values(
        TypedCase{"Dword", u"NotifySound", REG_DWORD, Dword(0)},
        TypedCase{"DwordHighBits", u"NotifySound", REG_DWORD, Dword(0xFEDCBA98)},
        TypedCase{"StringWithTerminator", u"GUID_QUORPLAYER", REG_SZ, Utf16Le(u"00112233445566778899AABBCCDDEEFF")},
        TypedCase{"KoreanString", u"제목", REG_SZ, Utf16Le(u"오르빅TV 알림")},
        TypedCase{"UnterminatedStringKeptRaw", u"s", REG_SZ, Utf16Le(u"abc", false)},
        TypedCase{"OddLengthString", u"s", REG_SZ, Bytes{0x41, 0x00, 0x42}},
        TypedCase{"ExpandString", u"Path", REG_EXPAND_SZ, Utf16Le(u"%HOME%\\x")},
        TypedCase{"BinaryAllBytes", u"blob", REG_BINARY, AllByteValues()},
        TypedCase{"EmptyData", u"empty", REG_NONE, Bytes{}},
        TypedCase{"UnknownType", u"other", 0x12345678u, Bytes{1, 2, 3}},
        TypedCase{"DefaultValueName", u"", REG_SZ, Utf16Le(u"default")},
        TypedCase{"NameWithSpacesAndNewline", u"a b\nc", REG_DWORD, Dword(3)},
        TypedCase{"NameWithLoneSurrogate", std::u16string{u'x', 0xD800}, REG_DWORD, Dword(4)},
        TypedCase{"LargeValue", u"large", REG_BINARY, Bytes(300000, 0xA5)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Registry, NamesCompareWithoutCaseAndKeysAreSeparate) {
    qntest::IsolatedHome home;
    Key a(u"Software\\HANVEL");
    Key b(u"Software\\Other");
    ASSERT_EQ(a.Set(u"NotifySound", REG_DWORD, Dword(0)), ERROR_SUCCESS);
    ASSERT_EQ(b.Set(u"NotifySound", REG_DWORD, Dword(9)), ERROR_SUCCESS);

    // Opens the first key in another spelling. It has to be the same key and not a third one.
    Key lower(u"software\\hanvel");
    EXPECT_EQ(lower.Get(u"notifysound"), (Key::Stored{REG_DWORD, Dword(0)}));
    EXPECT_EQ(b.Get(u"NOTIFYSOUND"), (Key::Stored{REG_DWORD, Dword(9)}));

    // Setting through another spelling replaces the one value instead of adding a second.
    ASSERT_EQ(lower.Set(u"NOTIFYSOUND", REG_SZ, Utf16Le(u"on")), ERROR_SUCCESS);
    // Handle a was opened before the write through lower, so this also shows that a handle does
    // not answer from an older copy.
    EXPECT_EQ(a.Get(u"NotifySound"), (Key::Stored{REG_SZ, Utf16Le(u"on")}));
    EXPECT_EQ(b.Get(u"NotifySound"), (Key::Stored{REG_DWORD, Dword(9)}));
}

TEST(Registry, ReplacingAValueChangesItsTypeAndKeepsTheOthers) {
    qntest::IsolatedHome home;
    Key key;
    ASSERT_EQ(key.Set(u"one", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    ASSERT_EQ(key.Set(u"two", REG_DWORD, Dword(2)), ERROR_SUCCESS);
    // Changes type and length together, from 4 bytes to 6, while the value stored after it has to
    // stay readable.
    ASSERT_EQ(key.Set(u"one", REG_BINARY, Bytes{9, 9, 9, 9, 9, 9}), ERROR_SUCCESS);
    EXPECT_EQ(key.Get(u"one"), (Key::Stored{REG_BINARY, Bytes{9, 9, 9, 9, 9, 9}}));
    EXPECT_EQ(key.Get(u"two"), (Key::Stored{REG_DWORD, Dword(2)}));
}

// ---- RegQueryValueEx size rules ------------------------------------------------------------------------

TEST(Registry, QueryReportsTypeAndSizeAsTheWindowsCallDoes) {
    qntest::IsolatedHome home;
    Key key;
    const Bytes text = Utf16Le(u"abcdef"); // 14 bytes
    ASSERT_EQ(key.Set(u"text", REG_SZ, text), ERROR_SUCCESS);
    ASSERT_EQ(key.Set(u"empty", REG_BINARY, Bytes{}), ERROR_SUCCESS);

    // The three flags decide which pointers are null in the call. bufferSize is what the call is
    // told, not the real size of the buffer, which is larger.
    struct Case {
        const char* what;
        std::u16string name;
        bool withType, withData, withSize;
        std::uint32_t bufferSize;
        long result;
        std::uint32_t sizeAfter;
        bool dataCopied;
    };
    const std::uint32_t n = static_cast<std::uint32_t>(text.size());
    constexpr std::uint32_t kUnchecked = 0xFFFFFFFF; // Windows leaves it unspecified
    // With n = 14, a size of 13 or 0 gives ERROR_MORE_DATA and reports 14, while 14 and 64 both
    // succeed and report 14. In the rows without a size pointer, sizeAfter is not compared.
    const Case cases[] = {
        {"size only", u"text", true, false, true, 0, ERROR_SUCCESS, n, false},
        {"existence only", u"text", true, false, false, 0, ERROR_SUCCESS, 0, false},
        {"buffer one short", u"text", true, true, true, n - 1, ERROR_MORE_DATA, n, false},
        {"zero-size buffer", u"text", false, true, true, 0, ERROR_MORE_DATA, n, false},
        {"exact buffer", u"text", true, true, true, n, ERROR_SUCCESS, n, true},
        {"larger buffer", u"text", false, true, true, n + 50, ERROR_SUCCESS, n, true},
        {"empty value", u"empty", true, true, true, 8, ERROR_SUCCESS, 0, false},
        {"absent value", u"missing", true, true, true, 64, ERROR_FILE_NOT_FOUND, kUnchecked, false},
        {"data without size", u"text", true, true, false, 0, ERROR_INVALID_PARAMETER, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A value that no row expects, so a call that leaves the type unset is noticed.
        std::uint32_t type = 0xDEAD;
        std::uint32_t size = c.bufferSize;
        // The 64 extra bytes lie beyond the size the call is told. A write past that size changes
        // an 0xEE instead of damaging memory, and buffer[n] can be read even for the exact buffer.
        Bytes buffer(c.bufferSize + 64, 0xEE);
        const long r = RegQueryValueEx(key.get(), c.name, c.withType ? &type : nullptr,
                                       c.withData ? buffer.data() : nullptr, c.withSize ? &size : nullptr);
        EXPECT_EQ(r, c.result);
        if (c.withSize && c.sizeAfter != kUnchecked) {
            EXPECT_EQ(size, c.sizeAfter);
        }
        // The type has to be reported even when the data did not fit.
        if (c.withType && (r == ERROR_SUCCESS || r == ERROR_MORE_DATA)) {
            EXPECT_EQ(type, c.name == u"empty" ? REG_BINARY : REG_SZ);
        }
        if (c.dataCopied) {
            EXPECT_TRUE(std::equal(text.begin(), text.end(), buffer.begin()));
            EXPECT_EQ(buffer[n], 0xEE) << "nothing written past the value";
        }
    }
}

TEST(Registry, NullHandlesAreRefused) {
    qntest::IsolatedHome home;
    std::uint32_t size = 4;
    std::uint32_t v = 0;
    EXPECT_EQ(RegQueryValueEx(nullptr, u"x", nullptr, &v, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueEx(nullptr, u"x", REG_DWORD, &v, 4), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCreateKeyEx(kKey, nullptr), ERROR_INVALID_PARAMETER);
    Key key;
    // Null data is refused here because the size is 4; a value of no bytes is a valid one, as the
    // EmptyData case shows.
    EXPECT_EQ(RegSetValueEx(key.get(), u"x", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
}

// ---- where and how the file is kept --------------------------------------------------------------------

TEST(Registry, KeepsOnePrivateFileUnderTheConfigHome) {
    qntest::IsolatedHome home;
    // With an empty mask no permission bit is removed by the system, so the modes 0700 and 0600
    // found below must come from the store itself.
    const mode_t oldMask = umask(0);
    {
        Key a(u"Software\\HANVEL");
        Key b(u"Software\\Another");
        ASSERT_EQ(a.Set(u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
        ASSERT_EQ(b.Set(u"v", REG_DWORD, Dword(2)), ERROR_SUCCESS);
    }
    umask(oldMask);
    struct stat st {};
    ASSERT_EQ(stat(StoreDir(home).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(StorePath(home).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::set<std::string> names;
    // The set has to match exactly: the lock file stays beside the data, and a temporary file left
    // after a write would fail the test.
    for (const auto& e : std::filesystem::directory_iterator(StoreDir(home))) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"registry", "registry.lock"})) << "both keys in one file, no leftovers";
}

TEST(Registry, WithoutConfigHomeUsesDotConfigAndCreatesIt) {
    qntest::IsolatedHome home;
    // An empty optional takes the variable out of the environment, so the store has to fall back
    // to the home folder.
    qntest::ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    {
        Key key;
        ASSERT_EQ(key.result(), ERROR_SUCCESS);
        ASSERT_EQ(key.Set(u"v", REG_DWORD, Dword(5)), ERROR_SUCCESS);
    }
    struct stat st {};
    ASSERT_EQ(stat((home.home() + "/.config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(stat((home.home() + "/.config/QuorNotify64/registry").c_str(), &st), 0);
    // A relative XDG_CONFIG_HOME is not a base directory: the default applies.
    qntest::ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
    Key key;
    // Finding the 5 written in the first half shows that both settings of the variable lead to the
    // same file.
    EXPECT_EQ(key.Get(u"v"), (Key::Stored{REG_DWORD, Dword(5)}));
}

TEST(Registry, AStoreThatCannotBeMadeFailsTheOpen) {
    qntest::IsolatedHome home;
    // A plain file stands where a folder is needed. This stops the store even when the tests run
    // as root, which a folder without permissions would not.
    ASSERT_TRUE(qntest::WriteFile(home.home() + "/plainfile", "x"));
    qntest::ScopedEnv config("XDG_CONFIG_HOME", home.home() + "/plainfile/config");
    HKEY key = nullptr;
    EXPECT_NE(RegCreateKeyEx(kKey, &key), ERROR_SUCCESS);
    // After a failed open the caller's handle is still null, so there is nothing to close.
    EXPECT_EQ(key, nullptr);
}

// ---- damaged files ---------------------------------------------------------------------------------

struct Damage {
    const char* name;
    // Takes the bytes of a good file and returns the damaged ones. A plain function pointer is
    // enough because none of the lambdas in the table captures anything.
    std::string (*apply)(const std::string& good);
    friend std::ostream& operator<<(std::ostream& os, const Damage& d) { return os << d.name; }
};

std::string FlipMiddleByte(const std::string& good) {
    std::string s = good;
    // Flipping the lowest bit is certain to change the byte, which writing a fixed character would
    // not be.
    s[s.size() / 2] ^= 0x01;
    return s;
}

// To remove the last line, the search starts one before the final newline: in "a\nb\n" it starts
// at 2, finds the newline at 1 and keeps "a\n".
const Damage kDamages[] = {
    {"TruncatedByOneByte", [](const std::string& g) { return g.substr(0, g.size() - 1); }},
    {"TruncatedToHalf", [](const std::string& g) { return g.substr(0, g.size() / 2); }},
    {"EmptyFile", [](const std::string&) { return std::string(); }},
    {"OneBitFlipped", FlipMiddleByte},
    {"WrongFirstLine", [](const std::string& g) { return "X" + g.substr(1); }},
    {"JunkAppended", [](const std::string& g) { return g + "K 00\n"; }},
    {"ChecksumLineRemoved", [](const std::string& g) { return g.substr(0, g.rfind('\n', g.size() - 2) + 1); }},
    {"BinaryGarbage", [](const std::string&) {
         // The fixed seed gives the same 4096 bytes on each run, so a failure can be repeated.
         std::mt19937 rng(7);
         std::string s(4096, '\0');
         for (char& c : s) c = static_cast<char>(rng());
         return s;
     }},
};

class DamagedFile : public ::testing::TestWithParam<Damage> {};

// A damaged file reads as no values; the next write moves it aside with its bytes intact and starts afresh.
TEST_P(DamagedFile, ReadsAsNoValuesAndIsKeptAsideAtTheNextWrite) {
    qntest::IsolatedHome home;
    Key key; // opened while the file is sound, so that only the reads meet the damage
    ASSERT_EQ(key.Set(u"GUID_QUORPLAYER", REG_SZ, Utf16Le(u"00112233445566778899AABBCCDDEEFF")), ERROR_SUCCESS);
    ASSERT_EQ(key.Set(u"NotifySound", REG_DWORD, Dword(0)), ERROR_SUCCESS);
    auto good = qntest::ReadFile(StorePath(home));
    ASSERT_TRUE(good);
    const std::string damaged = GetParam().apply(*good);
    // A damage that left the bytes as they were would make the rest of the test meaningless.
    ASSERT_NE(damaged, *good);
    ASSERT_TRUE(qntest::WriteFile(StorePath(home), damaged));

    std::uint32_t size = 0;
    // Both values have to be gone, even where the damage touches only one spot: a file is taken
    // whole or not at all.
    EXPECT_EQ(RegQueryValueEx(key.get(), u"GUID_QUORPLAYER", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueEx(key.get(), u"NotifySound", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // Reading changes nothing on disk.
    EXPECT_EQ(qntest::ReadFile(StorePath(home)), damaged);
    // Only a write may set the file aside; a reader has to leave it where it is.
    EXPECT_TRUE(DamagedFiles(StoreDir(home)).empty());

    ASSERT_EQ(key.Set(u"NotifySound", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    EXPECT_EQ(key.Get(u"NotifySound"), (Key::Stored{REG_DWORD, Dword(1)}));
    // The new file starts empty, so nothing of the damaged one is carried over, not even a value
    // whose own bytes were untouched.
    EXPECT_FALSE(key.Get(u"GUID_QUORPLAYER"));
    const auto aside = DamagedFiles(StoreDir(home));
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(qntest::ReadFile(aside[0]), damaged);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedFile, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Registry, EachDamagedFileGetsANameOfItsOwn) {
    qntest::IsolatedHome home;
    std::vector<std::string> contents;
    // After the first round a file set aside earlier is already there, so a fixed name would
    // overwrite it.
    for (int i = 0; i < 3; ++i) {
        const std::string bad = "not a settings file " + std::to_string(i);
        contents.push_back(bad);
        std::filesystem::create_directories(StoreDir(home));
        ASSERT_TRUE(qntest::WriteFile(StorePath(home), bad));
        Key key; // opening creates the key: a write
        ASSERT_EQ(key.result(), ERROR_SUCCESS);
    }
    // Compares the contents without regard to the order in which the folder lists them. Had one
    // file replaced another, an entry would be missing.
    std::multiset<std::string> kept;
    for (const auto& f : DamagedFiles(StoreDir(home))) kept.insert(*qntest::ReadFile(f));
    EXPECT_EQ(kept, std::multiset<std::string>(contents.begin(), contents.end()));
}

// Files with a correct checksum but a body that is not well formed must not be taken for settings, and must
// not upset the reader. The first case is a well-formed body, proving that the others reach the parser.
TEST(Registry, MalformedBodiesWithAValidChecksumReadAsNoValues) {
    // A body is made of lines: K with a key's path, then V with a value's name, its type in eight
    // digits and its data. Path, name and data are lower-case hexadecimal, with two bytes for each
    // UTF-16 unit.
    const std::string keyLine = "K " + RegistryHex(kKey) + "\n";
    const std::string name = RegistryHex(u"v");
    struct Case {
        const char* what;
        std::string body;
        bool readable;
    };
    // In the sound row, type 00000004 is REG_DWORD and 2a000000, lowest byte first, is 42. The
    // name "76" in a later row is a single byte, half a UTF-16 unit, and so cannot be a name.
    const Case cases[] = {
        {"well formed", keyLine + "V " + name + " 00000004 2a000000\n", true},
        {"value before any key", "V " + name + " 00000004 2a000000\n" + keyLine, false},
        {"odd hex in key", "K 5\n", false},
        {"non-hex in data", keyLine + "V " + name + " 00000004 2a0000zz\n", false},
        {"upper-case hex", keyLine + "V " + name + " 00000004 2A000000\n", false},
        {"short type", keyLine + "V " + name + " 0004 2a000000\n", false},
        {"missing field", keyLine + "V " + name + " 00000004\n", false},
        {"extra field", keyLine + "V " + name + " 00000004 2a000000 00\n", false},
        {"unknown record", keyLine + "Q 00\n", false},
        {"empty line", keyLine + "\n", false},
        {"name of odd byte count", keyLine + "V 76 00000004 2a000000\n", false},
        {"carriage return", keyLine + "V " + name + " 00000004 2a000000\r\n", false},
        {"huge line", keyLine + "V " + name + " 00000003 " + std::string(1 << 20, 'g') + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A home of its own for each case, so the count of files set aside starts at zero.
        qntest::IsolatedHome home;
        std::filesystem::create_directories(StoreDir(home));
        // RegistryFile puts a valid frame and checksum around the body, so that only the body can
        // be the reason for a refusal.
        ASSERT_TRUE(qntest::WriteFile(StorePath(home), RegistryFile(c.body)));
        HKEY key = nullptr;
        // Opening succeeds for each row: where the body is refused, the key is missing, and
        // creating it is the write that sets the file aside.
        ASSERT_EQ(RegCreateKeyEx(kKey, &key), ERROR_SUCCESS);
        std::uint32_t v = 0, size = 4;
        // Uses the raw call because the exact code matters: a refused file has to look like an
        // absent value, not like an error of its own.
        const long r = RegQueryValueEx(key, u"v", nullptr, &v, &size);
        if (c.readable) {
            EXPECT_EQ(r, ERROR_SUCCESS);
            EXPECT_EQ(v, 42u);
            EXPECT_TRUE(DamagedFiles(StoreDir(home)).empty());
        } else {
            EXPECT_EQ(r, ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(DamagedFiles(StoreDir(home)).size(), 1u) << "the open wrote the key and set the file aside";
        }
        RegCloseKey(key);
    }
}

// ---- intact files -------------------------------------------------------------------------------------

struct Expected {
    std::u16string key, name;
    std::uint32_t type;
    Bytes data;
};

struct IntactFile {
    const char* name;
    // A function and not a string, so a case's file is read or built only when its test runs.
    std::string (*file)();
    // Counts the values of all keys in the file together, after repeated names have been merged.
    std::size_t valueCount;
    bool asWritten;                // the writer would write exactly these bytes again
    std::vector<Expected> values;  // a sample of what reads back
    friend std::ostream& operator<<(std::ostream& os, const IntactFile& f) { return os << f.name; }
};

// What an earlier build of the program wrote (tests/platform/registry/fixtures): the format stays.
std::string WrittenBefore() {
    // A fixture that cannot be read becomes an empty string, which the test rejects before it does
    // anything else.
    return qntest::ReadFile(qntest::SourceDir() + "/tests/platform/registry/fixtures/registry-as-written").value_or("");
}

constexpr int kManyValues = 100000;

// 100 000 values (4.5 MB) under one key.
std::string ManyValues() { return qntest::RegistryFileOfDwords(kKey, kManyValues); }

// A key and values named again in other spellings: a later value replaces the earlier in its place, and
// a key named again goes on where it was.
std::string NamedAgain() {
    // The file has four V lines but three values. The first key gets a = 1 and b = 2, the other
    // key a = 9; then the first key returns in another spelling, and its A, two bytes of type 3,
    // takes the place of a.
    return RegistryFile("K " + RegistryHex(kKey) + "\nV " + RegistryHex(u"a") + " 00000004 01000000\nV " + RegistryHex(u"b") +
                            " 00000004 02000000\nK " + RegistryHex(u"Software\\Other") + "\nV " + RegistryHex(u"a") +
                            " 00000004 09000000\nK " + RegistryHex(u"SOFTWARE\\hanvel") + "\nV " + RegistryHex(u"A") +
                            " 00000003 0303\n");
}

// The last entry is not expected to come back byte for byte, because the writer puts the merged
// result down and not the repeated lines.
const IntactFile kIntactFiles[] = {
    {"WrittenByAnEarlierBuild", WrittenBefore, 8, true,
     {{kKey, u"NotifySound", REG_DWORD, Dword(0)},
      {kKey, u"GUID_QUORPLAYER", REG_SZ, Utf16Le(u"00112233445566778899AABBCCDDEEFF")},
      {kKey, u"GUID_QUORPLAYER_HASH", REG_SZ, Utf16Le(u"5D41402ABC4B2A76B9719D911017C592")},
      {kKey, u"제목", REG_SZ, Utf16Le(u"오르빅TV 알림")},
      {kKey, u"blob", REG_BINARY, AllByteValues()},
      {kKey, u"empty", REG_NONE, Bytes{}},
      {kKey, u"", REG_SZ, Utf16Le(u"default")},
      {u"Software\\Other", u"NotifySound", REG_DWORD, Dword(7)}}},
    {"HundredThousandValues", ManyValues, kManyValues, true,
     {{kKey, qntest::RegistryDwordName(0), REG_DWORD, Dword(0)},
      {kKey, qntest::RegistryDwordName(54321), REG_DWORD, Dword(54321)},
      {kKey, qntest::RegistryDwordName(kManyValues - 1), REG_DWORD, Dword(kManyValues - 1)}}},
    {"NamesGivenAgainInOtherSpellings", NamedAgain, 3, false,
     {{kKey, u"a", REG_BINARY, Bytes{3, 3}},
      {kKey, u"b", REG_DWORD, Dword(2)},
      {u"Software\\Other", u"A", REG_DWORD, Dword(9)}}},
};

class ReadableFile : public ::testing::TestWithParam<IntactFile> {};

// Intact files read whole, whatever their size, and a write keeps every value they held.
TEST_P(ReadableFile, ReadsEveryValueAndKeepsThemAtTheNextWrite) {
    const IntactFile& f = GetParam();
    const std::string file = f.file();
    ASSERT_FALSE(file.empty());
    std::string rewritten;
    std::size_t count = 0;
    // Runs the parser on the text alone first, so a failure here lies in the format and not in the
    // handling of files.
    ASSERT_TRUE(ParseRegistryFileText(file, &rewritten, &count));
    EXPECT_EQ(count, f.valueCount);
    EXPECT_EQ(rewritten == file, f.asWritten) << "the writer's bytes for what was read";

    qntest::IsolatedHome home;
    std::filesystem::create_directories(StoreDir(home));
    ASSERT_TRUE(qntest::WriteFile(StorePath(home), file));
    // A fatal assertion inside a lambda leaves only the lambda, so the checks after each call
    // still run.
    auto readAll = [&] {
        for (const Expected& e : f.values) {
            SCOPED_TRACE(platform::Utf16ToUtf8(e.name));
            // Each of these keys is already in the file, perhaps in another spelling. Opening one
            // that is not would write to the file and break the byte comparison below.
            Key key(e.key);
            ASSERT_EQ(key.result(), ERROR_SUCCESS);
            EXPECT_EQ(key.Get(e.name), (Key::Stored{e.type, e.data}));
        }
    };
    readAll();
    EXPECT_EQ(qntest::ReadFile(StorePath(home)), file) << "opening and reading wrote nothing";
    {
        Key key;
        ASSERT_EQ(key.Set(u"AddedLater", REG_DWORD, Dword(11)), ERROR_SUCCESS);
        EXPECT_EQ(key.Get(u"AddedLater"), (Key::Stored{REG_DWORD, Dword(11)}));
    }
    // The write replaced the whole file, so the old values are read again from the new one.
    readAll();
    ASSERT_TRUE(ParseRegistryFileText(*qntest::ReadFile(StorePath(home)), nullptr, &count));
    // "AddedLater" is in none of the tables, so exactly one value more has to be counted.
    EXPECT_EQ(count, f.valueCount + 1);
    EXPECT_TRUE(DamagedFiles(StoreDir(home)).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ReadableFile, ::testing::ValuesIn(kIntactFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// Random mutations of a real file: every read answers found or not found, never crashes, and whatever is
// found is what was written.
TEST(Registry, MutatedFilesNeverUpsetTheReader) {
    qntest::IsolatedHome home;
    {
        Key key;
        ASSERT_EQ(key.Set(u"a", REG_DWORD, Dword(1)), ERROR_SUCCESS);
        ASSERT_EQ(key.Set(u"b", REG_SZ, Utf16Le(u"bee")), ERROR_SUCCESS);
    }
    const std::string good = *qntest::ReadFile(StorePath(home));
    std::mt19937 rng(99);
    // Opened while the file is still sound. The handle stays the same for the whole loop, and its
    // reads have to look at the file as it is at that moment.
    Key key;
    for (int i = 0; i < 300; ++i) {
        std::string s = good;
        // Overwrites one byte, cuts out up to 8, inserts up to 8, or keeps only the beginning,
        // which may be nothing.
        switch (rng() % 4) {
        case 0: s[rng() % s.size()] = static_cast<char>(rng()); break;
        case 1: s.erase(rng() % s.size(), 1 + rng() % 8); break;
        case 2: s.insert(rng() % s.size(), std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
        default: s = s.substr(0, rng() % s.size()); break;
        }
        ASSERT_TRUE(qntest::WriteFile(StorePath(home), s));
        auto a = key.Get(u"a");
        // Finding nothing is a correct answer for a damaged file; finding something other than
        // what was written is not.
        if (a) {
            EXPECT_EQ(*a, (Key::Stored{REG_DWORD, Dword(1)}));
        }
        auto b = key.Get(u"b");
        if (b) {
            EXPECT_EQ(*b, (Key::Stored{REG_SZ, Utf16Le(u"bee")}));
        }
        // The first mutation can happen to write the byte that was already there, and then both
        // values must be found.
        if (s == good) {
            EXPECT_TRUE(a && b);
        }
    }
}

// ---- several writers ---------------------------------------------------------------------------------

// Each process sets values of its own; every one of them is there at the end, however the writes
// interleaved, and a reader meanwhile never loses sight of a value it has seen.
TEST(Registry, ConcurrentWriterProcessesLoseNoUpdate) {
    qntest::IsolatedHome home;
    constexpr int kProcesses = 6;
    constexpr int kValues = 15;
    std::vector<qntest::ChildProcess> writers;
    for (int p = 0; p < kProcesses; ++p) {
        // Each writer has its own prefix, so the six share the file but no value. The children
        // work in the same isolated home because they inherit its environment.
        auto child = qntest::ChildProcess::Start({REGISTRY_HELPER, "set", "p" + std::to_string(p), std::to_string(kValues)});
        ASSERT_TRUE(child);
        writers.push_back(std::move(*child));
    }
    Key reader;
    ASSERT_EQ(reader.result(), ERROR_SUCCESS);
    std::set<std::u16string> seen;
    auto allDone = [&] {
        for (auto& w : writers)
            if (w.Running()) return false;
        return true;
    };
    // The rounds are bounded so that a writer that hangs cannot keep the test here for ever. If
    // the writers finish early, fewer rounds run, and the final check does not depend on them.
    for (int round = 0; round < 2000 && !allDone(); ++round) {
        // Checks the names from earlier rounds before looking for new ones, so a value has to stay
        // visible from the moment it is first seen.
        for (const auto& name : seen) ASSERT_TRUE(reader.Get(name)) << "a value seen before vanished";
        for (int p = 0; p < kProcesses; ++p) {
            // Watches only the first value of each writer, which has to survive that writer's
            // fourteen later rewrites as well as those of the others.
            const std::string n = "p" + std::to_string(p) + "-0";
            const std::u16string name(n.begin(), n.end());
            if (reader.Get(name)) seen.insert(name);
        }
    }
    for (auto& w : writers) {
        // The helper prints "ok" only after its last value was stored, and "fail" with the code
        // otherwise.
        EXPECT_EQ(w.ReadLine(60s), std::optional<std::string>("ok"));
        EXPECT_EQ(w.Wait(60s), std::optional<int>(0));
    }
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kValues; ++i) {
            const std::string n = "p" + std::to_string(p) + "-" + std::to_string(i);
            // All 6 x 15 = 90 values have to be there. If a writer had started from a file read
            // before another's update, that update would be missing.
            EXPECT_EQ(reader.Get(std::u16string(n.begin(), n.end())), (Key::Stored{REG_DWORD, Dword(i)})) << n;
        }
}

TEST(Registry, ConcurrentWriterThreadsLoseNoUpdate) {
    qntest::IsolatedHome home;
    constexpr int kThreads = 4;
    constexpr int kValues = 10;
    std::vector<std::thread> threads;
    // One element for each thread, sized before the threads start, so they can count without a
    // lock. The totals are read only after the joins.
    std::vector<long> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            Key key; // a handle of its own on each thread
            for (int i = 0; i < kValues; ++i) {
                const std::string n = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (key.Set(std::u16string(n.begin(), n.end()), REG_DWORD, Dword(i)) != ERROR_SUCCESS) ++failures[t];
            }
        });
    for (auto& t : threads) t.join();
    Key key;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0);
        for (int i = 0; i < kValues; ++i) {
            const std::string n = "t" + std::to_string(t) + "-" + std::to_string(i);
            EXPECT_EQ(key.Get(std::u16string(n.begin(), n.end())), (Key::Stored{REG_DWORD, Dword(i)})) << n;
        }
    }
}

// ---- atomic replacement ---------------------------------------------------------------------------------

// A write replaces the file as a whole: a reader that opened the old file keeps reading the old bytes.
TEST(Registry, AWriteNeverChangesTheOldFileInPlace) {
    qntest::IsolatedHome home;
    Key key;
    ASSERT_EQ(key.Set(u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    const std::string before = *qntest::ReadFile(StorePath(home));
    // The open descriptor stays with the old file even when the name comes to stand for another
    // one.
    const int fd = open(StorePath(home).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(key.Set(u"v", REG_BINARY, Bytes(100000, 0x33)), ERROR_SUCCESS);
    // Has 100 bytes of room beyond the old content, so a file that had grown in place would read
    // back longer and be noticed.
    std::string old(before.size() + 100, '\0');
    const ssize_t n = pread(fd, old.data(), old.size(), 0);
    close(fd);
    ASSERT_GE(n, 0);
    old.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(old, before);
    // The path has to lead to the new content by now; otherwise the old bytes above would prove
    // nothing.
    EXPECT_NE(qntest::ReadFile(StorePath(home)), before);
}

// A write that cannot be completed (the file size limit stops it half-way) reports an error and leaves the
// previous settings exactly as they were; the next write succeeds.
TEST(Registry, AFailedWriteLeavesThePreviousFileIntact) {
    qntest::IsolatedHome home;
    Key key;
    ASSERT_EQ(key.Set(u"keep", REG_SZ, Utf16Le(u"still here")), ERROR_SUCCESS);
    const std::string before = *qntest::ReadFile(StorePath(home));
    // Asks for a value of 1000000 bytes with files limited to 65536, so the write has to stop part
    // of the way. It runs in a child because the limit holds for a whole process, and the helper
    // lowers the hard limit too.
    auto child = qntest::ChildProcess::Start({REGISTRY_HELPER, "limited", "1000000", "65536"});
    ASSERT_TRUE(child);
    auto line = child->ReadLine(30s);
    ASSERT_TRUE(line);
    // In this mode the helper prints the bare result code and exits with 0 whatever it is, so the
    // code has to be read from its output.
    EXPECT_EQ(std::stol(*line), ERROR_DISK_FULL);
    EXPECT_EQ(child->Wait(30s), std::optional<int>(0));

    EXPECT_EQ(qntest::ReadFile(StorePath(home)), before);
    EXPECT_EQ(key.Get(u"keep"), (Key::Stored{REG_SZ, Utf16Le(u"still here")}));
    EXPECT_FALSE(key.Get(u"big"));
    // The unfinished file is removed by the failed write itself and not left for the next one.
    EXPECT_FALSE(std::filesystem::exists(StoreDir(home) + "/registry.tmp"));
    ASSERT_EQ(key.Set(u"after", REG_DWORD, Dword(8)), ERROR_SUCCESS);
    EXPECT_EQ(key.Get(u"keep"), (Key::Stored{REG_SZ, Utf16Le(u"still here")}));
}

// A writer killed at any moment leaves a complete file: the old one or the new one, never a damaged one.
TEST(Registry, AWriterKilledMidWayLeavesAWholeFile) {
    qntest::IsolatedHome home;
    Key key;
    ASSERT_EQ(key.Set(u"sentinel", REG_DWORD, Dword(77)), ERROR_SUCCESS);
    std::mt19937 rng(5);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // A thousand rewrites of 2000000 bytes are meant to keep the helper busy well past the
        // short delay below, so that the kill meets it at work.
        auto child = qntest::ChildProcess::Start({REGISTRY_HELPER, "churn", "2000000", "1000"});
        ASSERT_TRUE(child);
        // Waits until the helper is about to write; otherwise the delay could pass while the
        // process is still starting.
        ASSERT_EQ(child->ReadLine(30s), std::optional<std::string>("started"));
        // Between 5 and 64 milliseconds, so that the rounds stop the writer at different points.
        // The seed is fixed, but the moment that is hit still depends on the machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
        child->Kill();
        EXPECT_EQ(key.Get(u"sentinel"), (Key::Stored{REG_DWORD, Dword(77)}));
        // The value may still be absent if the writer was killed before its first rewrite was
        // complete.
        if (auto big = key.Get(u"big")) {
            ASSERT_EQ(big->data.size(), 2000000u);
            // Each rewrite fills the value with a single byte, 0 in the first pass and 1 in the
            // second, so a mixture of two passes would show as a second byte value.
            EXPECT_EQ(std::count(big->data.begin(), big->data.end(), big->data[0]), 2000000) << "one whole write";
        }
        // The reads above would also find nothing in a broken file; this checks that none was met
        // and set aside.
        EXPECT_TRUE(DamagedFiles(StoreDir(home)).empty());
    }
    // The temporary file a killed writer left behind does not stand in the way.
    ASSERT_EQ(key.Set(u"after", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    EXPECT_EQ(key.Get(u"sentinel"), (Key::Stored{REG_DWORD, Dword(77)}));
}

} // namespace
