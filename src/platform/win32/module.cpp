// LoadLibraryW with the module's full path; modules are never unloaded.
#include "platform/module.h"

#include <new>

#include "platform/win32/win32_util.h"
#include "platform/win32/unmacro.h"

namespace platform {

// The file stays open, shared for reading only, from its check until its load: while it is open nobody
// can open it for writing, delete it or rename it (a rename needs delete access, which our sharing does
// not grant), nor rename a folder above it, so the path that LoadLibraryW opens names the checked bytes.
struct ModuleFile::Native {
    ::HANDLE file = INVALID_HANDLE_VALUE;
    ~Native() {
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    }
};

void ModuleFile::NativeDeleter::operator()(Native* native) const { delete native; }

bool OpenModuleFile(const std::string& path, ModuleFile* module) {
    if (!module) return false;
    module->native_.reset();
    module->path_.clear();
    if (path.empty()) return false;
    std::unique_ptr<ModuleFile::Native, ModuleFile::NativeDeleter> native(new (std::nothrow) ModuleFile::Native);
    if (!native) return false;
    native->file = ::CreateFileW(win32::W(win32::WindowsPath(path)), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
    if (native->file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(native->file, &size) || size.QuadPart < 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > kMaxModuleFileSize)
        return false;
    module->path_ = path;
    module->native_ = std::move(native);
    return true;
}

HMODULE LoadLibrary(const ModuleFile& module) {
    if (!module.IsOpen()) return nullptr;
    return LoadLibrary(module.Path());
}

HMODULE LoadLibrary(const std::string& path) {
    return reinterpret_cast<HMODULE>(::LoadLibraryW(win32::W(win32::WindowsPath(path))));
}

void* GetProcAddress(HMODULE module, const char* name) {
    if (!module || !name) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<::HMODULE>(module), name));
}

} // namespace platform
