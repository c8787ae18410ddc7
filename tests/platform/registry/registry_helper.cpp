// Writes settings values from a process of its own.
//   registry_helper set <prefix> <count>          values <prefix>-0 … as REG_DWORD i, prints "ok" or "fail <code>"
//   registry_helper limited <size> <limit>        one REG_BINARY "big" of <size> bytes under RLIMIT_FSIZE <limit>,
//                                                  prints the result code
//   registry_helper churn <size> <count>          prints "started", then rewrites "big" <count> times
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"

using namespace platform;

namespace {

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string command = argv[1];
    HKEY key = nullptr;
    if (const long r = RegCreateKeyEx(u"Software\\HANVEL", &key); r != ERROR_SUCCESS) {
        std::printf("fail %ld\n", r);
        return 1;
    }
    if (command == "set") {
        const std::string prefix = argv[2];
        const int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            const std::uint32_t v = static_cast<std::uint32_t>(i);
            if (const long r = RegSetValueEx(key, Ascii(prefix + "-" + std::to_string(i)), REG_DWORD, &v, 4);
                r != ERROR_SUCCESS) {
                std::printf("fail %ld\n", r);
                return 1;
            }
        }
        std::printf("ok\n");
    } else if (command == "limited") {
        const std::size_t size = std::strtoul(argv[2], nullptr, 10);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = std::strtoul(argv[3], nullptr, 10);
        signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG instead of killing us
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        std::vector<std::uint8_t> data(size, 0x5A);
        std::printf("%ld\n", RegSetValueEx(key, u"big", REG_BINARY, data.data(), static_cast<std::uint32_t>(size)));
    } else if (command == "churn") {
        const std::size_t size = std::strtoul(argv[2], nullptr, 10);
        const int count = std::atoi(argv[3]);
        std::vector<std::uint8_t> data(size);
        std::printf("started\n");
        std::fflush(stdout);
        for (int i = 0; i < count; ++i) {
            std::memset(data.data(), i & 0xFF, size);
            RegSetValueEx(key, u"big", REG_BINARY, data.data(), static_cast<std::uint32_t>(size));
        }
    } else {
        return 2;
    }
    RegCloseKey(key);
    return 0;
}
