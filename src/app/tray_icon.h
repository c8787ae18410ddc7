// The notification-area icon, its tooltip and its context menu.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/window_system.h"

struct RecentNotification;

class CTrayIcon {
public:
    // Adds the icon (icon resource id) to the tray with the window title as its tooltip.
    explicit CTrayIcon(int iconId);
    CTrayIcon(const CTrayIcon&) = delete;
    CTrayIcon& operator=(const CTrayIcon&) = delete;
    virtual ~CTrayIcon(); // removes the icon

    // Replaces the tooltip (at most 127 UTF-16 code units are kept).
    void SetTip(const std::u16string& text);

private:
    struct Record;
    std::unique_ptr<Record> record_;
};

// Rewrites the tooltip from the connection state and the account name; nothing without an icon.
void UpdateTrayTooltip();
// Removes the icon there is and adds it anew (at start-up, and when the tray host came back), then rewrites
// the tooltip.
void RecreateTrayIcon();
// Tells the shell the menu that a right click would show now (see platform::SetNotifyIconMenu), after
// anything it shows may have changed; nothing without an icon.
void UpdateTrayMenu();
// A recent notification's menu text, "title - text", cut to kRecentLabelCharacters characters and "…"
// so that a long push keeps the menu narrow (its tooltip and notification show the whole text).
inline constexpr std::size_t kRecentLabelCharacters = 48;
std::u16string RecentLabel(const RecentNotification& entry);
// The mouse message of WM_TRAY_NOTIFY (low word of lParam).
void HandleTrayNotify(platform::LPARAM lParam);
