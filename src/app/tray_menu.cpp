/*
 * Binds the tray commands to functions that act on the shared g_app state; the login label and
 * sound check are computed from live state when asked for.
 */
#include "app/tray_menu.h"

#include "app/app_state.h"
#include "app/shutdown.h"
#include "platform/window_system.h"

namespace {

void RunPlayerProgram() { RunPlayer(CurrentPlayerProgram(), FindLiveWindow(g_app.playerTable)); }

void LogInOrOut() {
    if (!g_app.playerClient) return;
    // Tested before the command is sent, which goes to the player in either state.
    if (PlayerLoggedIn()) LogoutPushClient();
    SendLoginCommandToPlayer();
}

// "로그아웃", with the account's name when it is known, while the player is logged in.
std::optional<std::u16string> LoginLabel() {
    if (!PlayerLoggedIn()) return std::nullopt;
    std::u16string text = u"로그아웃";
    const std::u16string name = AccountName();
    if (!name.empty()) text += u"(" + name + u")";
    return text;
}

void SwitchSound() { g_app.notifySound = g_app.notifySound == 0 ? 1 : 0; }
bool SoundOn() { return g_app.notifySound != 0; }

void Exit() {
    // Goes before the window, whose WM_DESTROY handler posts the quit message.
    DestroyPlayerClient();
    platform::DestroyWindow(g_app.window);
}

const TrayMenuItem kItems[] = {
    {IDM_RUN_PLAYER, u"쿼르플레이어 실행", RunPlayerProgram, nullptr, nullptr},
    {IDM_LOGIN, u"로그인", LogInOrOut, LoginLabel, nullptr},
    {0, u"", nullptr, nullptr, nullptr},
    {IDM_NOTIFY_SOUND, u"알림 시 소리 출력", SwitchSound, nullptr, SoundOn},
    {0, u"", nullptr, nullptr, nullptr},
    {IDM_EXIT, u"종료", Exit, nullptr, nullptr},
};

} // namespace

TrayMenuTable TrayMenu() { return {kItems, sizeof kItems / sizeof kItems[0]}; }

bool RunTrayCommand(int id) {
    for (const TrayMenuItem& item : TrayMenu()) {
        // Separators carry id 0 and a null run, so a command id of 0 must match nothing.
        if (item.id != 0 && item.id == id) {
            item.run();
            return true;
        }
    }
    // The window procedure then tries the id as a recent notification, 20000 to 20100.
    return false;
}
