#include "platform/module.h"

#include <dlfcn.h>

namespace platform {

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
