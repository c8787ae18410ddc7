#include "player_interface.h"

extern "C" __attribute__((visibility("default"))) long GetPlayerFunctions(std::uint32_t, IPlayerFunctions** functions) {
    if (functions) *functions = nullptr;
    return -1;
}
