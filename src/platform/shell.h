// The desktop shell: starting programs and opening links, the notification-area icon, pop-up menus, the
// foreground window and the cursor, and the resources compiled into the program (icons, menus).
//
// The notification area and the menus are an in-process model. Whatever presents them to the user (the
// tests, or a desktop tray such as a StatusNotifierItem) plugs in behind one ShellObserver:
// - it is told of every Shell_NotifyIcon call and can read the current records (GetNotifyIcon,
//   GetNotifyIcons);
// - TrackPopupMenu hands it a snapshot of the menu being shown and it may choose one command, which is then
//   POSTED to the menu's owner as WM_COMMAND (wParam = command id, lParam = 0), as a real menu does after
//   it closes;
// - a presenter reports the user's mouse on the icon the way the shell does: SetCursorPos, then
//   PostMessage(record.hWnd, record.uCallbackMessage, record.uID, mouse message);
// - when the tray host (re)appears it calls AnnounceTaskbarCreated, so that programs add their icons again.
// Every call is thread-safe. Observer methods run on the thread that made the shell call, with no lock of
// the shell held, so they may call back into the shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_system.h"

namespace platform {

// ---- Starting programs ---------------------------------------------------------------------------------

// "open" (or an empty verb) `file` with `parameters` as its one argument (no argument when empty), never
// through a shell. `file` is a program path (it must contain a '/'; no PATH search) or, when it begins
// with a URL scheme ("scheme:..."), a link, which is handed to the desktop's opener (xdg-open, found on
// PATH) as its one argument; a link takes no parameters. The process is started detached (its own session,
// standard streams on /dev/null, no other descriptor inherited) and reaped without anyone waiting for it.
// Returns once the process is started; false when it could not be (unknown verb, bad file, texts holding
// NUL, the program missing or not executable). `owner` is the window that the user's action belongs to.
bool ShellExecute(HWND owner, const std::u16string& verb, const std::u16string& file,
                  const std::u16string& parameters);
// "open" of the program at `path` (UTF-8, holding a '/') with `parameters`, as ShellExecute does, but
// only when nobody but this user (or root) can have put it there or changed it, and the program started is
// the one judged. On Linux every folder from the program's up to the root is judged as OpenSSH's strict
// modes do (platform/posix/guarded_folder.h), each on a descriptor of its own, and the program is started
// through the descriptor it was judged on, so no rename or link put in meanwhile can change what runs. On
// Windows, where the file's ACL decides who may write, as GetFileGuardWithFolder judges it. Refused
// (false) without a ShellExecute call, so that no observer hears of it, when the judgement fails; a
// program (or folder) that is missing fails as ShellExecute fails for it.
bool StartGuardedProgram(HWND owner, const std::string& path, const std::u16string& parameters);
// The URL scheme that `text` begins with, as URIs have it: a letter, then letters, digits, '+', '-' or '.',
// up to the first ':' (which is not part of it). Empty when the text begins with none.
std::u16string_view UrlScheme(std::u16string_view text);

// ---- Resources compiled into the program (res/) --------------------------------------------------------

// One image of an icon: PNG file bytes and the same pixels as RGBA (8 bits each, not premultiplied,
// row by row from the top).
struct IconImage {
    int width = 0;
    int height = 0;
    const std::uint8_t* png = nullptr;
    std::size_t pngSize = 0;
    const std::uint8_t* rgba = nullptr; // width * height * 4 bytes
};

struct IconResource {
    int id = 0;
    const IconImage* images = nullptr; // smallest first
    std::size_t imageCount = 0;
};

// Menu item flags (the Win32 values).
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_UNCHECKED = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_SEPARATOR = 0x0800;

// One entry of a menu template: a string item (MF_STRING), a separator (MF_SEPARATOR) or a pop-up
// (MF_POPUP, with its own entries), plus MF_CHECKED / MF_GRAYED / MF_DISABLED.
struct MenuTemplateItem {
    UINT flags = MF_STRING;
    UINT id = 0;
    const char16_t* text = u"";
    const MenuTemplateItem* items = nullptr; // of a pop-up
    std::size_t itemCount = 0;
};

struct MenuResource {
    int id = 0;
    const MenuTemplateItem* items = nullptr;
    std::size_t itemCount = 0;
};

// The program's resources by id (defined in res/); null when there is no such resource.
const IconResource* FindIconResource(int id);
const MenuResource* FindMenuResource(int id);
// The program's version ("major.minor.patch", the build's project version).
const char* ProgramVersion();
// The program's icon by its name in the desktop's icon theme (where an installed program has it).
const char* ProgramIconName();
// The id of the program's desktop entry (its file name without ".desktop"), by which a desktop finds its
// name and icon.
const char* ProgramDesktopEntry();

// ---- Icons ---------------------------------------------------------------------------------------------

using HICON = std::uintptr_t;

// The icon resource of the program; 0 when there is none. Icons of resources are shared and need no freeing.
HICON LoadIcon(int resourceId);
// The resource of a loaded icon (its images, smallest first); null for 0 or an unknown handle.
const IconResource* GetIconResource(HICON icon);

// ---- The notification area -----------------------------------------------------------------------------

constexpr UINT NIF_MESSAGE = 0x1;
constexpr UINT NIF_ICON = 0x2;
constexpr UINT NIF_TIP = 0x4;

constexpr UINT NIM_ADD = 0;
constexpr UINT NIM_MODIFY = 1;
constexpr UINT NIM_DELETE = 2;

constexpr std::size_t kNotifyTipUnits = 128;

// The record of one icon, keyed by (hWnd, uID). In a call, uFlags names the fields that the call sets;
// in a stored record, the fields that have been set so far.
struct NOTIFYICONDATA {
    std::uint32_t cbSize = sizeof(NOTIFYICONDATA);
    HWND hWnd = 0;
    UINT uID = 0;
    UINT uFlags = 0;
    UINT uCallbackMessage = 0;
    HICON hIcon = 0;
    char16_t szTip[kNotifyTipUnits] = {}; // NUL-terminated tooltip
};

// NIM_ADD: a new icon for a live window (false when that window already has an icon with this id);
// NIM_MODIFY: changes the fields named by uFlags; NIM_DELETE: removes it. Fields that uFlags does not name
// are zero in a new record and unchanged in a modified one. The stored tooltip is always terminated.
bool Shell_NotifyIcon(UINT message, const NOTIFYICONDATA& data);
// The current record of an icon, and all current records in the order they were added.
std::optional<NOTIFYICONDATA> GetNotifyIcon(HWND hwnd, UINT id);
std::vector<NOTIFYICONDATA> GetNotifyIcons();
// The tooltip of a record up to its terminator.
std::u16string NotifyIconTip(const NOTIFYICONDATA& data);
// The tray host has been (re)created: the icons it held are gone, and every window that had one is posted
// the registered message "TaskbarCreated", so that it adds its icon again.
void AnnounceTaskbarCreated();

// ---- Menus ---------------------------------------------------------------------------------------------

using HMENU = std::uintptr_t;

constexpr UINT TPM_RETURNCMD = 0x0100;

// A new menu built from the program's menu resource; 0 when there is none. Free it with DestroyMenu.
HMENU LoadMenu(int resourceId);
// The pop-up at a position, owned by its menu (destroyed with it); 0 when that item is no pop-up.
HMENU GetSubMenu(HMENU menu, int position);
// Destroys a menu with its pop-ups.
bool DestroyMenu(HMENU menu);
bool IsMenu(HMENU menu);
int GetMenuItemCount(HMENU menu); // -1 for an unknown menu

// `item` is a command id (MF_BYCOMMAND, searched through the pop-ups too) or a position (MF_BYPOSITION).
// Replaces the item by a string item or separator with the id, text and states of `flags`.
bool ModifyMenu(HMENU menu, UINT item, UINT flags, UINT newId, const std::u16string& text);
// Sets or clears the check mark (MF_CHECKED / MF_UNCHECKED); the previous state, or -1 when no such item.
int CheckMenuItem(HMENU menu, UINT item, UINT flags);
// Inserts a string item or separator before the item at `item` (position or command); a position at or
// beyond the end appends.
bool InsertMenu(HMENU menu, UINT item, UINT flags, UINT newId, const std::u16string& text);
// The item's application data (SetMenuItemInfo's dwItemData): the program's own name for what the item
// stands for, which the menu never interprets; 0 for none.
bool SetMenuItemData(HMENU menu, UINT item, UINT flags, std::uintptr_t data);

// What a presenter sees of a menu. Texts are shown as they are (no mnemonic prefixes).
struct MenuItemSnapshot {
    UINT flags = MF_STRING; // MF_SEPARATOR, MF_POPUP, MF_CHECKED, MF_GRAYED, MF_DISABLED
    UINT id = 0;
    std::u16string text;
    std::vector<MenuItemSnapshot> items; // of a pop-up
    std::uintptr_t data = 0;             // SetMenuItemData's
    // The program has set its check state (CheckMenuItem), checked or not: a check item. (Windows' own
    // menus do not tell; there the snapshot says false.)
    bool checkItem = false;

    bool separator() const { return (flags & MF_SEPARATOR) != 0; }
    bool checked() const { return (flags & MF_CHECKED) != 0; }
    bool enabled() const { return (flags & (MF_GRAYED | MF_DISABLED)) == 0; }
};

struct MenuSnapshot {
    HMENU menu = 0;  // the menu being shown (valid only during the call)
    HWND owner = 0;  // where the chosen command goes
    UINT flags = 0;  // TrackPopupMenu's flags
    int x = 0;
    int y = 0;
    std::vector<MenuItemSnapshot> items;
};

// Shows the menu at (x, y) for the owner, a live window. The observer may choose a command: a choice that
// names an enabled string item of the menu (pop-ups included) is posted to the owner as WM_COMMAND, or,
// with TPM_RETURNCMD, returned instead; any other choice, or none, closes the menu without a command.
// Returns 0 for an unknown menu or owner; otherwise non-zero (with TPM_RETURNCMD: the command, 0 for none).
int TrackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner);

// The menu that the icon (hwnd, id) would show for a right click now, told whenever what it shows may have
// changed. A tray host that lays out an icon's menu ahead of the click (a StatusNotifierItem's dbusmenu)
// is thereby current before it opens; the Windows shell asks at the click, so there only the observer
// hears of it. The menu is read during the call; the caller still owns it. False for an unknown menu or
// a dead window.
bool SetNotifyIconMenu(HWND hwnd, UINT id, HMENU menu);

// ---- Foreground and cursor -----------------------------------------------------------------------------

struct POINT {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// Records the window as the foreground window; false for a dead window.
bool SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
bool GetCursorPos(POINT* point);
// Where the user's pointer is; a presenter sets it before it reports a click on the icon.
void SetCursorPos(int x, int y);

// ---- The observer --------------------------------------------------------------------------------------

class ShellObserver {
public:
    virtual ~ShellObserver() = default;
    // After every Shell_NotifyIcon call: the record as it was passed, and whether the shell accepted it.
    virtual void OnNotifyIcon(UINT message, const NOTIFYICONDATA& data, bool accepted) {
        (void)message, (void)data, (void)accepted;
    }
    // While TrackPopupMenu shows a menu: the command the user chose, or nullopt for none.
    virtual std::optional<UINT> OnTrackPopupMenu(const MenuSnapshot& menu) {
        (void)menu;
        return std::nullopt;
    }
    // After SetNotifyIconMenu: the menu that icon (hwnd, id) would show now (owner: hwnd; x, y, flags: 0).
    virtual void OnNotifyIconMenu(HWND hwnd, UINT id, const MenuSnapshot& menu) { (void)hwnd, (void)id, (void)menu; }
    virtual void OnSetForegroundWindow(HWND hwnd) { (void)hwnd; }
    // After every ShellExecute call, with its arguments and result.
    virtual void OnShellExecute(HWND owner, const std::u16string& verb, const std::u16string& file,
                                const std::u16string& parameters, bool started) {
        (void)owner, (void)verb, (void)file, (void)parameters, (void)started;
    }
};

// Installs the observer (null: none) and returns the previous one. The caller keeps it alive while it is
// installed and replaces it only when no shell call is running on another thread.
ShellObserver* SetShellObserver(ShellObserver* observer);

} // namespace platform
