#include "player/player_links.h"

#include "app/app_state.h"
#include "platform/shell.h"
#include "platform/text.h"

void OpenPlayerLink(platform::HWND owner, const std::u16string& link) {
    if (!g_app.playerFunctions) return;
    if (g_app.playerFunctions->IsPlayerLink(link.c_str())) {
        // The link is the player program's one argument, exactly as it came.
        platform::ShellExecute(owner, u"open", platform::Utf8ToUtf16(g_app.playerExePath), link);
    } else {
        g_app.playerFunctions->OpenLink(link.c_str());
    }
}

void RunPlayer() {
    const platform::HWND owner = FindLiveWindow(g_app.playerTable);
    platform::ShellExecute(owner, u"open", platform::Utf8ToUtf16(g_app.playerExePath), u"");
}
