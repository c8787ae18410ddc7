/*
 * Answers questions about the host through Linux calls and the /proc and /sys trees: processor,
 * kernel release, network hardware, root filesystem, random identifiers and the program's own
 * path. The functions share no state and need no call order. Failure shows only in the result: an
 * empty list or string, zero, false or a default version.
 */
#include "platform/system_info.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace platform {

bool IsProcessorSse2Present() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
#else
    // The check guards code built for x86 processors; other architectures have no such requirement.
    return true;
#endif
}

namespace {

// Interfaces whose address the kernel made up (random per boot, stolen from another device, set by
// user space) say so in addr_assign_type; only permanent addresses ("0") name the machine.
bool HasPermanentAddress(const char* name) {
    if (!name || !*name || std::strchr(name, '/')) return false;
    std::ifstream in(std::string("/sys/class/net/") + name + "/addr_assign_type");
    // An attribute that cannot be opened counts as permanent, so the adapter stays listed.
    if (!in) return true;
    std::string value;
    in >> value;
    return value == "0";
}

} // namespace

// Reads up to three dot-separated numbers and stops at the first other character, leaving the
// remaining parts 0: "6.8-rc1" gives 6, 8, 0. The pointer must not be null.
OsVersion ParseKernelRelease(const char* release) {
    int parts[3] = {0, 0, 0};
    const char* p = release;
    for (int i = 0; i < 3; ++i) {
        if (*p < '0' || *p > '9') break;
        long long v = 0;
        while (*p >= '0' && *p <= '9') {
            // Once v reaches INT_MAX it stops growing, so a long digit run cannot overflow long
            // long, yet p still moves past every digit.
            if (v < INT_MAX) v = v * 10 + (*p - '0');
            ++p;
        }
        parts[i] = v > INT_MAX ? INT_MAX : static_cast<int>(v);
        if (*p != '.') break;
        ++p;
    }
    OsVersion version;
    version.major = parts[0];
    version.minor = parts[1];
    version.build = parts[2];
    return version;
}

OsVersion GetVersionEx() {
    utsname u{};
    if (uname(&u) != 0) return OsVersion{};
    u.release[sizeof u.release - 1] = '\0';
    return ParseKernelRelease(u.release);
}

std::optional<OsVersion> GetWindowsVersion() { return std::nullopt; }

std::vector<AdapterAddress> GetAdaptersInfo() {
    constexpr std::size_t kMaxAdapters = 32;
    std::vector<AdapterAddress> adapters;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return adapters;
    for (ifaddrs* ifa = list; ifa && adapters.size() < kMaxAdapters; ifa = ifa->ifa_next) {
        // getifaddrs lists an interface once per address, and an entry may have none; the
        // AF_PACKET entry is the one carrying the hardware address.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
        if (ifa->ifa_flags & IFF_LOOPBACK) continue;
        if (!HasPermanentAddress(ifa->ifa_name)) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        AdapterAddress a;
        // Clamped to the destination, so a longer hardware address is cut rather than written past
        // the array.
        a.length = ll->sll_halen > sizeof a.address ? sizeof a.address : ll->sll_halen;
        std::memcpy(a.address, ll->sll_addr, a.length);
        adapters.push_back(a);
    }
    freeifaddrs(list);
    return adapters;
}

std::uint32_t GetSystemVolumeSerial() {
    struct statfs s {};
    if (statfs("/", &s) != 0) return 0;
    std::uint32_t halves[2] = {0, 0};
    static_assert(sizeof s.f_fsid >= sizeof halves, "fsid holds two 32-bit halves");
    std::memcpy(halves, &s.f_fsid, sizeof halves);
    // Folds both halves into one value: 0x12345678 and 0x0000FFFF give 0x1234A987.
    return halves[0] ^ halves[1];
}

bool CoCreateGuid(GUID* guid) {
    if (!guid) return false;
    unsigned char b[16];
    std::size_t have = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop resumes at b +
    // have. The output is written only once all 16 bytes are there.
    for (int tries = 0; have < sizeof b && tries < 100; ++tries) {
        ssize_t n = getrandom(b + have, sizeof b - have, 0);
        if (n > 0) have += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) return false;
    }
    if (have < sizeof b) return false;
    // Shifts put b[0] first in the printed text whatever the host's byte order.
    guid->Data1 = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                  static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    guid->Data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
    // Version 4 (random) and the RFC 4122 variant.
    guid->Data3 = static_cast<std::uint16_t>(((b[6] & 0x0F) | 0x40) << 8 | b[7]);
    std::memcpy(guid->Data4, b + 8, 8);
    // Keeps the low six bits and forces the top two to 10: 0xFF becomes 0xBF.
    guid->Data4[0] = static_cast<std::uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
    return true;
}

std::u16string StringFromGUID2(const GUID& g) {
    // The text takes 38 characters plus the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(buf, buf + std::strlen(buf));
}

std::string GetModuleFileName() {
    std::string buf(256, '\0');
    for (int i = 0; i < 8; ++i) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::string();
        // readlink truncates silently and adds no terminator, so a completely filled buffer may
        // hold a cut path and is retried four times larger, from 256 bytes up to 4 MiB.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 4);
    }
    return std::string();
}

// Only the low eight bits survive: 256 becomes 0 and -1 becomes 255.
int ExitStatusSeenByShell(int exitCode) { return static_cast<unsigned char>(exitCode); }

} // namespace platform
