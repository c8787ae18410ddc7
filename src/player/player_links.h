// Opening a notification's link and starting the player program.
#pragma once

#include <string>

#include "platform/window_system.h"

// The player decides: its own links start the player program with the link, others it opens itself.
void OpenPlayerLink(platform::HWND owner, const std::u16string& link);
// Starts the player program without arguments, owned by a live player window when there is one.
void RunPlayer();
