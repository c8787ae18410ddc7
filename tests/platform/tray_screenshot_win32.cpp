// Puts the tray icon up and opens the real context menu (menu 129 as the tray shows it for a logged-in
// user "abc" with sound on), for a screenshot of the test run. Prints "menu open" once the menu has been
// up for a moment, closes it a few seconds later and exits 0; exits 1 when the menu could not be shown. A
// menu that closes before that (as a popup menu does when another window takes the activation) is opened
// again, a few times at most, each time said on standard error.
#include <cstdio>
#include <string>

#include "app/tray_menu.h"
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
constexpr int kOpenings = 5;
bool announced = false;

platform::LRESULT Proc(platform::HWND hwnd, platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) {
    if (message == WM_TIMER && wParam == kAnnounce) {
        KillTimer(reinterpret_cast<HWND>(hwnd), kAnnounce);
        announced = true;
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
    if (!window) {
        std::fprintf(stderr, "no window: error %lu\n", GetLastError());
        return 1;
    }
    platform::NOTIFYICONDATA icon;
    icon.hWnd = window;
    icon.uFlags = platform::NIF_MESSAGE | platform::NIF_ICON | platform::NIF_TIP;
    icon.uCallbackMessage = WM_USER + 10;
    icon.hIcon = platform::LoadIcon(107);
    const std::u16string tip = u"오르빅TV va vir-64비트(abc)";
    tip.copy(icon.szTip, tip.size());
    platform::Shell_NotifyIcon(platform::NIM_ADD, icon);

    const platform::HMENU menu = platform::LoadMenu(IDR_TRAY_MENU);
    const platform::HMENU popup = platform::GetSubMenu(menu, 0);
    if (!popup) {
        std::fprintf(stderr, "no menu 129: error %lu\n", GetLastError());
        return 1;
    }
    platform::ModifyMenu(popup, IDM_LOGIN, MF_BYCOMMAND | MF_STRING, IDM_LOGIN, u"로그아웃(abc)");
    platform::CheckMenuItem(popup, IDM_NOTIFY_SOUND, MF_BYCOMMAND | MF_CHECKED);
    platform::InsertMenu(popup, 0, MF_BYPOSITION | MF_STRING, IDM_RECENT_FIRST, u"방송 시작 - 채널 1");
    platform::InsertMenu(popup, 1, MF_BYPOSITION | MF_SEPARATOR, 0, u"");

    int shown = 0;
    for (int opening = 1; opening <= kOpenings && !announced; ++opening) {
        SetTimer(reinterpret_cast<HWND>(window), kAnnounce, 1500, nullptr);
        platform::SetForegroundWindow(window);
        shown = platform::TrackPopupMenu(popup, 0, 400, 300, window);
        KillTimer(reinterpret_cast<HWND>(window), kAnnounce);
        if (!shown) {
            std::fprintf(stderr, "the menu was not shown: error %lu\n", GetLastError());
            break;
        }
        if (!announced) std::fprintf(stderr, "the menu closed before it was announced (opening %d)\n", opening);
    }
    if (!announced) shown = 0;
    platform::DestroyMenu(menu);
    platform::NOTIFYICONDATA remove;
    remove.hWnd = window;
    platform::Shell_NotifyIcon(platform::NIM_DELETE, remove);
    return shown ? 0 : 1;
}
