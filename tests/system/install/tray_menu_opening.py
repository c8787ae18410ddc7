#!/usr/bin/python3
"""The installed program's tray menu on a real panel (xfce4-panel under Xvfb, as desktop_screenshots.py
runs it): after a push, the first opening of the menu already holds the new entry. A panel that learnt of
the new entry only while opening would show the old menu's height with a scroll arrow, and "종료" and the
other fixed items cut off; so the menu of the first opening after the push must be as tall as that of the
second, and taller than the menu before the push by the entry and its separator. The push is long (about 220
characters): its entry is cut to 48 characters, so the menu does not take the screen's whole width (here
640 px, where 48 Korean characters take some 530 px). The program runs as in an
Xfce session (XDG_CURRENT_DESKTOP=XFCE), where the panel draws the one-colour icon in its own text colour:
the bell is the panel's dark grey, with no blue of the colour icon. The pictures of the icon and of the
three openings are kept under the build tree (tests/system/install/artifacts).

    tray_menu_opening.py      (QN_BUILD_DIR and QN_SOURCE_DIR name the trees)
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_screenshots import BLUE, HEIGHT, WIDTH, near, notifyd_windows, panel_case  # noqa: E402
from localstack import wait_for, work_in_private_net  # noqa: E402


def menu_box(screen):
    """The open menu below the panel: the bounding box (x0, y0, x1, y1) of the light rows that start at
    the first light row under the panel, or None."""
    rows = []
    for y in range(34, HEIGHT):
        light = [x for x in range(screen.width) if min(screen.at(x, y)) > 200]
        rows.append((y, light))
    top = next((i for i, (_, light) in enumerate(rows) if len(light) >= 40), None)
    if top is None:
        return None
    x0, x1 = min(rows[top][1]), max(rows[top][1])
    bottom = top
    # The menu's rows: each has light pixels across most of the menu's width (its items' text is dark).
    while bottom + 1 < len(rows) and len([x for x in rows[bottom + 1][1] if x0 <= x <= x1]) >= (x1 - x0) // 3:
        bottom += 1
    return x0, rows[top][0], x1, rows[bottom][0]


def panel_icon(screen):
    """The bounding box of the dark pixels on the (light) panel along the top, and whether any of the panel's
    pixels is the colour icon's blue; None when there are too few dark pixels for an icon."""
    dark, blue = [], False
    for y in range(32):
        for x in range(screen.width):
            p = screen.at(x, y)
            if max(p) < 90:
                dark.append((x, y))
            blue = blue or near(p, BLUE)
    if len(dark) < 30:
        return None
    xs, ys = [x for x, _ in dark], [y for _, y in dark]
    return (min(xs), min(ys), max(xs), max(ys)), blue


def run(work):
    with panel_case(work, "menu", "tray_menu_failure.png") as case:
        stack, desktop = case.stack, case.desktop
        proc = stack.start_notifier(env={"XDG_CURRENT_DESKTOP": "XFCE"})
        client_id = stack.wait_connected()["id"]
        box, blue = wait_for(lambda: panel_icon(desktop.capture()), timeout=30, step=0.3, what="the icon")
        time.sleep(0.5)
        box, blue = panel_icon(desktop.capture())
        desktop.keep("tray_icon_symbolic.png", crop=(96, 33, WIDTH - 96, 0), zoom=4)
        if blue or box[0] < WIDTH - 40 or box[2] - box[0] > 24 or box[3] - box[1] > 24:
            raise AssertionError("the panel does not show the one-colour bell at its end: dark pixels at %s, the "
                                 "colour icon's blue %s" % (box, "seen" if blue else "not seen"))
        cx, cy = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2

        def opening(name):
            desktop.run(["xdotool", "mousemove", str(cx), str(cy), "click", "3"])
            wait_for(lambda: menu_box(desktop.capture()), timeout=15, step=0.2, what="the menu (%s)" % name)
            # Let the menu settle, as a user sees it.
            time.sleep(1.0)
            found = menu_box(desktop.capture())
            desktop.keep("tray_menu_%s.png" % name)
            desktop.run(["xdotool", "key", "Escape"])
            wait_for(lambda: menu_box(desktop.capture()) is None, timeout=10, step=0.2, what="the menu to close")
            print("%s: the menu at %s, %d px wide, %d px high" % (name, found, found[2] - found[0] + 1,
                                                                  found[3] - found[1] + 1))
            return found[3] - found[1] + 1, found[2] - found[0] + 1

        before, _ = opening("before_the_push")
        # The start-up notice (no player module) goes first; the push's own notification goes after 2 s.
        wait_for(lambda: not notifyd_windows(desktop), timeout=30, step=0.3, what="the start-up notice to go")
        stack.publish(client_id, {"push_type": "target_push", "expireTimeMillis": 2000,
                                  "target_push": {"title": "새 방송 알림", "description": "채널 하나가 방송을 시작했습니다. " * 12,
                                                  "link": "https://example.invalid/live"}})
        wait_for(lambda: notifyd_windows(desktop), timeout=20, step=0.2, what="the push's notification")
        wait_for(lambda: not notifyd_windows(desktop), timeout=30, step=0.3, what="the push's notification to go")
        first, _ = opening("first_after_the_push")
        second, width = opening("second_after_the_push")
        if abs(first - second) > 2:
            raise AssertionError("the first opening after the push is %d px high, the second %d px: the panel "
                                 "opened the old menu" % (first, second))
        if second <= before + 10:
            raise AssertionError("the menu after the push (%d px) is not taller than before it (%d px)"
                                 % (second, before))
        if width > WIDTH - 40:
            raise AssertionError("the menu with the long push is %d px wide on a screen of %d" % (width, WIDTH))
        if proc.poll() is not None:
            raise AssertionError("the notifier ended during the run with %s" % proc.returncode)
    print("tray menu opening: ok")


def main():
    run(work_in_private_net(__file__, "qn-menu-"))


if __name__ == "__main__":
    main()
