#!/usr/bin/python3
"""The entries of the menu that a program of the session has open, read through the accessibility bus:
waits for the keyboard focus to reach one of its items (the caller presses a key in it) and prints the
menu's items as one JSON list: role, name, checked, enabled and place on the screen. A toolkit lists its
open pop-up menus under no application, so the menu is found through its focused item.

    atspi_menu.py APPLICATION_NAME TIMEOUT_SECONDS
"""
import json
import sys

import pyatspi
from gi.repository import GLib

ITEM_ROLES = (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM, pyatspi.ROLE_RADIO_MENU_ITEM,
              pyatspi.ROLE_SEPARATOR)


def describe(node):
    states = node.getState()
    try:
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        box = [e.x, e.y, e.width, e.height]
    except Exception:  # noqa: BLE001 - no component
        box = None
    return {"role": node.getRoleName(), "name": node.name or "", "checked": states.contains(pyatspi.STATE_CHECKED),
            "enabled": states.contains(pyatspi.STATE_ENABLED), "box": box}


def main():
    app, timeout = sys.argv[1], float(sys.argv[2])
    found = []

    def on_focus(event):
        try:
            source = event.source
            if not event.detail1 or source.getRole() not in ITEM_ROLES:
                return
            if source.getApplication().name != app:
                return
            menu = source.parent
            found.append([describe(menu.getChildAtIndex(i)) for i in range(menu.childCount)])
            pyatspi.Registry.stop()
        except Exception:  # noqa: BLE001 - an object that went away while it was read
            return

    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    GLib.timeout_add(int(timeout * 1000), lambda: pyatspi.Registry.stop() or False)
    print("listening", flush=True)
    pyatspi.Registry.start()
    print(json.dumps(found[0] if found else None, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
