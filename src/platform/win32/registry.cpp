// HKEY_CURRENT_USER keys, opened with RegCreateKeyExW and KEY_READ | KEY_WRITE.
#include "platform/registry.h"

#include "platform/win32/win32_util.h"
#include "platform/win32/unmacro.h"

// Wraps the current user's registry keys behind portable handles and plain status codes. A key
// opened by RegCreateKeyEx is passed to the query and set calls and must be handed back to
// RegCloseKey. The wrappers answer a null key, or a null out pointer on opening, with an error
// code of their own before Windows is called; otherwise the system's status is returned unchanged.
static_assert((KEY_READ | KEY_WRITE) == 0x2001F, "settings key access");
// The portable constants carry the Windows values.
static_assert(REG_SZ == 1 && REG_EXPAND_SZ == 2 && REG_BINARY == 3 && REG_DWORD == 4, "value types");
static_assert(ERROR_FILE_NOT_FOUND == 2 && ERROR_MORE_DATA == 234, "error codes");

namespace {
HKEY Native(platform::HKEY key) { return reinterpret_cast<HKEY>(key); }
HKEY CurrentUser() { return HKEY_CURRENT_USER; }
} // namespace

namespace platform {

long RegCreateKeyEx(const std::u16string& subKey, platform::HKEY* key) {
    if (!key) return ERROR_INVALID_PARAMETER;
    ::HKEY opened = nullptr;
    const LSTATUS status = ::RegCreateKeyExW(CurrentUser(), win32::W(subKey), 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &opened,
                                             nullptr);
    *key = status == ERROR_SUCCESS ? reinterpret_cast<platform::HKEY>(opened) : nullptr;
    return status;
}

long RegQueryValueEx(platform::HKEY key, const std::u16string& name, std::uint32_t* type, void* data,
                     std::uint32_t* size) {
    if (!key) return ERROR_INVALID_HANDLE;
    DWORD valueType = 0;
    // The size works both ways: on entry it is the room in data, on return the bytes stored or
    // needed. A null data with a size only asks for the length, and ERROR_MORE_DATA also leaves
    // the needed count, so a caller can enlarge its buffer and ask again.
    DWORD bytes = size ? *size : 0;
    const LSTATUS status = ::RegQueryValueExW(Native(key), win32::W(name), nullptr, &valueType,
                                              static_cast<BYTE*>(data), size ? &bytes : nullptr);
    if (type) *type = valueType;
    if (size) *size = bytes;
    return status;
}

long RegSetValueEx(platform::HKEY key, const std::u16string& name, std::uint32_t type, const void* data,
                   std::uint32_t size) {
    if (!key) return ERROR_INVALID_HANDLE;
    return ::RegSetValueExW(Native(key), win32::W(name), 0, type, static_cast<const BYTE*>(data), size);
}

long RegCloseKey(platform::HKEY key) {
    if (!key) return ERROR_INVALID_HANDLE;
    return ::RegCloseKey(Native(key));
}

} // namespace platform
