#!/usr/bin/python3
"""The installed program on KDE Plasma 5.27 (plasmashell with kwin_x11, kactivitymanagerd and kded5,
under Xvfb): the icon in the panel's system tray on the light (Breeze) and the dark (Breeze Dark) theme,
the menu as Plasma draws it at the first opening, after a push and after switching the sound, each
compared with the program's own menu (a fresh GetLayout); Plasma is its own notification server, and the
pushes stay in its notification history once their wait has ended. What Plasma shows is read through its
accessibility tree (Qt's AT-SPI bridge); the clicks are real pointer clicks. Pictures go to artifacts/
(plasma_*.png).

    plasma.py menu | notifications
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_session as ds  # noqa: E402
from localstack import work_in_private_net  # noqa: E402

WIDTH, HEIGHT = 1024, 768
SHOW_MS = 4000
REFERENCE = "다른 프로그램의 알림"
KACTIVITYMANAGERD = "/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"
ITEM_ROLES = ("menu item", "check menu item", "radio menu item", "separator")


class Plasma:
    def __init__(self, work, prefix, dark=False):
        self.session = s = ds.Session(work, "plasma", WIDTH, HEIGHT, system_bus=True)
        s.env.update(LIBGL_ALWAYS_SOFTWARE="1", XDG_SESSION_TYPE="x11", XDG_CURRENT_DESKTOP="KDE",
                     KDE_FULL_SESSION="true", KDE_SESSION_VERSION="5", QT_QPA_PLATFORM="xcb",
                     QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                     XDG_DATA_DIRS=os.path.join(prefix, "share") + ":/usr/local/share:/usr/share")
        s.export_environment()
        # The accessibility bus, on, before the shell starts: the tests read what it shows there.
        ds.wait_for(lambda: s.bus_call("--dest=org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                                       "string:org.a11y.Status", "string:IsEnabled", "variant:boolean:true") is not None,
                    timeout=20, step=0.3, what="the accessibility bus")
        s.start(["kwin_x11", "--replace"])
        s.start([KACTIVITYMANAGERD])
        s.start(["kded5"])
        ds.wait_for(lambda: s.has_owner("org.kde.ActivityManager"), timeout=30, step=0.3, what="kactivitymanagerd")
        if dark:  # Breeze Dark from the start, as a session that was left dark begins
            self.theme(dark=True)
        s.start(["plasmashell", "--no-respawn"])
        for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
            ds.wait_for(lambda: s.has_owner(name), timeout=60, step=0.3, what=name + " (plasmashell)")
        try:
            ds.wait_for(lambda: self.find(lambda e: e["name"] == "Digital Clock"), timeout=60, step=0.5,
                        what="Plasma's panel")
        except AssertionError:
            print("Plasma's accessible objects:", [(e["role"], e["name"]) for e in self.tree()][:40])
            s.report_failure("plasma_failure.png")
            raise

    def tree(self):
        p = subprocess.run([ds.PYTHON, os.path.join(ds.HERE, "atspi_tree.py"), "plasmashell"], env=self.session.env,
                           capture_output=True, text=True, timeout=30)
        try:
            return json.loads(p.stdout)
        except ValueError:
            return []

    def find(self, predicate, tree=None):
        return [e for e in (tree if tree is not None else self.tree()) if predicate(e)]

    def theme(self, dark):
        env = self.session.env
        for argv in (["plasma-apply-desktoptheme", "breeze-dark" if dark else "default"],
                     ["plasma-apply-colorscheme", "BreezeDark" if dark else "BreezeLight"]):
            subprocess.run(argv, env=env, capture_output=True, timeout=30)


def tray_button(plasma, title):
    """The item of that title in the system tray (its accessible button), or None."""
    found = plasma.find(lambda e: e["role"] == "push button" and e["name"] == title and e["box"]
                        and e["box"][1] >= HEIGHT - 60)
    return found[0] if found else None


def menu_entries(plasma):
    """The open menu's entries as describe() gives them, its box and its items (None, None, None while no
    menu answers): a key press moves the focus into the menu, and its focused item leads to the menu."""
    s = plasma.session
    reader = ds.Process([ds.PYTHON, os.path.join(ds.HERE, "atspi_menu.py"), "plasmashell", "4"], s.env, s.log)
    try:
        assert reader.line() == "listening"
        s.run(["xdotool", "key", "Down"])
        items = json.loads(reader.line(timeout=10))
    finally:
        reader.stop()
    if not items:
        return None, None, None
    items = [e for e in items if e["box"] and e["box"][2] > 0]
    entries = [ds.describe(e["name"], separator=e["role"] == "separator", checked=e["checked"], enabled=e["enabled"])
               for e in items]
    x0 = min(e["box"][0] for e in items)
    y0 = min(e["box"][1] for e in items)
    x1 = max(e["box"][0] + e["box"][2] for e in items)
    y1 = max(e["box"][1] + e["box"][3] for e in items)
    return entries, (x0, y0, x1, y1), items


def menu_open(session):
    """Whether a pop-up menu window is mapped (xdotool finds Plasma's menus by their window class)."""
    p = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^$"], env=session.env, capture_output=True,
                       text=True)
    return p.stdout.split()


class MenuRun:
    def __init__(self, plasma, proc):
        self.p, self.proc, self.s = plasma, proc, plasma.session
        self.faults = []
        self.title = ds.wait_for(lambda: ds.program_title(self.s, proc.pid), timeout=20, what="the program's tray item")

    def open_menu(self):
        button = ds.wait_for(lambda: tray_button(self.p, self.title), timeout=30, step=0.5, what="the program's tray item")
        x, y, w, h = button["box"]
        self.s.click(x + w // 2, y + h // 2, button=3)
        time.sleep(1)
        return ds.wait_for(lambda: (lambda m: m if m[0] else None)(menu_entries(self.p)), timeout=20, step=0.3,
                           what="the program's menu to open")

    def close_menu(self):
        self.s.run(["xdotool", "key", "Escape"])
        time.sleep(0.5)

    def check(self, name):
        entries, box, items = self.open_menu()
        deadline = time.monotonic() + 6
        while True:
            model = ds.program_menu(self.s, self.proc.pid)
            if entries == model or time.monotonic() > deadline:
                break
            time.sleep(0.3)
            self.close_menu()
            entries, box, items = self.open_menu()
        self.s.capture()
        x0, y0, x1, y1 = box
        self.s.keep("plasma_menu_%s.png" % name, crop=(x1 - x0 + 16, y1 - y0 + 16, max(x0 - 8, 0), max(y0 - 8, 0)))
        print("%s: drawn %s" % (name, entries))
        if entries != model:
            self.faults.append("%s: Plasma draws %s, the program's menu is %s" % (name, entries, model))
        return items, model

    def click_item(self, items, label_start):
        for e in items:
            if e["role"] != "separator" and e["name"].startswith(label_start):
                x, y, w, h = e["box"]
                self.s.click(x + w // 2, y + h // 2)
                time.sleep(0.5)
                return
        raise AssertionError("no item %r in the drawn menu" % label_start)


def tray_pictures(run, theme):
    button = ds.wait_for(lambda: tray_button(run.p, run.title), timeout=30, step=0.5, what="the program's tray item")
    time.sleep(1)
    screen = run.s.capture()
    x, y, w, h = button["box"]
    run.s.keep("plasma_tray_%s.png" % theme, crop=(300, 44, WIDTH - 300, HEIGHT - 44), zoom=3)
    blue, contrast = ds.colour_stats(screen, (x, y, x + w, y + h))
    print("%s panel: the program's item at %s has %d pixels of the colour icon's blue, %d set off from the panel"
          % (theme, button["box"], blue, contrast))
    if contrast < 15:
        run.faults.append("the program's icon does not show on the %s panel (%d pixels)" % (theme, contrast))


def menu_case(work):
    with ds.private_folder(ds.PLAYER_DIR, os.path.join(work, "overlay")):
        prefix = os.path.join(work, "prefix")
        ds.install(prefix)
        with ds.desktop_run("plasma_failure.png", describe_objects) as case:
            case.desktop = p = Plasma(work, prefix)
            case.stack = stack = ds.program_stack(work, "program", p.session, prefix)
            proc = ds.start_program(stack, p.session)
            ds.icon_item(p.session, ds.ICON + "-symbolic")
            client = stack.wait_connected()["id"]
            run = MenuRun(p, proc)
            tray_pictures(run, "light")
            ds.wait_for(lambda: any(e.startswith("로그아웃(") for e in ds.program_menu(p.session, proc.pid) or []),
                        timeout=20, what="the account in the program's menu")
            run.check("first")
            run.close_menu()
            stack.publish(client, {"push_type": "target_push", "expireTimeMillis": 60000,
                                   "target_push": {"title": "첫 알림", "description": "하나",
                                                   "link": "https://example.invalid/1"}})
            ds.wait_for(lambda: any(e.startswith("첫 알림") for e in ds.program_menu(p.session, proc.pid) or []),
                        timeout=30, what="the push in the program's menu")
            items, model = run.check("push")
            want = "알림 시 소리 출력" if "[x] 알림 시 소리 출력" in model else "[x] 알림 시 소리 출력"
            run.click_item(items, "알림 시 소리 출력")
            ds.wait_for(lambda: want in (ds.program_menu(p.session, proc.pid) or []), timeout=10,
                        what="the sound switch in the program's menu")
            run.check("sound_switched")
            run.close_menu()
            p.theme(dark=True)
            time.sleep(2)
            tray_pictures(run, "dark")
            run.check("dark")
            run.close_menu()
            if proc.poll() is not None:
                run.faults.append("the program ended with %s" % proc.returncode)
            if run.faults:
                raise AssertionError("\n".join(run.faults))
    print("plasma menu: ok")


def describe_objects(p):
    """Plasma's accessible objects, after a failed check of the menu."""
    print("Plasma's objects:", [(e["depth"], e["role"], e["name"], e["box"]) for e in p.tree()])


def notifications_case(work):
    prefix = os.path.join(work, "prefix")
    ds.install(prefix)
    with ds.desktop_run() as case:
        case.desktop = p = Plasma(work, prefix, dark=True)
        case.stack = stack = ds.program_stack(work, "program", p.session, prefix, module="absent")
        # Every withdrawal the program asks of Plasma, seen on the bus.
        closes = os.path.join(p.session.dir, "close-calls.log")
        p.session.start(["dbus-monitor", "--address", p.session.bus_address,
                         "type='method_call',interface='org.freedesktop.Notifications',member='CloseNotification'"],
                        stdout=open(closes, "wb"))
        proc = ds.start_program(stack, p.session)
        client = stack.wait_connected()["id"]
        ds.icon_item(p.session, ds.ICON + "-symbolic")
        run = MenuRun(p, proc)
        tray_pictures(run, "dark_from_start")
        # Another program's notification with the same show time: Plasma's list keeps the pushes as it
        # keeps this one.
        subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.Notifications", "-o",
                        "/org/freedesktop/Notifications", "-m", "org.freedesktop.Notifications.Notify",
                        "Other", "0", "", REFERENCE, "another program's", "[]", "{}", str(SHOW_MS)],
                       env=p.session.env, check=True, capture_output=True, timeout=20)
        pushes = [("놓친 알림", "목록에 남아야 합니다"), ("두 번째 알림", "이것도 남아야 합니다")]
        for n, (title, text) in enumerate(pushes):
            stack.publish(client, {"push_type": "target_push", "expireTimeMillis": SHOW_MS,
                                   "target_push": {"title": title, "description": text,
                                                   "link": "https://example.invalid/n%d" % n}})
        shown = lambda: p.find(lambda e: e["name"] == pushes[-1][0])  # noqa: E731
        ds.wait_for(shown, timeout=40, step=0.5, what="the last push's pop-up")
        p.session.capture()
        p.session.keep("plasma_notification_popup.png")
        time.sleep(SHOW_MS / 1000 + 4)
        # The history: the tray's notifications applet, opened from the tray's expander.
        expand = ds.wait_for(lambda: p.find(lambda e: e["name"] == "Expand System Tray" and e["box"]), timeout=20,
                             step=0.5, what="the tray's expander")[0]
        x, y, w, h = expand["box"]
        p.session.click(x + w // 2, y + h // 2)
        bell = ds.wait_for(lambda: p.find(lambda e: e["name"] == "Notifications" and e["box"] and e["box"][2] > 0),
                           timeout=20, step=0.5, what="the notifications applet in the tray")[0]
        x, y, w, h = bell["box"]
        p.session.click(x + w // 2, y + h // 2)
        time.sleep(2)
        deadline = time.monotonic() + 10
        while True:
            tree = p.tree()
            if any(e["name"] == pushes[0][0] for e in tree) or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        p.session.capture()
        p.session.keep("plasma_notification_list.png")
        names = [e["name"] for e in tree]
        kept = REFERENCE in names
        print("Plasma shows:", [n for n in names if n][:60])
        print("Plasma's history %s another program's notification once it expired" % ("keeps" if kept else "drops"))
        # A push missing where another program's notification stays is the fault; a push kept where this
        # Plasma has already let the other one go (it does so by its own timing) is what the list is for.
        faults = ["after their wait the push %r is not in Plasma's history, another program's is" % t
                  for t, _ in pushes if kept and t not in names]
        with open(closes, "rb") as f:
            withdrawn = f.read().decode("utf-8", "replace").count("member=CloseNotification")
        if withdrawn:
            faults.append("the program withdrew %d notification(s) from Plasma (CloseNotification)" % withdrawn)
        if faults:
            raise AssertionError("\n".join(faults))
        if proc.poll() is not None:
            raise AssertionError("the program ended with %s" % proc.returncode)
    print("plasma notifications: ok")


def main():
    ds.require(["Xvfb", "plasmashell", "kwin_x11", "kded5", KACTIVITYMANAGERD, "xdotool", "import",
                "/usr/lib/python3/dist-packages/pyatspi"],
               ["xvfb", "plasma-workspace", "plasma-desktop", "kwin-x11", "kded5", "kactivitymanagerd",
                "python3-pyatspi", "xdotool", "imagemagick"])
    case = sys.argv[1]
    work = work_in_private_net(__file__, "qn-plasma-")
    {"menu": menu_case, "notifications": notifications_case}[case](work)


if __name__ == "__main__":
    main()
