// The notification-area icon, its tooltip and its context menu.
#pragma once

#include <memory>
#include <string>

#include "platform/window_system.h"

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
// The mouse message of WM_TRAY_NOTIFY (low word of lParam).
void HandleTrayNotify(platform::LPARAM lParam);
