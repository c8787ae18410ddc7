// Loading a shared module at run time (dlopen RTLD_NOW | RTLD_LOCAL); modules are never unloaded.
#pragma once

#include <string>

namespace platform {

using HMODULE = void*;

HMODULE LoadLibrary(const std::string& path);
void* GetProcAddress(HMODULE module, const char* name);

} // namespace platform
