#include "player/player_links.h"

#include "platform/shell.h"

namespace {

// Starts the player program found at start-up, unless it or a folder above it has since become changeable
// by other users: what such a user put there is never run.
void StartPlayerProgram(const std::string& path, platform::HWND owner, const std::u16string& parameters) {
    if (path.empty()) return;
    platform::StartGuardedProgram(owner, path, parameters);
}

} // namespace

void OpenPlayerLink(const PlayerProgram& player, platform::HWND owner, const std::u16string& link) {
    if (!player.functions) return;
    if (player.functions->IsPlayerLink(link.c_str())) {
        // The link is the player program's one argument, exactly as it came.
        StartPlayerProgram(player.path, owner, link);
    } else {
        player.functions->OpenLink(link.c_str());
    }
}

void RunPlayer(const PlayerProgram& player, platform::HWND owner) { StartPlayerProgram(player.path, owner, u""); }
