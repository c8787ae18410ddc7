// System facts checked against what the kernel reports through other doors (sysfs, /proc, stat, ip), and
// the adapter filter in network namespaces that the test builds with interfaces of known kinds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/system_info.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::GUID;

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// ---- GUIDs -----------------------------------------------------------------------------------------------

std::bitset<128> Bits(const GUID& g) {
    std::bitset<128> b;
    for (int i = 0; i < 32; ++i) b[i] = (g.Data1 >> i) & 1;
    for (int i = 0; i < 16; ++i) b[32 + i] = (g.Data2 >> i) & 1;
    for (int i = 0; i < 16; ++i) b[48 + i] = (g.Data3 >> i) & 1;
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 8; ++i) b[64 + 8 * k + i] = (g.Data4[k] >> i) & 1;
    return b;
}

TEST(SystemInfo, NewGuidsAreRandomVersion4) {
    constexpr int kCount = 2000;
    std::set<std::u16string> texts;
    std::bitset<128> everSet, everClear;
    const std::regex shape("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
    for (int i = 0; i < kCount; ++i) {
        GUID g;
        ASSERT_TRUE(platform::CoCreateGuid(&g));
        EXPECT_EQ(g.Data3 >> 12, 4) << "version 4";
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80) << "RFC 4122 variant";
        const std::u16string text = platform::StringFromGUID2(g);
        EXPECT_TRUE(std::regex_match(platform::Utf16ToUtf8(text), shape)) << platform::Utf16ToUtf8(text);
        texts.insert(text);
        everSet |= Bits(g);
        everClear |= ~Bits(g);
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(kCount));
    // Apart from the six fixed version and variant bits every bit is seen both ways.
    EXPECT_EQ((everSet & everClear).count(), 122u);
    EXPECT_FALSE(platform::CoCreateGuid(nullptr));
}

TEST(SystemInfo, StringFromGuid2IsBracedUpperCaseWithLeadingZeros) {
    struct Case {
        GUID guid;
        const char16_t* text;
    };
    const Case cases[] = {
        {GUID{}, u"{00000000-0000-0000-0000-000000000000}"},
        {GUID{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
         u"{00112233-4455-6677-8899-AABBCCDDEEFF}"},
        {GUID{0x3631343E, 0x1615, 0x767C, {0xAE, 0xA9, 0xEC, 0xEF, 0xC1, 0xCB, 0xCE, 0xC9}},
         u"{3631343E-1615-767C-AEA9-ECEFC1CBCEC9}"},
        {GUID{0xA, 0xB, 0xC, {1, 2, 3, 4, 5, 6, 7, 8}}, u"{0000000A-000B-000C-0102-030405060708}"},
        {GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::StringFromGUID2(c.guid), c.text);
}

// ---- the program, the system -------------------------------------------------------------------------------

TEST(SystemInfo, ModuleFileNameIsThisProgram) {
    const std::string path = platform::GetModuleFileName();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_TRUE(std::filesystem::equivalent(path, TEST_EXE));
    EXPECT_EQ(path, std::filesystem::canonical(TEST_EXE).string());
}

TEST(SystemInfo, ModuleFileNameOfAProgramUnderALongKoreanPath) {
    qntest::TempDir dir;
    std::string deep = dir.path();
    for (int i = 0; i < 12; ++i) deep += "/알림 폴더 " + std::to_string(i); // well past 256 bytes
    std::filesystem::create_directories(deep);
    const std::string copy = deep + "/프로브";
    std::filesystem::copy_file(SYSTEM_PROBE, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    auto probe = qntest::ChildProcess::Start({copy, "path"});
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->ReadLine(), std::optional<std::string>(copy));
    EXPECT_EQ(probe->ReadLine(), std::optional<std::string>("end"));
    EXPECT_EQ(probe->Wait(10s), std::optional<int>(0));
}

TEST(SystemInfo, VersionIsTheKernelReleaseNumbers) {
    auto release = qntest::ReadFile("/proc/sys/kernel/osrelease");
    ASSERT_TRUE(release);
    std::smatch m;
    const std::string r = Trimmed(*release);
    ASSERT_TRUE(std::regex_search(r, m, std::regex("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?")));
    const platform::OsVersion v = platform::GetVersionEx();
    EXPECT_EQ(v.major, std::stoi(m[1]));
    EXPECT_EQ(v.minor, m[2].matched ? std::stoi(m[2]) : 0);
    EXPECT_EQ(v.build, m[3].matched ? std::stoi(m[3]) : 0);
    EXPECT_GE(v.major, 3);
}

// A kernel's release is no Windows version: Linux has none to compare push bounds with or to report.
TEST(SystemInfo, NoWindowsVersionOnLinux) { EXPECT_FALSE(platform::GetWindowsVersion().has_value()); }

TEST(SystemInfo, VolumeSerialFoldsTheRootFileSystemId) {
    // stat prints the 64-bit id in hex; which half it puts first does not matter to the XOR.
    qntest::TempDir dir;
    auto stat = qntest::ChildProcess::Start({"stat", "-f", "-c", "%i", "/"});
    ASSERT_TRUE(stat);
    auto line = stat->ReadLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(stat->Wait(10s), std::optional<int>(0));
    const unsigned long long id = std::stoull(*line, nullptr, 16);
    const std::uint32_t expected = static_cast<std::uint32_t>(id >> 32) ^ static_cast<std::uint32_t>(id);
    EXPECT_EQ(platform::GetSystemVolumeSerial(), expected);
}

TEST(SystemInfo, Sse2AsTheProcessorReportsIt) {
#if defined(__x86_64__) || defined(__i386__)
    auto cpuinfo = qntest::ReadFile("/proc/cpuinfo");
    ASSERT_TRUE(cpuinfo);
    const bool listed = std::regex_search(*cpuinfo, std::regex("\\bflags\\s*:.*\\bsse2\\b"));
    EXPECT_EQ(platform::IsProcessorSse2Present(), listed);
#else
    EXPECT_TRUE(platform::IsProcessorSse2Present());
#endif
}

// ---- network adapters --------------------------------------------------------------------------------

std::string AddressHex(const platform::AdapterAddress& a) {
    char buf[4];
    std::string out = std::to_string(a.length) + " ";
    for (std::uint32_t i = 0; i < a.length; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", a.address[i]);
        out += buf;
    }
    return out;
}

// The same filter, read from sysfs instead of the interface list: permanent addresses of interfaces that
// are not loopback, in interface index order.
TEST(SystemInfo, AdaptersAreThePermanentNonLoopbackAddressesOfThisMachine) {
    std::map<int, std::string> expected;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
        const std::string d = e.path().string();
        const auto flags = qntest::ReadFile(d + "/flags");
        const auto index = qntest::ReadFile(d + "/ifindex");
        const auto address = qntest::ReadFile(d + "/address");
        const auto length = qntest::ReadFile(d + "/addr_len");
        if (!flags || !index || !address || !length) continue;
        if (std::stoul(*flags, nullptr, 16) & 0x8) continue; // IFF_LOOPBACK
        const auto type = qntest::ReadFile(d + "/addr_assign_type");
        if (type && Trimmed(*type) != "0") continue;
        std::string hex = Trimmed(*address);
        hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
        const int len = std::min(std::stoi(*length), 8);
        expected[std::stoi(*index)] = std::to_string(len) + " " + hex.substr(0, 2 * len);
    }
    std::vector<std::string> want;
    for (const auto& [index, text] : expected) want.push_back(text);
    if (want.size() > 32) want.resize(32);

    std::vector<std::string> got;
    for (const auto& a : platform::GetAdaptersInfo()) got.push_back(AddressHex(a));
    EXPECT_EQ(got, want);
}

std::vector<std::string> ProbeAdaptersIn(const std::vector<std::string>& unshareFlags, const std::string& setup) {
    std::vector<std::string> argv = {"unshare"};
    argv.insert(argv.end(), unshareFlags.begin(), unshareFlags.end());
    argv.insert(argv.end(), {"sh", "-c", setup + " && exec \"$0\" adapters", SYSTEM_PROBE});
    auto child = qntest::ChildProcess::Start(argv);
    std::vector<std::string> lines;
    if (!child) return {"<could not start unshare>"};
    for (int i = 0; i < 100; ++i) {
        auto line = child->ReadLine(20s);
        if (!line) {
            lines.push_back("<no end line>");
            break;
        }
        if (*line == "end") break;
        lines.push_back(*line);
    }
    EXPECT_EQ(child->Wait(20s), std::optional<int>(0));
    return lines;
}

// With the namespace's own sysfs: random (tap, bridge, veth) and user-set (veth) addresses do not name
// the machine, loopback never does, and a tunnel has no hardware address to list.
TEST(SystemInfo, AdaptersLeaveOutLoopbackAndMadeUpAddresses) {
    const std::string setup =
        "mount -t sysfs sysfs /sys"
        " && ip link set lo up"
        " && ip tuntap add qntap0 mode tap"
        " && ip link add qnbr0 type bridge"
        " && ip link add qnr0 type veth peer name qnr1"
        " && ip link add qnv0 address 02:00:00:00:00:01 type veth peer name qnv1 address 02:00:00:00:00:02"
        " && ip tuntap add qntun0 mode tun";
    EXPECT_EQ(ProbeAdaptersIn({"--net", "--mount", "--map-root-user"}, setup), std::vector<std::string>{});
}

// When sysfs cannot say how an address was assigned (here: sysfs of another namespace, where these
// interfaces do not exist), the interface is kept.
TEST(SystemInfo, AdaptersWithoutAssignInformationAreKept) {
    const std::string setup =
        "ip link add qnprobe0 address 02:00:00:00:00:01 type veth peer name qnprobe1 address 02:00:00:00:00:02"
        " && ! test -e /sys/class/net/qnprobe0 && ! test -e /sys/class/net/qnprobe1";
    auto lines = ProbeAdaptersIn({"--net", "--map-root-user"}, setup);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"6 020000000001", "6 020000000002"}));
}

// 40 interfaces with addresses: the first 32 of the list are reported.
TEST(SystemInfo, AdaptersAreAtMost32) {
    const std::string setup =
        "i=10 && while [ $i -lt 30 ]; do"
        " ip link add qnm$i address 02:00:00:00:01:$i type veth peer name qnn$i address 02:00:00:00:02:$i || exit 1;"
        " i=$((i+1)); done";
    std::set<std::string> created;
    for (int i = 10; i < 30; ++i)
        for (int side : {1, 2}) created.insert("6 020000000" + std::to_string(side) + std::to_string(i));
    const auto lines = ProbeAdaptersIn({"--net", "--map-root-user"}, setup);
    EXPECT_EQ(lines.size(), 32u);
    const std::set<std::string> distinct(lines.begin(), lines.end());
    EXPECT_EQ(distinct.size(), lines.size());
    for (const auto& l : lines) EXPECT_EQ(created.count(l), 1u) << l;
}

} // namespace
