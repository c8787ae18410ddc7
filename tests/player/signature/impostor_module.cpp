// A library that another process puts in the player module's place once the module has been checked.
// When it is loaded its constructor leaves a mark in the file named by QN_IMPOSTOR_MARK.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void LeaveMark() {
    const char* path = std::getenv("QN_IMPOSTOR_MARK");
    if (!path) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fputs("the impostor ran\n", f);
        std::fclose(f);
    }
}

extern "C" __attribute__((visibility("default"))) int QnImpostorModule() { return 1; }

extern "C" __attribute__((visibility("default"))) long GetPlayerFunctions(std::uint32_t, void** functions) {
    if (functions) *functions = nullptr;
    return 0;
}
