// Opening a notification's link and starting the player program.
#pragma once

#include <string>

#include "platform/window_system.h"
#include "player/player_interface.h"

// The player module's interface (null without one) and the player program found at start-up (UTF-8; empty
// when there is none to start).
struct PlayerProgram {
    IPlayerFunctions* functions = nullptr;
    std::string path;
};

// The player decides: its own links start the player program with the link, others it opens itself.
// Nothing without the module.
void OpenPlayerLink(const PlayerProgram& player, platform::HWND owner, const std::u16string& link);
// Starts the player program without arguments, owned by `owner` (a live player window, or 0).
void RunPlayer(const PlayerProgram& player, platform::HWND owner);
