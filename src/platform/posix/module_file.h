// The Linux part of platform::ModuleFile, shared by the loader and the signature check.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/module.h"

namespace platform {

struct ModuleFile::Native {
    std::vector<std::uint8_t> bytes; // the whole file, read through its one open
};

} // namespace platform
