// The program's tray menu as the tests write it down, by the menu's named command ids.
#pragma once

#include <string>
#include <vector>

#include "app/tray_menu.h"

namespace qntest {

// The tray menu as the tests write it down: "id:text", "---" for a separator, "[x]" in front of a checked
// item. kSix: the six items below the recent notifications, as the menu resource has them.
inline std::string MenuEntry(int id, const std::string& text) { return std::to_string(id) + ":" + text; }
inline const std::vector<std::string> kSix = {MenuEntry(IDM_RUN_PLAYER, u8"쿼르플레이어 실행"),
                                              MenuEntry(IDM_LOGIN, u8"로그인"), "---",
                                              MenuEntry(IDM_NOTIFY_SOUND, u8"알림 시 소리 출력"), "---",
                                              MenuEntry(IDM_EXIT, u8"종료")};

// The six with the login item's text as the program sets it and the sound item checked or not.
inline std::vector<std::string> SixWith(const std::string& login, bool sound) {
    std::vector<std::string> items = kSix;
    items[1] = MenuEntry(IDM_LOGIN, login);
    if (sound) items[3] = "[x]" + items[3];
    return items;
}

} // namespace qntest
