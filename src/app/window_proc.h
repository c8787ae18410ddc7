// The main window's procedure: timers, tray callbacks, menu commands and the player's private messages.
#pragma once

#include <functional>

#include "platform/window_system.h"

inline constexpr char16_t kLoginPromptText[] = u"로그인이 필요 합니다.\n로그인 하실려면 클릭 하세요.";
inline constexpr int kLoginPromptShowTimeMs = 30000;

platform::LRESULT MainWindowProc(platform::HWND hwnd, platform::UINT message, platform::WPARAM wParam,
                                 platform::LPARAM lParam);

// The delay of the one connection check after a resume or the network's return: random in 1..10 s by
// default, so that machines that wake together do not reach the broker together. Tests give their own;
// an empty function restores the default.
void SetEventCheckDelaySource(std::function<platform::UINT()> source);

// Removes the tray icon there is and adds it anew (at start-up, and when the tray host came back), then
// rewrites the tooltip.
void RecreateTrayIcon();
// Tells the shell the tray menu that a right click would show now; nothing without an icon.
void UpdateTrayMenu();
