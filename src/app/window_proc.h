// The main window's procedure: timers, tray callbacks, menu commands and the player's private messages.
#pragma once

#include "platform/window_system.h"

inline constexpr char16_t kLoginPromptText[] = u"로그인이 필요 합니다.\n로그인 하실려면 클릭 하세요.";
inline constexpr int kLoginPromptShowTimeMs = 30000;

platform::LRESULT MainWindowProc(platform::HWND hwnd, platform::UINT message, platform::WPARAM wParam,
                                 platform::LPARAM lParam);
