// Puts the tray icon up and opens the real context menu (menu 129 as the tray shows it for a logged-in
// user "abc" with sound on), for a screenshot of the test run. Prints "menu open" once the menu is up,
// closes it after a few seconds and exits 0; exits 1 when the menu could not be shown.
#include <cstdio>
#include <string>

#include "platform/shell.h"
#include "platform/window_system.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include "platform/win32/unmacro.h"

namespace {

constexpr UINT_PTR kAnnounce = 1;
constexpr UINT_PTR kClose = 2;

platform::LRESULT Proc(platform::HWND hwnd, platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) {
    if (message == WM_TIMER && wParam == kAnnounce) {
        KillTimer(reinterpret_cast<HWND>(hwnd), kAnnounce);
        std::printf("menu open\n");
        std::fflush(stdout);
        SetTimer(reinterpret_cast<HWND>(hwnd), kClose, 4000, nullptr);
        return 0;
    }
    if (message == WM_TIMER && wParam == kClose) {
        KillTimer(reinterpret_cast<HWND>(hwnd), kClose);
        EndMenu();
        return 0;
    }
    return platform::DefWindowProc(hwnd, message, wParam, lParam);
}

} // namespace

int main() {
    platform::RegisterClass(u"QuorNotify64", &Proc);
    const platform::HWND window = platform::CreateWindow(u"QuorNotify64", u"오르빅TV va vir-64비트");
    if (!window) return 1;
    platform::NOTIFYICONDATA icon;
    icon.hWnd = window;
    icon.uFlags = platform::NIF_MESSAGE | platform::NIF_ICON | platform::NIF_TIP;
    icon.uCallbackMessage = WM_USER + 10;
    icon.hIcon = platform::LoadIcon(107);
    const std::u16string tip = u"오르빅TV va vir-64비트(abc)";
    tip.copy(icon.szTip, tip.size());
    platform::Shell_NotifyIcon(platform::NIM_ADD, icon);

    const platform::HMENU menu = platform::LoadMenu(129);
    const platform::HMENU popup = platform::GetSubMenu(menu, 0);
    if (!popup) return 1;
    platform::ModifyMenu(popup, 32774, MF_BYCOMMAND | MF_STRING, 32774, u"로그아웃(abc)");
    platform::CheckMenuItem(popup, 32778, MF_BYCOMMAND | MF_CHECKED);
    platform::InsertMenu(popup, 0, MF_BYPOSITION | MF_STRING, 20000, u"방송 시작 - 채널 1");
    platform::InsertMenu(popup, 1, MF_BYPOSITION | MF_SEPARATOR, 0, u"");

    SetTimer(reinterpret_cast<HWND>(window), kAnnounce, 1500, nullptr);
    platform::SetForegroundWindow(window);
    const int shown = platform::TrackPopupMenu(popup, 0, 400, 300, window);
    platform::DestroyMenu(menu);
    platform::NOTIFYICONDATA remove;
    remove.hWnd = window;
    platform::Shell_NotifyIcon(platform::NIM_DELETE, remove);
    return shown ? 0 : 1;
}
