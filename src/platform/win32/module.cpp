// LoadLibraryW with the module's full path; modules are never unloaded.
#include "platform/module.h"

#include "platform/win32/win32_util.h"
#include "platform/win32/unmacro.h"

namespace platform {

HMODULE LoadLibrary(const std::string& path) {
    return reinterpret_cast<HMODULE>(::LoadLibraryW(win32::W(win32::WindowsPath(path))));
}

void* GetProcAddress(HMODULE module, const char* name) {
    if (!module || !name) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<::HMODULE>(module), name));
}

} // namespace platform
