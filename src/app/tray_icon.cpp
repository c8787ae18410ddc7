#include "app/tray_icon.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/notification_history.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kTipTextUnits = platform::kNotifyTipUnits - 1;
constexpr platform::UINT kMouseLeftDown = 0x0201;
constexpr platform::UINT kMouseLeftDoubleClick = 0x0203;
constexpr platform::UINT kMouseRightUp = 0x0205;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Copies at most 127 code units into the zero-filled field, so the tip is always terminated. A cut that
// would split a surrogate pair drops its first half as well.
void FillTip(platform::NOTIFYICONDATA& data, const std::u16string& text) {
    std::fill(std::begin(data.szTip), std::end(data.szTip), u'\0');
    std::size_t n = std::min(text.size(), kTipTextUnits);
    if (n < text.size() && n > 0 && IsHighSurrogate(text[n - 1])) --n;
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), std::begin(data.szTip));
}

} // namespace

std::u16string RecentLabel(const RecentNotification& entry) {
    return platform::ShortenForDisplay(entry.title + u" - " + entry.text, kRecentLabelCharacters);
}

namespace {

// The context menu as it is to be shown now: loaded anew every time, so that nothing of one display carries
// over to the next. Returns the loaded menu (to destroy) and its pop-up; {0, 0} when it does not load.
std::pair<platform::HMENU, platform::HMENU> BuildContextMenu(TrayMenuTable table, const NotificationHistory& history) {
    using namespace platform;
    const HMENU menu = LoadMenu(IDR_TRAY_MENU);
    if (!menu) return {0, 0};
    const HMENU popup = GetSubMenu(menu, 0);
    if (!popup) {
        DestroyMenu(menu);
        return {0, 0};
    }

    // The table's state for this display, item by item in the menu's order.
    for (const TrayMenuItem& item : table) {
        if (item.displayLabel)
            if (const std::optional<std::u16string> text = item.displayLabel())
                ModifyMenu(popup, static_cast<UINT>(item.id), MF_BYCOMMAND | MF_STRING, static_cast<UINT>(item.id), *text);
        // Set either way, so that the item is a check item whether it is on or off.
        if (item.checked)
            CheckMenuItem(popup, static_cast<UINT>(item.id), MF_BYCOMMAND | (item.checked() ? MF_CHECKED : MF_UNCHECKED));
    }

    // Oldest first above the resource's items; only as many as the command range can name. The command
    // is the position; the item's data names the notification itself, which a desktop tray keeps apart.
    const std::vector<RecentNotification> recent = history.Recent();
    const std::size_t count =
        std::min<std::size_t>(recent.size(), static_cast<std::size_t>(IDM_RECENT_LAST - IDM_RECENT_FIRST + 1));
    for (std::size_t p = 0; p < count; ++p) {
        const UINT position = static_cast<UINT>(p);
        InsertMenu(popup, position, MF_BYPOSITION | MF_STRING, IDM_RECENT_FIRST + position, RecentLabel(recent[p]));
        SetMenuItemData(popup, position, MF_BYPOSITION, static_cast<std::uintptr_t>(recent[p].serial));
    }
    if (count > 0) InsertMenu(popup, static_cast<UINT>(count), MF_BYPOSITION | MF_SEPARATOR, 0, u"");
    return {menu, popup};
}

} // namespace

struct CTrayIcon::Record {
    platform::NOTIFYICONDATA data;
};

CTrayIcon::CTrayIcon(const TrayIconSettings& settings, TrayMenuTable menu, const NotificationHistory& history)
    : record_(std::make_unique<Record>()), menu_(menu), history_(history) {
    platform::NOTIFYICONDATA& d = record_->data;
    d.cbSize = sizeof(platform::NOTIFYICONDATA);
    d.hWnd = settings.window;
    d.uID = 0;
    d.uFlags = platform::NIF_MESSAGE | platform::NIF_ICON | platform::NIF_TIP;
    d.uCallbackMessage = settings.callbackMessage;
    d.hIcon = platform::LoadIcon(settings.iconId);
    FillTip(d, settings.title);
    platform::Shell_NotifyIcon(platform::NIM_ADD, d);
}

CTrayIcon::~CTrayIcon() {
    record_->data.uFlags = 0;
    platform::Shell_NotifyIcon(platform::NIM_DELETE, record_->data);
}

void CTrayIcon::SetTip(const std::u16string& text) {
    platform::NOTIFYICONDATA& d = record_->data;
    d.uFlags = platform::NIF_TIP;
    FillTip(d, text);
    platform::Shell_NotifyIcon(platform::NIM_MODIFY, d);
}

void CTrayIcon::ShowContextMenu() const {
    using namespace platform;
    const HWND window = record_->data.hWnd;
    SetForegroundWindow(window);
    POINT cursor;
    GetCursorPos(&cursor);
    const auto [menu, popup] = BuildContextMenu(menu_, history_);
    if (!menu) return;
    // The choice comes back later as WM_COMMAND.
    TrackPopupMenu(popup, 0, cursor.x, cursor.y, window);
    DestroyMenu(menu);
}

void CTrayIcon::UpdateMenu() const {
    // Nothing once the window is gone (the exit command destroys it before the message returns).
    const platform::HWND window = record_->data.hWnd;
    if (!platform::IsWindow(window)) return;
    const auto [menu, popup] = BuildContextMenu(menu_, history_);
    if (!menu) return;
    platform::SetNotifyIconMenu(window, 0, popup);
    platform::DestroyMenu(menu);
}

void CTrayIcon::HandleNotify(platform::LPARAM lParam) const {
    const platform::HWND window = record_->data.hWnd;
    const platform::UINT mouse = static_cast<platform::UINT>(lParam) & 0xFFFF;
    switch (mouse) {
    case kMouseLeftDown:
        platform::SetForegroundWindow(window);
        break;
    case kMouseLeftDoubleClick:
        platform::SetForegroundWindow(window);
        platform::PostMessage(window, platform::WM_COMMAND, IDM_RUN_PLAYER, 0);
        break;
    case kMouseRightUp:
        ShowContextMenu();
        break;
    default:
        break;
    }
}
