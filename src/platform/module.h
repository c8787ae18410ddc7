// Loading a shared module at run time (dlopen RTLD_NOW | RTLD_LOCAL); modules are never unloaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

using HMODULE = void*;

// Size beyond which a file is not taken for a module.
constexpr std::uint64_t kMaxModuleFileSize = 256ull << 20;

// A module file opened once, so that the bytes whose signature is checked are the bytes that are loaded:
// the path is not opened again, so a file put in its place meanwhile is never loaded. On Linux the file is
// opened without following a symbolic link in its last component and read into memory, and the load maps
// a sealed copy of those bytes; on Windows the file stays open without write or delete sharing until the
// load, so nobody can change, replace or rename it in between.
class ModuleFile {
public:
    struct Native; // the platform's own part
    struct NativeDeleter {
        void operator()(Native* native) const;
    };

    bool IsOpen() const { return native_ != nullptr; }
    const std::string& Path() const { return path_; }
    const Native* native() const { return native_.get(); }

private:
    friend bool OpenModuleFile(const std::string& path, ModuleFile* module);
    std::string path_;
    std::unique_ptr<Native, NativeDeleter> native_;
};

// Opens the module file at `path` for its check and its load. False (and `module` closed) when it is
// missing, a symbolic link, not a plain file, larger than kMaxModuleFileSize or unreadable.
bool OpenModuleFile(const std::string& path, ModuleFile* module);

// Loads exactly the module as it was opened. Null when it is not open or the loader refuses it.
HMODULE LoadLibrary(const ModuleFile& module);
// Loads the module at `path` as the path names it at this moment (tools and tests).
HMODULE LoadLibrary(const std::string& path);
void* GetProcAddress(HMODULE module, const char* name);

} // namespace platform
