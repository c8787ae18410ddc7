// Per-user settings keys in the manner of HKEY_CURRENT_USER: typed values under a key path such as
// u"Software\\HANVEL". Stored in one file under $XDG_CONFIG_HOME (default ~/.config); every write is atomic
// (temporary file, flush, rename) and serialised across processes with a file lock. A damaged file reads
// as no values and is moved aside (never overwritten, never lost) before the next write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_EXPAND_SZ = 2;
constexpr std::uint32_t REG_BINARY = 3;
constexpr std::uint32_t REG_DWORD = 4;

constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;
constexpr long ERROR_ACCESS_DENIED = 5;
constexpr long ERROR_INVALID_HANDLE = 6;
constexpr long ERROR_OUTOFMEMORY = 14;
constexpr long ERROR_WRITE_FAULT = 29;
constexpr long ERROR_READ_FAULT = 30;
constexpr long ERROR_INVALID_PARAMETER = 87;
constexpr long ERROR_DISK_FULL = 112;
constexpr long ERROR_MORE_DATA = 234;

struct RegistryKey;
using HKEY = RegistryKey*;

// Key paths and value names compare case-insensitively (ASCII letters). Data is kept as the raw bytes
// the caller passed, with its type; REG_SZ data is UTF-16LE with the terminator the caller included.
//
// Creates the key when missing, else opens it; ERROR_SUCCESS and *key set, or an error code. The handle
// stays bound to the settings file of the user at the time of the call.
long RegCreateKeyEx(const std::u16string& subKey, HKEY* key);
// As RegQueryValueExW: *type receives the stored type (may be null); with data null only *size is set;
// with a buffer too small ERROR_MORE_DATA and *size the needed size; ERROR_FILE_NOT_FOUND when absent.
long RegQueryValueEx(HKEY key, const std::u16string& name, std::uint32_t* type, void* data, std::uint32_t* size);
// Stores `size` bytes of `data` with `type`, replacing any value of that name.
long RegSetValueEx(HKEY key, const std::u16string& name, std::uint32_t type, const void* data, std::uint32_t size);
long RegCloseKey(HKEY key);

// An open key and its one owner, which closes it (the way BusPtr owns a bus connection).
struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyPtr = std::unique_ptr<RegistryKey, KeyCloser>;
// RegCreateKeyEx into an owner; null when the key does not open (the error in *error, when given).
KeyPtr CreateKey(const std::u16string& subKey, long* error = nullptr);

} // namespace platform
