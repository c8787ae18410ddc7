// Settings files made by hand in the store's file format (see src/platform/posix/registry.cpp), for the
// tests and the benchmarks.
#pragma once

#include <string>

namespace qntest {

// A name or key path as the file spells it: UTF-16LE, lower-case hex.
std::string RegistryHex(const std::u16string& name);
// A whole file around `body` (its K and V lines): the first line, the body and a correct checksum line.
std::string RegistryFile(const std::string& body);
// The name of value i in RegistryFileOfDwords.
std::u16string RegistryDwordName(int i);
// `count` REG_DWORD values under `key`, value i named RegistryDwordName(i) and holding i, laid out as the
// store's writer lays them out.
std::string RegistryFileOfDwords(const std::u16string& key, int count);

} // namespace qntest
