// A settings writer to be killed: rewrites one value again and again and says after each write which
// version is on disk.
//   registry_writer <value name> <bytes> <first version> <count>
// Version v of the value is REG_BINARY of <bytes> bytes, every 4-byte word holding v (little-endian; the
// last word may be cut). Prints "ready" once the key is open, then "wrote <v>" once RegSetValueEx has
// returned success for v; "fail <code>" and exit 1 on a failure.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry.h"

using namespace platform;

std::vector<std::uint8_t> Version(std::uint32_t v, std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(v >> (8 * (i % 4)));
    return data;
}

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string name = argv[1];
    const std::size_t bytes = std::strtoul(argv[2], nullptr, 10);
    const std::uint32_t first = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const std::uint32_t count = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    HKEY key = nullptr;
    if (const long r = RegCreateKeyEx(u"Software\\HANVEL", &key); r != ERROR_SUCCESS) {
        std::printf("fail %ld\n", r);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const std::u16string value(name.begin(), name.end());
    for (std::uint32_t v = first; v < first + count; ++v) {
        const std::vector<std::uint8_t> data = Version(v, bytes);
        if (const long r = RegSetValueEx(key, value, REG_BINARY, data.data(), static_cast<std::uint32_t>(bytes));
            r != ERROR_SUCCESS) {
            std::printf("fail %ld\n", r);
            return 1;
        }
        std::printf("wrote %u\n", v);
        std::fflush(stdout);
    }
    RegCloseKey(key);
    return 0;
}
