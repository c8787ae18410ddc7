// The settings store's file format, on its own, for tests and fuzzing (the file itself is described in
// registry.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// True when `text` is an intact settings file (the bytes read from disk). Then *rewritten (when not null)
// receives the file this program writes for the keys and values it holds, and *valueCount (when not
// null) their number of values. False for a damaged file, which reads as no values.
bool ParseRegistryFileText(const std::string& text, std::string* rewritten, std::size_t* valueCount);

} // namespace platform
