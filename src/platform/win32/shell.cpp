// The Windows shell: ShellExecuteW, the notification area through Shell_NotifyIconW with the full
// NOTIFYICONDATAW, menus from the program's resources, the foreground window and the cursor.
//
// The records the program passed to the notification area are also kept here, so that GetNotifyIcon
// answers what the icon shows. With a ShellObserver installed (tests), TrackPopupMenu hands the observer a
// snapshot of the real menu and takes its choice instead of tracking the mouse; without one the menu is
// shown by USER32.
#include "platform/shell.h"

#include "platform/files.h"
#include "platform/text.h"
#include "platform/win32/win32_util.h"

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include "platform/win32/unmacro.h"

// Passes requests for programs, icons, menus and the cursor to Windows and keeps a small
// process-wide state beside them. That state holds the notification icons and the resource id
// behind each loaded icon handle, both under one mutex, and an atomic observer pointer. A
// notification call goes to Windows first, then updates the stored icons, and tells the observer
// last. Menus have no stored copy: a snapshot is read from the real menu when it is needed, and an
// observer's choice is checked against that snapshot before it takes effect.
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the full notify-icon record");
// The portable constants carry the Windows values.
static_assert(NIF_MESSAGE == 0x1 && NIF_ICON == 0x2 && NIF_TIP == 0x4, "notify-icon flags");
static_assert(NIM_ADD == 0 && NIM_MODIFY == 1 && NIM_DELETE == 2, "notify-icon messages");
static_assert(MF_CHECKED == 0x8 && MF_BYPOSITION == 0x400 && MF_SEPARATOR == 0x800 && MF_POPUP == 0x10 &&
                  MF_GRAYED == 0x1 && MF_DISABLED == 0x2 && TPM_RETURNCMD == 0x100,
              "menu flags");

namespace {
HWND Native(platform::HWND hwnd) { return reinterpret_cast<HWND>(hwnd); }
HMENU NativeMenu(platform::HMENU menu) { return reinterpret_cast<HMENU>(menu); }
} // namespace

namespace platform {

namespace {

// The lock covers icons and loadedIcons. The observer is atomic so that it can be read and
// exchanged without taking the lock.
struct Shell {
    std::mutex lock;
    std::vector<NOTIFYICONDATA> icons;   // what the program put into the notification area
    std::map<HICON, int> loadedIcons;    // icon handle -> resource id
    std::atomic<ShellObserver*> observer{nullptr};
};

Shell& TheShell() {
    // Allocated once and never deleted, so a call made late in the program's exit, such as from a
    // static destructor, still finds a live mutex and lists.
    static Shell* s = new Shell;
    return *s;
}

ShellObserver* Observer() { return TheShell().observer.load(); }

// "C:" is a drive, not a scheme.
bool HasUrlScheme(const std::u16string& text) { return UrlScheme(text).size() > 1; }

// Merges only the fields that the flags mark as present, so a later change of the tip leaves the
// icon and the callback message alone. The stored flags accumulate: a record with 0x3 (message and
// icon) modified with 0x4 (tip) ends as 0x7.
void ApplyIconFields(NOTIFYICONDATA& stored, const NOTIFYICONDATA& data) {
    if (data.uFlags & NIF_MESSAGE) stored.uCallbackMessage = data.uCallbackMessage;
    if (data.uFlags & NIF_ICON) stored.hIcon = data.hIcon;
    if (data.uFlags & NIF_TIP) {
        std::memcpy(stored.szTip, data.szTip, sizeof stored.szTip);
        stored.szTip[kNotifyTipUnits - 1] = u'\0';
    }
    stored.uFlags |= data.uFlags;
}

// Copies a menu and its submenus recursively. Depth starts at 0 and levels 0 to 7 are read; a
// submenu below that still appears as a popup item, but with an empty list. A failed count is -1,
// which skips the loop and gives an empty result.
std::vector<MenuItemSnapshot> SnapshotItems(::HMENU menu, int depth) {
    std::vector<MenuItemSnapshot> items;
    const int count = ::GetMenuItemCount(menu);
    for (int i = 0; i < count && depth < 8; ++i) {
        wchar_t text[512] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING | MIIM_SUBMENU | MIIM_DATA;
        info.dwTypeData = text;
        // The array has 512 zeroed units and only 511 are offered, so the last one stays zero and
        // the text ends within the array however long the item's string is.
        info.cch = 511;
        if (!::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) continue;
        MenuItemSnapshot item;
        item.id = info.wID;
        item.data = static_cast<std::uintptr_t>(info.dwItemData);
        item.flags = 0;
        if (info.fType & MFT_SEPARATOR) item.flags |= MF_SEPARATOR;
        if (info.fState & MFS_CHECKED) item.flags |= MF_CHECKED;
        // MFS_GRAYED covers both low bits (0x3), so an item that is only disabled (0x2) is
        // recorded as MF_GRAYED too.
        if (info.fState & MFS_GRAYED) item.flags |= MF_GRAYED;
        if (info.hSubMenu) {
            item.flags |= MF_POPUP;
            item.items = SnapshotItems(info.hSubMenu, depth + 1);
        }
        item.text = win32::U16(text);
        items.push_back(std::move(item));
    }
    return items;
}

// Searches the snapshot depth first. A popup entry counts only through its children, never by its
// own id, and separators and disabled items do not match.
bool OffersCommand(const std::vector<MenuItemSnapshot>& items, UINT id) {
    for (const MenuItemSnapshot& item : items) {
        if (item.flags & MF_POPUP) {
            if (OffersCommand(item.items, id)) return true;
        } else if (!item.separator() && item.enabled() && item.id == id) {
            return true;
        }
    }
    return false;
}

} // namespace

// ---- Starting programs ---------------------------------------------------------------------------------

bool ShellExecute(HWND owner, const std::u16string& verb, const std::u16string& file,
                  const std::u16string& parameters) {
    bool started = false;
    // Windows reads these strings up to the first NUL, so an embedded one would silently cut the
    // text and start something other than what was asked for. Such a request is not started, but
    // the observer still hears of it with started false.
    const bool holdsNul = verb.find(u'\0') != std::u16string::npos || file.find(u'\0') != std::u16string::npos ||
                          parameters.find(u'\0') != std::u16string::npos;
    if (!holdsNul && !file.empty() && (verb.empty() || verb == u"open")) {
        // A path such as C:/docs/a.txt becomes C:\docs\a.txt, while text with a scheme longer than
        // one letter keeps its slashes. Working on a copy leaves file as the caller gave it for
        // the observer.
        std::u16string target = file;
        if (!HasUrlScheme(target))
            for (char16_t& c : target)
                if (c == u'/') c = u'\\';
        const HINSTANCE result = ::ShellExecuteW(Native(owner), L"open", win32::W(target), win32::W(parameters), L"",
                                                 SW_SHOW);
        // The returned HINSTANCE is not a real handle: a value above 32 means success, and 32 or
        // less is an error code.
        started = reinterpret_cast<INT_PTR>(result) > 32;
    }
    if (ShellObserver* o = Observer()) o->OnShellExecute(owner, verb, file, parameters, started);
    return started;
}

bool StartGuardedProgram(HWND owner, const std::string& path, const std::u16string& parameters) {
    // The check comes before ShellExecute, so a refused program is neither started nor reported to
    // the observer. Any other answer of the guard lets the start go on.
    if (GetFileGuardWithFolder(path) == FileGuard::OpenToOthers) return false;
    return ShellExecute(owner, u"open", Utf8ToUtf16(path), parameters);
}

// ---- Icons ---------------------------------------------------------------------------------------------

HICON LoadIcon(int resourceId) {
    if (!FindIconResource(resourceId)) return 0;
    // Shared icons of the program's resources: never freed.
    const auto icon = reinterpret_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resourceId),
                                                           IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    if (!icon) return 0;
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    // A shared icon loaded again by the same id comes back as the same handle, so a repeated load
    // rewrites its entry instead of adding one.
    s.loadedIcons[icon] = resourceId;
    return icon;
}

// Goes back from a handle to its resource through the map that LoadIcon fills; a handle that did
// not come from LoadIcon gives null.
const IconResource* GetIconResource(HICON icon) {
    if (!icon) return nullptr;
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.loadedIcons.find(icon);
    return it == s.loadedIcons.end() ? nullptr : FindIconResource(it->second);
}

// ---- The notification area -----------------------------------------------------------------------------

bool Shell_NotifyIcon(UINT message, const NOTIFYICONDATA& data) {
    NOTIFYICONDATAW record;
    // The whole record is zeroed first, so the fields that are not copied below, such as the
    // balloon text and the state bits, reach the shell as zero.
    std::memset(&record, 0, sizeof record);
    record.cbSize = sizeof record;
    record.hWnd = Native(data.hWnd);
    record.uID = data.uID;
    record.uFlags = data.uFlags;
    record.uCallbackMessage = data.uCallbackMessage;
    record.hIcon = reinterpret_cast<::HICON>(data.hIcon);
    static_assert(sizeof record.szTip == sizeof data.szTip, "tooltip room");
    std::memcpy(record.szTip, data.szTip, sizeof record.szTip);
    record.szTip[kNotifyTipUnits - 1] = L'\0';
    const bool accepted = ::Shell_NotifyIconW(message, &record) != FALSE;

    {
        Shell& s = TheShell();
        std::lock_guard<std::mutex> guard(s.lock);
        // An icon is identified by its window and id together. The stored list follows the
        // program's request whatever the shell answered; accepted goes only to the observer and
        // the caller.
        auto it = std::find_if(s.icons.begin(), s.icons.end(),
                               [&](const NOTIFYICONDATA& r) { return r.hWnd == data.hWnd && r.uID == data.uID; });
        switch (message) {
        case NIM_ADD:
            // A second add for the same window and id changes nothing in the list, and an icon of
            // a window that no longer exists is not stored.
            if (it == s.icons.end() && IsWindow(data.hWnd)) {
                NOTIFYICONDATA stored;
                stored.hWnd = data.hWnd;
                stored.uID = data.uID;
                ApplyIconFields(stored, data);
                s.icons.push_back(stored);
            }
            break;
        case NIM_MODIFY:
            if (it != s.icons.end()) ApplyIconFields(*it, data);
            break;
        case NIM_DELETE:
            if (it != s.icons.end()) s.icons.erase(it);
            break;
        default:
            break;
        }
    }
    // The lock has been released by now. The mutex is not recursive, so an observer that calls
    // GetNotifyIcon from here would deadlock if this moved inside the block above.
    if (ShellObserver* o = Observer()) o->OnNotifyIcon(message, data, accepted);
    return accepted;
}

std::optional<NOTIFYICONDATA> GetNotifyIcon(HWND hwnd, UINT id) {
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const NOTIFYICONDATA& r : s.icons)
        if (r.hWnd == hwnd && r.uID == id) return r;
    return std::nullopt;
}

std::vector<NOTIFYICONDATA> GetNotifyIcons() {
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    // Returns a copy, so the caller can walk the list without the lock while other calls change
    // the original.
    return s.icons;
}

// Stops at the first zero or at the array's end, so a tip that fills the array without a
// terminator is still read within bounds.
std::u16string NotifyIconTip(const NOTIFYICONDATA& data) {
    std::size_t n = 0;
    while (n < kNotifyTipUnits && data.szTip[n] != u'\0') ++n;
    return std::u16string(data.szTip, n);
}

void AnnounceTaskbarCreated() {
    // What the shell does when it starts again: its icons are gone and "TaskbarCreated" goes out.
    std::vector<HWND> owners;
    {
        Shell& s = TheShell();
        std::lock_guard<std::mutex> guard(s.lock);
        // Each window is collected once: an owner of two icons gets one message, not two.
        for (const NOTIFYICONDATA& r : s.icons)
            if (std::find(owners.begin(), owners.end(), r.hWnd) == owners.end()) owners.push_back(r.hWnd);
        // Cleared before the messages go out: an owner that answers by adding its icon again would
        // find NIM_ADD ignored while the old record was still listed.
        s.icons.clear();
    }
    const UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
    for (HWND owner : owners) ::PostMessageW(Native(owner), taskbarCreated, 0, 0);
}

// ---- Menus ---------------------------------------------------------------------------------------------

HMENU LoadMenu(int resourceId) {
    return reinterpret_cast<HMENU>(::LoadMenuW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resourceId)));
}

HMENU GetSubMenu(HMENU menu, int position) {
    if (!menu) return 0;
    // The submenu still belongs to its parent and is destroyed with it, so it needs no DestroyMenu
    // of its own.
    return reinterpret_cast<HMENU>(::GetSubMenu(NativeMenu(menu), position));
}

bool DestroyMenu(HMENU menu) { return menu && ::DestroyMenu(NativeMenu(menu)) != FALSE; }

bool IsMenu(HMENU menu) { return menu && ::IsMenu(NativeMenu(menu)) != FALSE; }

int GetMenuItemCount(HMENU menu) { return menu ? ::GetMenuItemCount(NativeMenu(menu)) : -1; }

// Replaces the item as a whole, so a check mark or grayed state is lost unless flags carries it
// again. With MF_BYPOSITION in flags, item is a zero-based position, otherwise a command id.
bool ModifyMenu(HMENU menu, UINT item, UINT flags, UINT newId, const std::u16string& text) {
    if (!menu) return false;
    const wchar_t* content = (flags & MF_SEPARATOR) ? nullptr : win32::W(text);
    return ::ModifyMenuW(NativeMenu(menu), item, flags, newId, content) != FALSE;
}

int CheckMenuItem(HMENU menu, UINT item, UINT flags) {
    if (!menu) return -1;
    const DWORD previous = ::CheckMenuItem(NativeMenu(menu), item, flags);
    // The previous state comes back as MF_ flags, and -1 means that there is no such item.
    return previous == static_cast<DWORD>(-1) ? -1 : static_cast<int>(previous);
}

bool InsertMenu(HMENU menu, UINT item, UINT flags, UINT newId, const std::u16string& text) {
    if (!menu) return false;
    const wchar_t* content = (flags & MF_SEPARATOR) ? nullptr : win32::W(text);
    return ::InsertMenuW(NativeMenu(menu), item, flags, newId, content) != FALSE;
}

bool SetMenuItemData(HMENU menu, UINT item, UINT flags, std::uintptr_t data) {
    if (!menu) return false;
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    // Only the data member is marked, so the item's text, id and state stay as they are. The value
    // comes back as data in a menu snapshot.
    info.fMask = MIIM_DATA;
    info.dwItemData = static_cast<ULONG_PTR>(data);
    return ::SetMenuItemInfoW(NativeMenu(menu), item, (flags & MF_BYPOSITION) ? TRUE : FALSE, &info) != FALSE;
}

bool SetNotifyIconMenu(HWND hwnd, UINT id, HMENU menu) {
    if (!IsMenu(menu) || !IsWindow(hwnd)) return false;
    // The shell asks for the menu at the click; only an observer hears of it here.
    if (ShellObserver* o = Observer()) {
        MenuSnapshot snapshot;
        snapshot.menu = menu;
        snapshot.owner = hwnd;
        snapshot.items = SnapshotItems(NativeMenu(menu), 0);
        o->OnNotifyIconMenu(hwnd, id, snapshot);
    }
    // True means that the menu and the window exist, not that a menu has been shown.
    return true;
}

int TrackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner) {
    if (!IsMenu(menu) || !IsWindow(owner)) return 0;
    ShellObserver* o = Observer();
    // The meaning of the result depends on flags: with TPM_RETURNCMD it is the chosen command id
    // or 0, without it nonzero for success. The observer's path below keeps to the same rule.
    if (!o) return ::TrackPopupMenu(NativeMenu(menu), flags, x, y, 0, Native(owner), nullptr);

    MenuSnapshot snapshot;
    snapshot.menu = menu;
    snapshot.owner = owner;
    snapshot.flags = flags;
    snapshot.x = x;
    snapshot.y = y;
    snapshot.items = SnapshotItems(NativeMenu(menu), 0);
    const std::optional<UINT> choice = o->OnTrackPopupMenu(snapshot);
    // An id that the menu does not offer counts as a menu closed without a choice. If 105 is
    // grayed and the observer picks it, the caller gets 0 with TPM_RETURNCMD; without that flag it
    // gets 1 and no WM_COMMAND is posted.
    const bool chosen = choice && OffersCommand(snapshot.items, *choice);
    if (flags & TPM_RETURNCMD) return chosen ? static_cast<int>(*choice) : 0;
    if (chosen) ::PostMessageW(Native(owner), WM_COMMAND, *choice, 0);
    return 1;
}

// ---- Foreground and cursor -----------------------------------------------------------------------------

bool SetForegroundWindow(HWND hwnd) {
    if (!IsWindow(hwnd)) return false;
    ::SetForegroundWindow(Native(hwnd));
    // Windows may decline to change the foreground window and its answer is not used, so the
    // observer and the caller learn only that the request was made for an existing window.
    if (ShellObserver* o = Observer()) o->OnSetForegroundWindow(hwnd);
    return true;
}

HWND GetForegroundWindow() { return reinterpret_cast<HWND>(::GetForegroundWindow()); }

bool GetCursorPos(POINT* point) {
    if (!point) return false;
    ::POINT p{};
    if (!::GetCursorPos(&p)) return false;
    point->x = p.x;
    point->y = p.y;
    return true;
}

void SetCursorPos(int x, int y) { ::SetCursorPos(x, y); }

// ---- The observer --------------------------------------------------------------------------------------

ShellObserver* SetShellObserver(ShellObserver* observer) { return TheShell().observer.exchange(observer); }

} // namespace platform
