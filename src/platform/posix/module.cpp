#include "platform/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/posix/bounded_file.h"
#include "platform/posix/module_file.h"

namespace platform {

void ModuleFile::NativeDeleter::operator()(Native* native) const { delete native; }

bool OpenModuleFile(const std::string& path, ModuleFile* module) {
    if (!module) return false;
    module->native_.reset();
    module->path_.clear();
    try {
        std::unique_ptr<ModuleFile::Native, ModuleFile::NativeDeleter> native(new ModuleFile::Native);
        if (path.empty() || !posix::ReadBoundedFile(path, O_NOFOLLOW, kMaxModuleFileSize, &native->bytes))
            return false;
        module->path_ = path;
        module->native_ = std::move(native);
        return true;
    } catch (const std::bad_alloc&) { // no module
        module->path_.clear();
        return false;
    }
}

HMODULE LoadLibrary(const ModuleFile& module) {
    const ModuleFile::Native* native = module.native();
    if (!native || native->bytes.empty()) return nullptr;
    // The loader reads a file: a memory file holding the bytes, sealed before the load so that nobody
    // (this process included) can change them afterwards.
    const int fd = memfd_create("QuorPlayer64.dll", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    std::size_t written = 0;
    while (written < native->bytes.size()) {
        const ssize_t n = write(fd, native->bytes.data() + written, native->bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return nullptr;
        }
        written += static_cast<std::size_t>(n);
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        close(fd);
        return nullptr;
    }
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    HMODULE handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The loader knows the module by that name: were the number reused for other bytes, a later load
    // of the same name would be handed this module. The module is never unloaded, so neither is the
    // descriptor closed while it is loaded.
    if (!handle) close(fd);
    return handle;
}

HMODULE LoadLibrary(const std::string& path) {
    if (path.empty()) return nullptr; // dlopen of nothing would hand back the program itself
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetProcAddress(HMODULE module, const char* name) {
    // A null handle would mean RTLD_DEFAULT to dlsym: a search of every loaded object.
    if (!module || !name) return nullptr;
    return dlsym(module, name);
}

} // namespace platform
