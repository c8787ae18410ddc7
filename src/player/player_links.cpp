#include "player/player_links.h"

#include "app/app_state.h"
#include "platform/shell.h"

namespace {

// Starts the player program found at start-up, unless it or a folder above it has since become changeable
// by other users: what such a user put there is never run.
void StartPlayerProgram(platform::HWND owner, const std::u16string& parameters) {
    const std::string& path = g_app.playerExePath;
    if (path.empty()) return;
    platform::StartGuardedProgram(owner, path, parameters);
}

} // namespace

void OpenPlayerLink(platform::HWND owner, const std::u16string& link) {
    if (!g_app.playerFunctions) return;
    if (g_app.playerFunctions->IsPlayerLink(link.c_str())) {
        // The link is the player program's one argument, exactly as it came.
        StartPlayerProgram(owner, link);
    } else {
        g_app.playerFunctions->OpenLink(link.c_str());
    }
}

void RunPlayer() {
    const platform::HWND owner = FindLiveWindow(g_app.playerTable);
    StartPlayerProgram(owner, u"");
}
