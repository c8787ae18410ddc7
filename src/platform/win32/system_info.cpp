// CPUID, GetVersionExW, GetAdaptersInfo, the Windows volume's serial, CoCreateGuid, StringFromGUID2 and
// GetModuleFileNameW.
#include "platform/system_info.h"

#include "platform/win32/win32_util.h"

#include <cpuid.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <shlwapi.h>

#include <cstring>
#include "platform/win32/unmacro.h"

namespace platform {

// Collects facts about the processor, the system and the running program, and makes and prints
// GUIDs. The functions share no state and can be called in any order. Failure shows as an empty
// value: false, zero, a default version, or an empty list or string. GUIDs are copied field by
// field between the portable type and the system's.
static_assert(sizeof(OSVERSIONINFOW) == 276, "OSVERSIONINFOW");
// 22528 bytes: room for 32 adapter records.
static_assert(sizeof(IP_ADAPTER_INFO) * 32 == 22528, "adapter buffer");
static_assert(sizeof(platform::GUID) == sizeof(::GUID), "GUID layout");

bool IsProcessorSse2Present() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    // Bit 26 of EDX in CPUID leaf 1 is the SSE2 flag.
    return (edx & (1u << 26)) != 0;
}

OsVersion GetVersionEx() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The manifest declares the systems up to Windows 10, so the true version is reported.
    if (!::GetVersionExW(&info)) return OsVersion{};
#pragma GCC diagnostic pop
    return OsVersion{static_cast<int>(info.dwMajorVersion), static_cast<int>(info.dwMinorVersion),
                     static_cast<int>(info.dwBuildNumber)};
}

std::optional<OsVersion> GetWindowsVersion() { return GetVersionEx(); }

std::vector<AdapterAddress> GetAdaptersInfo() {
    constexpr ULONG kBufferBytes = 22528;
    std::vector<AdapterAddress> adapters;
    std::vector<IP_ADAPTER_INFO> buffer(kBufferBytes / sizeof(IP_ADAPTER_INFO)); // zero-filled
    ULONG size = kBufferBytes;
    // The result is not examined: a failed call leaves the zeroed buffer, an empty list.
    ::GetAdaptersInfo(buffer.data(), &size);
    if (buffer[0].AddressLength == 0 && buffer[0].Next == nullptr && buffer[0].AdapterName[0] == '\0')
        return adapters;
    // The records are linked by Next inside the one buffer, so it must outlive the walk. At most
    // 32 entries are taken.
    for (const IP_ADAPTER_INFO* a = buffer.data(); a && adapters.size() < 32; a = a->Next) {
        AdapterAddress entry;
        // Clipped to 8 bytes, the room for an address in the system's record; an Ethernet address
        // keeps its 6.
        entry.length = a->AddressLength > 8 ? 8 : a->AddressLength;
        std::memcpy(entry.address, a->Address, entry.length);
        adapters.push_back(entry);
    }
    return adapters;
}

std::uint32_t GetSystemVolumeSerial() {
    wchar_t root[MAX_PATH] = {};
    if (::GetWindowsDirectoryW(root, MAX_PATH) == 0) return 0;
    ::PathStripToRootW(root);
    DWORD serial = 0;
    if (!::GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return 0;
    return serial;
}

bool CoCreateGuid(platform::GUID* guid) {
    if (!guid) return false;
    ::GUID g{};
    if (FAILED(::CoCreateGuid(&g))) return false;
    guid->Data1 = g.Data1;
    guid->Data2 = g.Data2;
    guid->Data3 = g.Data3;
    std::memcpy(guid->Data4, g.Data4, sizeof g.Data4);
    return true;
}

std::u16string StringFromGUID2(const platform::GUID& guid) {
    ::GUID g{};
    g.Data1 = guid.Data1;
    g.Data2 = guid.Data2;
    g.Data3 = guid.Data3;
    std::memcpy(g.Data4, guid.Data4, sizeof g.Data4);
    // The braced form takes 38 characters and a terminator, so 127 leaves ample room.
    wchar_t text[127] = {};
    if (::StringFromGUID2(g, text, 127) == 0) return std::u16string();
    return win32::U16(text);
}

std::string GetModuleFileName() {
    wchar_t path[MAX_PATH + 1] = {};
    // The count leaves out the terminator: a path of 259 units is accepted, while a count of 260,
    // equal to MAX_PATH, gives an empty string.
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A path that filled the buffer may have been cut.
    if (n == 0 || n >= MAX_PATH) return std::string();
    return win32::ProgramPath(std::u16string_view(reinterpret_cast<const char16_t*>(path), n));
}

// Windows hands on the full exit code, so nothing is masked off: 256 stays 256.
int ExitStatusSeenByShell(int exitCode) { return exitCode; }

} // namespace platform
