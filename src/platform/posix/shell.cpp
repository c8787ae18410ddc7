// The desktop shell on POSIX: programs are started with posix_spawn (never through a shell), links go to
// xdg-open, and the notification area and menus are an in-process model presented through ShellObserver.
#include "platform/shell.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/posix/guarded_folder.h"
#include "platform/posix/spawn.h"
#include "platform/text.h"

namespace platform {

namespace {

// ---- Starting programs ---------------------------------------------------------------------------------

bool HoldsNul(const std::u16string& text) { return text.find(u'\0') != std::u16string::npos; }

// Blocks until the child has ended, so it is run on a thread of its own. A wait broken by a signal
// is taken up again; another failure ends the loop.
void Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts argv[0] (on PATH when searchPath) detached; a thread of its own waits for it, so it never lingers
// as a zombie and nobody blocks on it.
bool ReapInBackground(pid_t pid);

// Reads argv[0], so argv must not be empty. The overloads differ only in bool against int: a
// literal false picks this one, a descriptor the other.
bool SpawnDetached(const std::vector<std::string>& argv, bool searchPath) {
    return ReapInBackground(posix::SpawnDetached(argv[0], argv, searchPath));
}

// The program of `argv` started through its judged descriptor, not by its name.
bool SpawnDetached(const std::vector<std::string>& argv, int program) {
    // argv still begins with the path, which the program sees as its own name, while the file to
    // run comes from the descriptor.
    return ReapInBackground(posix::SpawnDetached(posix::kPassedFile, argv, false, nullptr, program));
}

bool ReapInBackground(pid_t pid) {
    // This must come before any wait: waitpid takes -1 to mean any child and could collect one
    // that belongs to someone else.
    if (pid < 0) return false;
    try {
        std::thread(Reap, pid).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child is reaped without waiting when it is already done, otherwise it
        // stays a zombie until this process ends. It has been started either way.
        int status = 0;
        waitpid(pid, &status, WNOHANG);
    }
    // True means that the child was started, not that it succeeded or has ended.
    return true;
}

bool StartProcess(const std::u16string& verb, const std::u16string& file, const std::u16string& parameters) {
    if (!verb.empty() && verb != u"open") return false;
    // The strings end up as C strings in argv, where an embedded NUL would silently cut them
    // short.
    if (file.empty() || HoldsNul(file) || HoldsNul(parameters)) return false;
    if (!UrlScheme(file).empty()) {
        if (!parameters.empty()) return false;
        return SpawnDetached({"xdg-open", Utf16ToUtf8(file)}, true);
    }
    // A bare name is refused rather than looked up: "tool" fails, "./tool" goes on.
    if (file.find(u'/') == std::u16string::npos) return false;
    std::vector<std::string> argv{Utf16ToUtf8(file)};
    // The parameters stay one argument: "-a -b" arrives as a single argv[1], not split at the
    // space.
    if (!parameters.empty()) argv.push_back(Utf16ToUtf8(parameters));
    return SpawnDetached(argv, false);
}

// ---- The model -----------------------------------------------------------------------------------------

struct MenuItem {
    UINT flags = MF_STRING; // type and states, never MF_BYPOSITION
    UINT id = 0;
    std::u16string text;
    // A key into Shell::menus, 0 for none. Being a handle and not a pointer, it can outlive its
    // menu: a lookup then finds nothing.
    HMENU submenu = 0;
    std::uintptr_t data = 0;
    bool checkItem = false; // its check state was set
};

struct Menu {
    std::vector<MenuItem> items;
};

// Keeps valid handles apart from 0, which means failure: resource 0 becomes 0x1C0000.
constexpr HICON kIconHandleBase = 0x1C0000;
constexpr UINT kItemStateFlags = MF_CHECKED | MF_GRAYED | MF_DISABLED;

// The lock guards every member but the observer, which is atomic. Observers are called with the
// lock released, because it is not recursive and a callback that used this API would otherwise
// deadlock.
struct Shell {
    std::mutex lock;
    std::vector<NOTIFYICONDATA> icons;
    std::map<HMENU, std::unique_ptr<Menu>> menus;
    // Handles are handed out in rising order and not taken back, so the handle of a destroyed menu
    // does not come to name a newer one.
    HMENU nextMenu = 0x4D0000;
    HWND foreground = 0;
    POINT cursor;
    std::atomic<ShellObserver*> observer{nullptr};
};

// Never destroyed: shell calls may come from static destructors and late threads.
Shell& TheShell() {
    static Shell* shell = new Shell;
    return *shell;
}

// Callers load the pointer once and test that copy, so an exchange in between cannot turn it null
// under them.
ShellObserver* Observer() { return TheShell().observer.load(); }

// An icon's key is its window together with its id. The caller holds the lock, and the iterator
// lasts only until the list changes.
std::vector<NOTIFYICONDATA>::iterator FindIcon(Shell& s, HWND hwnd, UINT id) {
    return std::find_if(s.icons.begin(), s.icons.end(),
                        [&](const NOTIFYICONDATA& d) { return d.hWnd == hwnd && d.uID == id; });
}

// Takes over just the fields whose flag is set; the others keep what was stored, so a change of
// tip leaves the icon alone.
void ApplyIconFields(NOTIFYICONDATA& stored, const NOTIFYICONDATA& data) {
    if (data.uFlags & NIF_MESSAGE) stored.uCallbackMessage = data.uCallbackMessage;
    if (data.uFlags & NIF_ICON) stored.hIcon = data.hIcon;
    if (data.uFlags & NIF_TIP) {
        std::copy(std::begin(data.szTip), std::end(data.szTip), std::begin(stored.szTip));
        // Forces a terminator, so a tip that fills the whole array loses its last unit.
        stored.szTip[kNotifyTipUnits - 1] = 0;
    }
}

bool ChangeIcons(UINT message, const NOTIFYICONDATA& data) {
    // Only adding needs a live window: the icon of a window that is gone can still be changed or
    // deleted.
    if (message == NIM_ADD && !IsWindow(data.hWnd)) return false;
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = FindIcon(s, data.hWnd, data.uID);
    switch (message) {
    case NIM_ADD: {
        if (it != s.icons.end()) return false;
        NOTIFYICONDATA stored;
        stored.hWnd = data.hWnd;
        stored.uID = data.uID;
        stored.uFlags = data.uFlags & (NIF_MESSAGE | NIF_ICON | NIF_TIP);
        ApplyIconFields(stored, data);
        s.icons.push_back(stored);
        return true;
    }
    case NIM_MODIFY:
        if (it == s.icons.end()) return false;
        // Flags add up: an icon added with NIF_ICON and later given a tip holds both NIF_ICON and
        // NIF_TIP.
        it->uFlags |= data.uFlags & (NIF_MESSAGE | NIF_ICON | NIF_TIP);
        ApplyIconFields(*it, data);
        return true;
    case NIM_DELETE:
        if (it == s.icons.end()) return false;
        s.icons.erase(it);
        return true;
    default:
        return false;
    }
}

// The caller holds the lock, and the pointer is good only while it does. Adding other menus does
// not move this one, since the map holds it through a unique_ptr.
Menu* FindMenu(Shell& s, HMENU handle) {
    auto it = s.menus.find(handle);
    return it == s.menus.end() ? nullptr : it->second.get();
}

// Builds pop-ups first, so a nested menu has a lower handle than its parent: from a fresh counter,
// a menu with one pop-up gets 0x4D0001 and the pop-up 0x4D0000. The caller holds the lock.
HMENU BuildMenu(Shell& s, const MenuTemplateItem* items, std::size_t count) {
    auto menu = std::make_unique<Menu>();
    for (std::size_t i = 0; i < count; ++i) {
        const MenuTemplateItem& t = items[i];
        MenuItem item;
        item.flags = t.flags & (MF_SEPARATOR | MF_POPUP | kItemStateFlags);
        item.id = (t.flags & MF_POPUP) ? 0 : t.id;
        item.text = (t.flags & MF_SEPARATOR) ? std::u16string() : std::u16string(t.text ? t.text : u"");
        if (t.flags & MF_POPUP) item.submenu = BuildMenu(s, t.items, t.itemCount);
        menu->items.push_back(std::move(item));
    }
    const HMENU handle = s.nextMenu++;
    s.menus.emplace(handle, std::move(menu));
    return handle;
}

// Each menu leaves the map before its pop-ups are visited, and the local pointer keeps its items
// alive for the loop. A handle that is already gone just ends that branch.
void DestroyMenuTree(Shell& s, HMENU handle) {
    auto it = s.menus.find(handle);
    if (it == s.menus.end()) return;
    std::unique_ptr<Menu> menu = std::move(it->second);
    s.menus.erase(it);
    for (const MenuItem& item : menu->items)
        if (item.submenu) DestroyMenuTree(s, item.submenu);
}

// A null menu means not found. Otherwise the place holds only under the lock and until the items
// of that menu change.
struct ItemRef {
    Menu* menu = nullptr;
    std::size_t index = 0;
};

// A command is searched depth first, pop-ups included, as menus do.
ItemRef FindCommand(Shell& s, Menu* menu, UINT id) {
    // The first match in menu order wins. A pop-up item is not matched itself, only searched, and
    // separators are passed over, so their id of 0 does not answer a search for command 0.
    for (std::size_t i = 0; i < menu->items.size(); ++i) {
        const MenuItem& item = menu->items[i];
        if (item.submenu) {
            if (Menu* sub = FindMenu(s, item.submenu)) {
                ItemRef found = FindCommand(s, sub, id);
                if (found.menu) return found;
            }
        } else if (!(item.flags & MF_SEPARATOR) && item.id == id) {
            return {menu, i};
        }
    }
    return {};
}

// A position counts in this menu alone and may name a pop-up or separator. A command may be found
// deeper, so the menu returned can be another than the one asked for.
ItemRef FindItem(Shell& s, HMENU handle, UINT item, UINT flags) {
    Menu* menu = FindMenu(s, handle);
    if (!menu) return {};
    if (flags & MF_BYPOSITION) {
        if (item >= menu->items.size()) return {};
        return {menu, item};
    }
    return FindCommand(s, menu, item);
}

// Keeps only the separator and state flags, which drops MF_BYPOSITION from the caller's flags. A
// separator gets neither id nor text.
MenuItem NewItem(UINT flags, UINT id, const std::u16string& text) {
    MenuItem item;
    item.flags = flags & (MF_SEPARATOR | kItemStateFlags);
    if (!(flags & MF_SEPARATOR)) {
        item.id = id;
        item.text = text;
    }
    return item;
}

// A deep copy with pop-ups nested in place of their handles, so it can be read after the lock is
// released and later menu changes do not reach it.
std::vector<MenuItemSnapshot> SnapshotItems(Shell& s, const Menu& menu) {
    std::vector<MenuItemSnapshot> out;
    for (const MenuItem& item : menu.items) {
        MenuItemSnapshot snap;
        snap.flags = item.flags;
        snap.id = item.id;
        snap.text = item.text;
        snap.data = item.data;
        snap.checkItem = item.checkItem;
        if (item.submenu)
            if (const Menu* sub = FindMenu(s, item.submenu)) snap.items = SnapshotItems(s, *sub);
        out.push_back(std::move(snap));
    }
    return out;
}

// A pop-up that is not enabled rules out the commands below it, even enabled ones; the search
// still goes on to its siblings.
bool OffersCommand(const std::vector<MenuItemSnapshot>& items, UINT id) {
    for (const MenuItemSnapshot& item : items) {
        if (item.flags & MF_POPUP) {
            if (item.enabled() && OffersCommand(item.items, id)) return true;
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
    // The observer hears of refused and failed starts too, told apart by the last argument.
    const bool started = StartProcess(verb, file, parameters);
    if (ShellObserver* o = Observer()) o->OnShellExecute(owner, verb, file, parameters, started);
    return started;
}

bool StartGuardedProgram(HWND owner, const std::string& path, const std::u16string& parameters) {
    if (path.find('/') == std::string::npos || path.find('\0') != std::string::npos) return false;
    // The test below reads errno from this call, so nothing that may change errno can go in
    // between.
    const posix::Descriptor program = posix::OpenGuardedPath(path, O_PATH);
    // What others can change is refused without a word; a missing program fails as ShellExecute's does.
    if (!program && errno != ENOENT) return false;
    // Only the observer gets this converted text; the program is started with the path's original
    // bytes.
    const std::u16string file = Utf8ToUtf16(path);
    bool started = false;
    // A NUL in the parameters stops the start but not the report: the observer still hears of it,
    // as not started.
    if (program && !HoldsNul(parameters)) {
        std::vector<std::string> argv{path};
        if (!parameters.empty()) argv.push_back(Utf16ToUtf8(parameters));
        started = SpawnDetached(argv, program.get());
    }
    if (ShellObserver* o = Observer()) o->OnShellExecute(owner, u"open", file, parameters, started);
    return started;
}

// ---- Icons ---------------------------------------------------------------------------------------------

HICON LoadIcon(int resourceId) {
    if (resourceId < 0 || !FindIconResource(resourceId)) return 0;
    return kIconHandleBase + static_cast<HICON>(resourceId);
}

const IconResource* GetIconResource(HICON icon) {
    // Tested before the subtraction is used, which limits handles to 0x1C0000 through 0x1CFFFF.
    // For example, 0x1C0005 leads back to resource 5.
    if (icon < kIconHandleBase || icon - kIconHandleBase > 0xFFFF) return nullptr;
    return FindIconResource(static_cast<int>(icon - kIconHandleBase));
}

// ---- The notification area -----------------------------------------------------------------------------

bool Shell_NotifyIcon(UINT message, const NOTIFYICONDATA& data) {
    const bool accepted = ChangeIcons(message, data);
    if (ShellObserver* o = Observer()) o->OnNotifyIcon(message, data, accepted);
    return accepted;
}

std::optional<NOTIFYICONDATA> GetNotifyIcon(HWND hwnd, UINT id) {
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = FindIcon(s, hwnd, id);
    if (it == s.icons.end()) return std::nullopt;
    return *it;
}

std::vector<NOTIFYICONDATA> GetNotifyIcons() {
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.icons;
}

// Stops at the first NUL, or takes the whole array when it holds none.
std::u16string NotifyIconTip(const NOTIFYICONDATA& data) {
    const char16_t* end = std::find(std::begin(data.szTip), std::end(data.szTip), u'\0');
    return std::u16string(std::begin(data.szTip), end);
}

void AnnounceTaskbarCreated() {
    std::vector<HWND> windows;
    {
        Shell& s = TheShell();
        std::lock_guard<std::mutex> guard(s.lock);
        for (const NOTIFYICONDATA& d : s.icons)
            if (std::find(windows.begin(), windows.end(), d.hWnd) == windows.end()) windows.push_back(d.hWnd);
        // The icons go before the message is posted: a window that answers by adding its icon
        // again would otherwise be refused as a duplicate. A window with several icons is told
        // once.
        s.icons.clear();
    }
    const UINT message = RegisterWindowMessage(u"TaskbarCreated");
    for (HWND hwnd : windows) PostMessage(hwnd, message, 0, 0);
}

// ---- Menus ---------------------------------------------------------------------------------------------

HMENU LoadMenu(int resourceId) {
    const MenuResource* resource = FindMenuResource(resourceId);
    if (!resource) return 0;
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    // Each load builds a separate menu with its own handles, which stays until DestroyMenu.
    return BuildMenu(s, resource->items, resource->itemCount);
}

HMENU GetSubMenu(HMENU menu, int position) {
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    const Menu* m = FindMenu(s, menu);
    if (!m || position < 0 || static_cast<std::size_t>(position) >= m->items.size()) return 0;
    const HMENU sub = m->items[static_cast<std::size_t>(position)].submenu;
    // Gives 0 for an item without a pop-up as well as for one whose menu has been destroyed.
    return FindMenu(s, sub) ? sub : 0;
}

bool DestroyMenu(HMENU menu) {
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!FindMenu(s, menu)) return false;
    DestroyMenuTree(s, menu);
    return true;
}

bool IsMenu(HMENU menu) {
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    return FindMenu(s, menu) != nullptr;
}

int GetMenuItemCount(HMENU menu) {
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    const Menu* m = FindMenu(s, menu);
    // An unknown menu gives -1, which keeps it apart from an empty one.
    return m ? static_cast<int>(m->items.size()) : -1;
}

bool ModifyMenu(HMENU menu, UINT item, UINT flags, UINT newId, const std::u16string& text) {
    if (flags & MF_POPUP) return false;
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    ItemRef ref = FindItem(s, menu, item, flags);
    if (!ref.menu) return false;
    MenuItem& target = ref.menu->items[ref.index];
    // A replaced pop-up goes with its item.
    if (target.submenu) DestroyMenuTree(s, target.submenu);
    // The item is replaced whole at the same position: its data and check mark history start
    // afresh, and its states come from flags alone.
    target = NewItem(flags, newId, text);
    return true;
}

int CheckMenuItem(HMENU menu, UINT item, UINT flags) {
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    ItemRef ref = FindItem(s, menu, item, flags);
    if (!ref.menu) return -1;
    MenuItem& target = ref.menu->items[ref.index];
    const int previous = (target.flags & MF_CHECKED) ? static_cast<int>(MF_CHECKED) : static_cast<int>(MF_UNCHECKED);
    if (flags & MF_CHECKED) target.flags |= MF_CHECKED;
    else target.flags &= ~MF_CHECKED;
    // Set even when the mark is cleared, so that a snapshot can tell an unticked check item from a
    // plain one.
    target.checkItem = true;
    return previous;
}

bool InsertMenu(HMENU menu, UINT item, UINT flags, UINT newId, const std::u16string& text) {
    if (flags & MF_POPUP) return false;
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    Menu* target = nullptr;
    std::size_t index = 0;
    if (flags & MF_BYPOSITION) {
        target = FindMenu(s, menu);
        // A position past the end appends: 10 in a menu of three items becomes index 3.
        if (target) index = std::min<std::size_t>(item, target->items.size());
    } else {
        Menu* root = FindMenu(s, menu);
        ItemRef ref = root ? FindCommand(s, root, item) : ItemRef{};
        // The new item goes in front of the command found, in the pop-up that holds it, which need
        // not be the menu passed in.
        target = ref.menu;
        index = ref.index;
    }
    if (!target) return false;
    target->items.insert(target->items.begin() + static_cast<std::ptrdiff_t>(index), NewItem(flags, newId, text));
    return true;
}

bool SetMenuItemData(HMENU menu, UINT item, UINT flags, std::uintptr_t data) {
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    ItemRef ref = FindItem(s, menu, item, flags);
    if (!ref.menu) return false;
    ref.menu->items[ref.index].data = data;
    return true;
}

// Nothing is stored here: the observer gets a copy of the menu as it is now, so a later change
// shows only after another call.
bool SetNotifyIconMenu(HWND hwnd, UINT id, HMENU menu) {
    if (!IsWindow(hwnd)) return false;
    MenuSnapshot snapshot;
    {
        Shell& s = TheShell();
        std::lock_guard<std::mutex> guard(s.lock);
        const Menu* m = FindMenu(s, menu);
        if (!m) return false;
        snapshot.menu = menu;
        snapshot.owner = hwnd;
        snapshot.items = SnapshotItems(s, *m);
    }
    if (ShellObserver* o = Observer()) o->OnNotifyIconMenu(hwnd, id, snapshot);
    return true;
}

int TrackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner) {
    if (!IsWindow(owner)) return 0;
    MenuSnapshot snapshot;
    {
        Shell& s = TheShell();
        std::lock_guard<std::mutex> guard(s.lock);
        const Menu* m = FindMenu(s, menu);
        if (!m) return 0;
        snapshot.menu = menu;
        snapshot.owner = owner;
        snapshot.flags = flags;
        snapshot.x = x;
        snapshot.y = y;
        snapshot.items = SnapshotItems(s, *m);
    }
    std::optional<UINT> choice;
    if (ShellObserver* o = Observer()) choice = o->OnTrackPopupMenu(snapshot);
    // The answer is checked against the copy that was shown, not the live menu, which may have
    // changed meanwhile. A command that is absent or not enabled counts as no choice.
    if (choice && !OffersCommand(snapshot.items, *choice)) choice.reset();
    // With TPM_RETURNCMD the result is the command, 0 for none. Without it the command is posted
    // to the owner and the result is 1 even when nothing was chosen.
    if (flags & TPM_RETURNCMD) return choice ? static_cast<int>(*choice) : 0;
    if (choice) PostMessage(owner, WM_COMMAND, *choice, 0);
    return 1;
}

// ---- Foreground and cursor -----------------------------------------------------------------------------

bool SetForegroundWindow(HWND hwnd) {
    if (!IsWindow(hwnd)) return false;
    {
        Shell& s = TheShell();
        std::lock_guard<std::mutex> guard(s.lock);
        s.foreground = hwnd;
    }
    if (ShellObserver* o = Observer()) o->OnSetForegroundWindow(hwnd);
    return true;
}

HWND GetForegroundWindow() {
    HWND hwnd;
    {
        Shell& s = TheShell();
        std::lock_guard<std::mutex> guard(s.lock);
        hwnd = s.foreground;
    }
    // The window may have been destroyed since it was recorded, so it is tested again on each
    // read.
    return IsWindow(hwnd) ? hwnd : 0;
}

bool GetCursorPos(POINT* point) {
    if (!point) return false;
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    *point = s.cursor;
    return true;
}

// Moves only the stored position that GetCursorPos reports.
void SetCursorPos(int x, int y) {
    Shell& s = TheShell();
    std::lock_guard<std::mutex> guard(s.lock);
    s.cursor.x = x;
    s.cursor.y = y;
}

// ---- The observer --------------------------------------------------------------------------------------

ShellObserver* SetShellObserver(ShellObserver* observer) { return TheShell().observer.exchange(observer); }

} // namespace platform
