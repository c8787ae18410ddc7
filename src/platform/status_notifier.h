// The notification-area icon on a Linux desktop's tray: the icon record of one window shown as a
// StatusNotifierItem (org.kde.StatusNotifierItem) with its menu as com.canonical.dbusmenu, on the session bus.
//
// It plugs in behind the shell's ShellObserver (an observer installed before it keeps receiving every call)
// and talks to the program only the way the shell does:
// - the item follows the window's icon record: it appears when the icon is added (registered with the
//   org.kde.StatusNotifierWatcher), its tooltip and icon follow NIM_MODIFY, and it goes with NIM_DELETE;
// - the user's mouse arrives as the tray callback message of the record: Activate (left click) as button
//   down and up, a second Activate within the double-click time (500 ms) as a double click and button up,
//   ContextMenu as right button down and up, SecondaryActivate as middle button down and up;
// - the menu is the one the program shows for a right click: the program tells it whenever it may have
//   changed (SetNotifyIconMenu), and when the tray host opens it (AboutToShow) or asks for its layout, a
//   right button up is posted to the window and the menu that the program then hands to TrackPopupMenu
//   becomes the layout (waiting at most 2 s, else the last one is kept); each item keeps one dbusmenu id
//   (see menu_layout.h), a new tree of ids is announced with LayoutUpdated and a changed property of a kept
//   item with ItemsPropertiesUpdated; a click on an item is posted to the window as WM_COMMAND with the
//   item's command, as the chosen item of a real menu is;
// - without a watcher on the bus the program runs on without a tray, as after a failed add; whenever a
//   watcher appears, AnnounceTaskbarCreated() makes the program add its icon again, which registers it.
//   The journal says once that no tray host is registered, and once when one comes;
// - the icon is named by its theme name (the one-colour form where the desktop's tray recolours it) with
//   the built-in pixmaps beside it.
// The bus is used by a thread of its own with its own connection; no call blocks the window's thread.
#pragma once

#include <string>

#include "platform/window_system.h"

namespace platform {

// Starts presenting the icon of `window` (its first record in the notification area; the program has one)
// under the item id `id`. False when no session bus could be reached or a presenter already runs; the
// program then runs on without a tray.
bool StartStatusNotifier(HWND window, const std::u16string& id);
// Takes the item off the tray and ends the presenter; nothing when none runs. Call it from the thread that
// started it, before the window's thread ends.
void StopStatusNotifier();

} // namespace platform
