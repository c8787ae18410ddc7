// The tray menu's vocabulary in one table: each item of menu resource 129 in its order, with its command
// id, its resource text, the work of its command and the state it takes at a display. The menu is loaded
// from the resource at each display and given the table's state; the window procedure runs a command by
// the table; tests check the resources (res/menu_129.cpp, res/QuorNotify64.rc.in) against it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

inline constexpr int IDR_TRAY_MENU = 129;

// Menu commands.
inline constexpr int IDM_EXIT = 32772;
inline constexpr int IDM_LOGIN = 32774;
inline constexpr int IDM_RUN_PLAYER = 32776;
inline constexpr int IDM_NOTIFY_SOUND = 32778;
// The recent notifications, inserted above the resource's items at a display.
inline constexpr int IDM_RECENT_FIRST = 20000;
inline constexpr int IDM_RECENT_LAST = 20100;

struct TrayMenuItem {
    int id;                // 0: a separator
    const char16_t* label; // the resource's text (empty for a separator)
    // The command's work, on the main thread (WM_COMMAND); null for a separator.
    void (*run)();
    // At a display: the text that replaces the resource's (nullopt: it stays); null: always the resource's.
    std::optional<std::u16string> (*displayLabel)();
    // At a display: whether the item is checked; null: never.
    bool (*checked)();
};

// The items of the menu's one pop-up, in order.
struct TrayMenuTable {
    const TrayMenuItem* items;
    std::size_t count;
    const TrayMenuItem* begin() const { return items; }
    const TrayMenuItem* end() const { return items + count; }
};
TrayMenuTable TrayMenu();

// Runs the command of the table's item with this id; false when no item has it.
bool RunTrayCommand(int id);
