// How long reading the settings file takes as it grows: the file parsed on its own, and one value read
// through the store (open, shared lock, read, checksum, parse). Prints one line per size:
//   values <n> bytes <b> parse_ms <median> query_ms <median>
//   registry_read_bench [runs, default 3] [sizes..., default 1000 10000 30000 100000]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/registry_file.h"
#include "platform/registry.h"
#include "support/registry_files.h"
#include "support/test_support.h"

namespace {

// Shows how parsing and querying scale by repeating both for each size. The file text is built in
// memory and parsed there first, then written under the isolated home, where the key is opened and
// its last value queried. The write has to come before the open, and the key is closed before the
// next size replaces the file.
constexpr char16_t kKey[] = u"Software\\HANVEL";

template <class F>
double MedianMs(int runs, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // For an even count this is the upper middle: 4 runs give the third smallest. It needs at
    // least one run.
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000, 30000, 100000};

    qntest::IsolatedHome home;
    const std::string dir = home.configHome() + "/QuorNotify64";
    std::filesystem::create_directories(dir);
    for (int n : sizes) {
        const std::string file = qntest::RegistryFileOfDwords(kKey, n);
        std::size_t count = 0;
        const double parseMs = MedianMs(runs, [&] {
            // The count must match too, so a partial parse is not timed as a quick one.
            if (!platform::ParseRegistryFileText(file, nullptr, &count) || count != static_cast<std::size_t>(n)) {
                std::fprintf(stderr, "the file did not read whole\n");
                std::exit(1);
            }
        });
        if (!qntest::WriteFile(dir + "/registry", file)) return 1;
        platform::HKEY key = nullptr;
        if (platform::RegCreateKeyEx(kKey, &key) != platform::ERROR_SUCCESS) return 1;
        const double queryMs = MedianMs(runs, [&] {
            // Set afresh each run, so a value left from the run before cannot satisfy the check.
            std::uint32_t v = 0, size = 4;
            // Each value equals its index: with 1000 values, the last is number 999 and must read
            // 999.
            if (platform::RegQueryValueEx(key, qntest::RegistryDwordName(n - 1), nullptr, &v, &size) !=
                    platform::ERROR_SUCCESS ||
                v != static_cast<std::uint32_t>(n - 1)) {
                std::fprintf(stderr, "the last value did not read\n");
                std::exit(1);
            }
        });
        platform::RegCloseKey(key);
        std::printf("values %d bytes %zu parse_ms %.1f query_ms %.1f\n", n, file.size(), parseMs, queryMs);
        // Shows each size's line at once even when output is piped, as large sizes may take long.
        std::fflush(stdout);
    }
    return 0;
}
