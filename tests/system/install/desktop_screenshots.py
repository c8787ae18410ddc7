#!/usr/bin/python3
"""The installed program on a real desktop under a virtual X server: the distribution's panel
(xfce4-panel, whose notification area hosts StatusNotifierItems) and notification server (xfce4-notifyd),
the program installed with `cmake --install` into a prefix that XDG_DATA_DIRS names, its real peers in a
private network. The panel shows the program's icon from the icon theme, a right click opens its menu, and
a push is shown by the notification server. The three pictures are kept under the build tree
(tests/system/install/artifacts) for a person to look at.

    desktop_screenshots.py      (QN_BUILD_DIR and QN_SOURCE_DIR name the trees)
"""
import contextlib
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "devstack"))
from localstack import BUILD, SRC, Process, Stack, print_ends, wait_for, work_in_private_net  # noqa: E402

ICON = os.environ.get("QN_ICON_NAME", "quornotify64")
ARTIFACTS = os.path.join(BUILD, "tests", "system", "install", "artifacts")
TOOLS = ("Xvfb", "xfce4-panel", "xdotool", "import", "convert")
XFCONFD = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"
NOTIFYD = "/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"
BLUE = (0x2E, 0x6B, 0xE6)
WIDTH, HEIGHT = 640, 400


class Screen:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        # P6 header: magic, width, height, maxval, each followed by one whitespace byte.
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        assert fields[0] == b"P6" and fields[3] == b"255", fields
        self.width, self.height = int(fields[1]), int(fields[2])
        self.rgb = data[pos + 1:]

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]


def near(p, q, tolerance=16):
    return all(abs(a - b) < tolerance for a, b in zip(p, q))


def rgba(path):
    size = subprocess.run(["identify", "-format", "%w %h", path], check=True, capture_output=True, text=True)
    w, h = map(int, size.stdout.split())
    return w, h, subprocess.run(["convert", path, "-depth", "8", "rgba:-"], check=True, capture_output=True).stdout


class ScreenPictures:
    """Pictures of the screen for a desktop with run(argv), `shot` (the capture's file) and `artifacts` (the
    folder where pictures are kept for a person to look at)."""

    def capture(self):
        self.run(["import", "-window", "root", "-depth", "8", self.shot])
        return Screen(self.shot)

    def keep(self, name, crop=None, zoom=1):
        """Keeps the last capture (or its part crop=(w, h, x, y)), zoom times enlarged, as artifacts/NAME."""
        os.makedirs(self.artifacts, exist_ok=True)
        path = os.path.join(self.artifacts, name)
        argv = ["convert", self.shot] + (["-crop", "%dx%d+%d+%d" % crop, "+repage"] if crop else [])
        if zoom != 1:
            argv += ["-filter", "point", "-resize", "%d%%" % (zoom * 100)]
        self.run(argv + [path])
        print("kept", path)
        return path

    def keep_failure(self, picture):
        """The screen after a failed check as artifacts/PICTURE; a capture that fails itself is only said."""
        try:
            self.capture()
            self.keep(picture)
        except Exception as e:  # noqa: BLE001 - the failure itself is what counts
            print("no picture of the failure:", e)


class CaseRun:
    """What one test case has started, set by the case as it starts it: the program's stack and the
    desktop."""
    stack = None
    desktop = None


@contextlib.contextmanager
def case_run(on_failure, close=lambda desktop: desktop.close()):
    """A CaseRun whose stack and then desktop (by close(desktop)) are closed however the case ends. After a
    failed check, on_failure(run) first reports what the desktop shows; the check's failure is what is
    raised, even where the report fails too."""
    run = CaseRun()
    try:
        yield run
    except Exception:
        try:
            on_failure(run)
        except Exception as e:  # noqa: BLE001 - the failure itself is what counts
            print("no report of the failure:", e)
        raise
    finally:
        try:
            if run.stack:
                run.stack.close()
        finally:
            if run.desktop:
                close(run.desktop)


class Desktop(ScreenPictures):
    artifacts = ARTIFACTS

    def __init__(self, stack, prefix):
        self.stack = stack
        self.dir = stack.dir
        self.shot = os.path.join(self.dir, "screen.ppm")
        self.processes = []
        missing = [t for t in TOOLS if not shutil.which(t)] + [p for p in (XFCONFD, NOTIFYD) if not os.path.exists(p)]
        if missing:
            raise AssertionError("a desktop needs %s (Debian: xvfb xfce4-panel xfce4-notifyd xdotool imagemagick)"
                                 % " ".join(missing))
        log = os.path.join(self.dir, "desktop.log")
        xvfb = Process(["Xvfb", "-displayfd", "1", "-screen", "0", "%dx%dx24" % (WIDTH, HEIGHT), "-nolisten", "tcp"],
                       dict(os.environ), log)
        self.processes.append(xvfb)
        self.display = ":" + xvfb.line()
        channels = os.path.join(stack.config_home, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channels)
        shutil.copy(os.path.join(SRC, "tests", "platform", "sni", "xfce4-panel.xml"), channels)
        shutil.copy(os.path.join(SRC, "tests", "system", "install", "xfce4-notifyd.xml"), channels)
        self.env = dict(stack.env(), DISPLAY=self.display, NO_AT_BRIDGE="1", GDK_BACKEND="x11", LANG="C.UTF-8",
                        XDG_DATA_DIRS=os.path.join(prefix, "share") + ":/usr/local/share:/usr/share")
        for argv in ([XFCONFD], ["xfce4-panel", "--disable-wm-check"], [NOTIFYD]):
            self.processes.append(Process(argv, self.env, log, stdout=subprocess.DEVNULL))
        # The program looks for the notification service once, at its start: the server and the panel's
        # tray must be on the bus before it.
        for name in ("org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"):
            wait_for(lambda: self.has_owner(name), timeout=20, step=0.1, what=name + " on the bus")

    def has_owner(self, name):
        answer = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                                env=self.env, capture_output=True, text=True, timeout=10)
        return answer.stdout.split() == ["boolean", "true"]

    def run(self, argv):
        subprocess.run(argv, env=self.env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)

    def close(self):
        for p in reversed(self.processes):
            p.stop()


def blue_blob(screen, rows):
    xs, ys = [], []
    for y in rows:
        for x in range(screen.width):
            if near(screen.at(x, y), BLUE):
                xs.append(x)
                ys.append(y)
    return (min(xs), min(ys), max(xs), max(ys), len(xs)) if len(xs) >= 30 else None


def bell_difference(screen, box, image):
    """Fewest pixels, over the placements of `image` (w, h, RGBA) around the blue square found on the
    screen, whose white (the bell) differs between the image's opaque pixels and the screen."""
    w, h, data = image
    opaque = [(x, y, min(data[(y * w + x) * 4:(y * w + x) * 4 + 3]) > 200)
              for y in range(h) for x in range(w) if data[(y * w + x) * 4 + 3] > 200]
    best = None
    for oy in range(box[1] - 4, box[1] + 4):
        for ox in range(box[0] - 4, box[0] + 4):
            d = 0
            for x, y, white in opaque:
                sx, sy = ox + x, oy + y
                shown = 0 <= sx < screen.width and 0 <= sy < screen.height and min(screen.at(sx, sy)) > 200
                d += shown != white
            best = d if best is None else min(best, d)
    return best


def icon_source(screen, box, prefix, work):
    """(theme, built-in): the closest match of the panel's icon among the theme's sizes and among the
    program's built-in pixmaps (scaled to the theme's small sizes, as a panel would)."""
    theme = min(bell_difference(screen, box, rgba(os.path.join(prefix, "share", "icons", "hicolor", "%dx%d" % (s, s),
                                                                "apps", ICON + ".png")))
                for s in (16, 22, 24, 32))
    builtin = []
    for s in (16, 32, 48):
        for size in (16, 22, 24, 32):
            scaled = os.path.join(work, "builtin_%d_%d.png" % (s, size))
            subprocess.run(["convert", os.path.join(SRC, "res", "icon_107_%d.png" % s), "-resize",
                            "%dx%d" % (size, size), scaled], check=True)
            builtin.append(bell_difference(screen, box, rgba(scaled)))
    return theme, min(builtin)


def notifyd_windows(desktop):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "xfce4-notifyd"], env=desktop.env,
                           capture_output=True, text=True)
    windows = []
    for wid in found.stdout.split():
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=desktop.env, capture_output=True,
                             text=True).stdout
        g = dict(line.split("=", 1) for line in geo.split())
        if int(g.get("WIDTH", 0)) > 50 and int(g.get("HEIGHT", 0)) > 20:
            windows.append(tuple(int(g[k]) for k in ("WIDTH", "HEIGHT", "X", "Y")))
    return windows


@contextlib.contextmanager
def panel_case(work, name, picture):
    """A case on the panel: the program installed into work/prefix (case.prefix), its stack NAME without a
    player module and the panel's desktop, as a case_run. After a failed check: the screen as
    artifacts/PICTURE and the ends of the desktop's and the program's logs."""
    prefix = os.path.join(work, "prefix")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)

    def report(run):
        if run.desktop:
            run.desktop.keep_failure(picture)
        if run.stack:
            print_ends([os.path.join(run.stack.dir, n) for n in ("desktop.log", "notifier.err")], 4000)
    with case_run(report) as case:
        case.prefix = prefix
        case.stack = Stack(work, name, module="absent", notification_args=None,
                           program=os.path.join(prefix, "bin", "QuorNotify64"))
        case.desktop = Desktop(case.stack, prefix)
        yield case


def run(work):
    with panel_case(work, "desktop", "installed_failure.png") as case:
        prefix, stack, desktop = case.prefix, case.stack, case.desktop
        proc = stack.start_notifier()
        client_id = stack.wait_connected()["id"]

        # The icon along the top: the theme's 24 px image, drawn as it is (the built-in pixmaps are 16, 32
        # and 48 px, which the panel would have to scale).
        found = {}

        def icon_shown():
            found["screen"] = desktop.capture()
            found["box"] = blue_blob(found["screen"], range(32))
            return found["box"]
        box = wait_for(icon_shown, timeout=30, step=0.3, what="the icon in the panel")
        time.sleep(0.5)
        screen = desktop.capture()
        box = blue_blob(screen, range(32))
        theme, builtin = icon_source(screen, box, prefix, stack.dir)
        # The panel's corner with the icon, four times enlarged.
        desktop.keep("installed_tray_icon.png", crop=(96, 33, WIDTH - 96, 0), zoom=4)
        print("the panel's icon at %s differs from the theme's in %d pixels, from the built-in one in %d"
              % (box[:4], theme, builtin))
        if theme > 3 or theme >= builtin:
            raise AssertionError("the panel's icon is not the theme's %s (%d pixels differ; from the built-in %d)"
                                 % (ICON, theme, builtin))

        # A right click opens the program's menu.
        cx, cy = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2
        desktop.run(["xdotool", "mousemove", str(cx), str(cy), "click", "3"])

        def menu_shown():
            s = desktop.capture()
            # Below the panel, above the notifications at the bottom.
            light = sum(1 for y in range(40, 220, 2) for x in range(0, s.width, 2) if min(s.at(x, y)) > 200)
            return light > 800
        wait_for(menu_shown, timeout=15, step=0.3, what="the program's menu")
        time.sleep(0.5)
        desktop.capture()
        desktop.keep("installed_tray_menu.png")
        # A click beside it closes the menu.
        desktop.run(["xdotool", "mousemove", "100", str(HEIGHT - 50), "click", "1"])

        # The start-up notice (no player module here) goes after the service's short default time; then a
        # push with a link comes, shown as a notification that can be opened.
        wait_for(lambda: not notifyd_windows(desktop), timeout=30, step=0.3, what="the start-up notice to go")
        stack.publish(client_id, {"push_type": "target_push", "expireTimeMillis": 30000,
                                  "target_push": {"title": "새 방송 알림", "description": "채널 하나가 방송을 시작했습니다",
                                                  "link": "https://example.invalid/live"}})
        windows = wait_for(lambda: notifyd_windows(desktop), timeout=20, step=0.3, what="the push's notification")
        time.sleep(0.8)
        desktop.capture()
        w, h, x, y = windows[0]
        desktop.keep("installed_notification.png", crop=(min(w + 40, WIDTH - x + 20), h + 40, max(x - 20, 0),
                                                         max(y - 20, 0)))
        desktop.keep("installed_desktop.png")
        if proc.poll() is not None:
            raise AssertionError("the notifier ended during the run with %s" % proc.returncode)
    print("desktop screenshots: ok")


def main():
    work = work_in_private_net(__file__, "qn-desktop-")
    run(work)


if __name__ == "__main__":
    main()
