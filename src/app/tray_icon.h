// The notification-area icon, its tooltip and its context menu. The icon is given all it shows: its window,
// icon, callback message and first tooltip, the menu's table (whose items give their display state) and the
// history whose recent notifications stand above the table's items.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app/tray_menu.h"
#include "platform/window_system.h"

struct RecentNotification;
class NotificationHistory;

struct TrayIconSettings {
    platform::HWND window = 0;           // gets the callback message and the menu's commands
    int iconId = 0;                      // icon resource
    platform::UINT callbackMessage = 0;  // the mouse on the icon
    std::u16string title;                // the tooltip until the first SetTip
};

class CTrayIcon {
public:
    // Adds the icon to the tray with the title as its tooltip. The table and the history are read at each
    // display of the menu, on the main thread; both outlive the icon.
    CTrayIcon(const TrayIconSettings& settings, TrayMenuTable menu, const NotificationHistory& history);
    CTrayIcon(const CTrayIcon&) = delete;
    CTrayIcon& operator=(const CTrayIcon&) = delete;
    virtual ~CTrayIcon(); // removes the icon

    // Replaces the tooltip (at most 127 UTF-16 code units are kept).
    void SetTip(const std::u16string& text);
    // Tells the shell the menu that a right click would show now (see platform::SetNotifyIconMenu), after
    // anything it shows may have changed; nothing once the window is gone.
    void UpdateMenu() const;
    // The mouse message of the callback (low word of lParam).
    void HandleNotify(platform::LPARAM lParam) const;

private:
    void ShowContextMenu() const;
    struct Record;
    std::unique_ptr<Record> record_;
    TrayMenuTable menu_;
    const NotificationHistory& history_;
};

// A recent notification's menu text, "title - text", cut to kRecentLabelCharacters characters and "…"
// so that a long push keeps the menu narrow (its tooltip and notification show the whole text).
inline constexpr std::size_t kRecentLabelCharacters = 48;
std::u16string RecentLabel(const RecentNotification& entry);
