#!/usr/bin/python3
"""The accessibility tree of one program of the session, as the desktop's own toolkit exposes it on the
session's accessibility bus: one JSON list on standard output of the showing objects, each with its
role, name, states and place on the screen, in tree order.

    atspi_tree.py APPLICATION_NAME [MAX_DEPTH]
"""
import json
import sys

import pyatspi


def walk(node, depth, limit, out):
    if node is None or depth > limit:
        return
    try:
        states = node.getState()
        showing = states.contains(pyatspi.STATE_SHOWING)
        role = node.getRoleName()
        name = node.name or ""
    except Exception:  # noqa: BLE001 - an object that went away while it was read
        return
    if not showing and depth > 1:
        return
    entry = {"role": role, "name": name, "depth": depth,
             "checked": states.contains(pyatspi.STATE_CHECKED),
             "enabled": states.contains(pyatspi.STATE_ENABLED)}
    try:
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        entry["box"] = [e.x, e.y, e.width, e.height]
    except Exception:  # noqa: BLE001 - no component: no place on the screen
        entry["box"] = None
    out.append(entry)
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:  # noqa: BLE001
            continue
        walk(child, depth + 1, limit, out)


def main():
    name = sys.argv[1]
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    out = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            walk(app, 0, limit, out)
    print(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main()
