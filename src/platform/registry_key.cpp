/*
 * Wraps RegCreateKeyEx so that an opened key closes itself.
 */
#include "platform/registry.h"

namespace platform {

KeyPtr CreateKey(const std::u16string& subKey, long* error) {
    HKEY key = nullptr;
    const long result = RegCreateKeyEx(subKey, &key);
    // Written on success too, so no stale code remains.
    if (error) *error = result;
    if (result != ERROR_SUCCESS) return nullptr;
    return KeyPtr(key);
}

} // namespace platform
