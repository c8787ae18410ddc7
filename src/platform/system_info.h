// Facts about the processor, the system and this program, and random GUIDs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};
};

struct OsVersion {
    int major = 0;
    int minor = 0;
    int build = 0;
};

bool IsProcessorSse2Present();
// The running system's own version numbers: GetVersionExW's on Windows, the kernel's release numbers
// (major.minor.patch) on Linux. Numbers of different systems do not compare.
OsVersion GetVersionEx();
// The running Windows version, which push bounds are compared with and the push service is told of; none
// where the system is not Windows (a kernel's release is no Windows version).
std::optional<OsVersion> GetWindowsVersion();
// Up to three dot-separated numbers from the start of a kernel release ("6.1.0-18-amd64" gives 6, 1, 0);
// missing numbers are 0, larger ones saturate at INT_MAX. `release` is NUL-terminated.
OsVersion ParseKernelRelease(const char* release);

// One network adapter's hardware address, as GetAdaptersInfo lists it.
struct AdapterAddress {
    std::uint32_t length = 0;   // AddressLength, at most 8
    std::uint8_t address[8] = {};
};
// Hardware addresses in interface-list order, the first 32; loopback, interfaces without a hardware
// address and those whose address is not permanent (addr_assign_type other than 0: random per boot, set by
// user space, stolen from another device) are left out. When sysfs cannot tell, the interface is kept.
std::vector<AdapterAddress> GetAdaptersInfo();
// 32-bit serial of the system volume: the root file system's id.
std::uint32_t GetSystemVolumeSerial();

// A random GUID (version 4); false when no randomness could be had.
bool CoCreateGuid(GUID* guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::u16string StringFromGUID2(const GUID& guid);

// A process exit code as the shell that started the program reports it: its low 8 bits on Linux (-1 is
// 255), the code itself on Windows.
int ExitStatusSeenByShell(int exitCode);

// Full path of the running program (UTF-8); empty on failure.
std::string GetModuleFileName();

} // namespace platform
