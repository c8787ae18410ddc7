// Prints what the system layer reports, one item a line, then "end".
//   system_probe adapters   "<length> <hex address>" per adapter
//   system_probe path       the program's own path
#include <cstdio>
#include <cstring>

#include "platform/system_info.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "adapters") == 0) {
        for (const auto& a : platform::GetAdaptersInfo()) {
            std::printf("%u ", a.length);
            for (std::uint32_t i = 0; i < a.length; ++i) std::printf("%02x", a.address[i]);
            std::printf("\n");
        }
    } else if (std::strcmp(argv[1], "path") == 0) {
        std::printf("%s\n", platform::GetModuleFileName().c_str());
    } else {
        return 2;
    }
    std::printf("end\n");
    return 0;
}
