#!/usr/bin/python3
"""The installed program on GNOME Shell 43 (X11, under Xvfb with software GL) with the AppIndicator
extension: the icon in the top bar, the menu as the shell draws it after a push, after logging out and in,
after switching the sound and after a long push, each compared with the program's own menu (a fresh
GetLayout); and the pushes' notifications in the shell's list once their wait has ended. The shell's
state is read through org.gnome.Shell.Eval (a probe extension turns on the shell's unsafe mode); the
clicks are real pointer clicks on the drawn items. Pictures go to artifacts/ (gnome_*.png), on the shell's
dark top bar and on a light one.

    gnome_shell.py icon | menu | notifications
                        (icon: the icon on both bars and a first opening of the menu; menu: every state)
"""
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_session as ds  # noqa: E402
from localstack import work_in_private_net  # noqa: E402

EXTENSION = "ubuntu-appindicators@ubuntu.com"
PROBE = "qn-probe@quornotify64.test"
WIDTH, HEIGHT = 1024, 768
SHOW_MS = 4000  # the pushes' show time in the notifications case
# A light top bar as a light shell theme draws it: the bar and every button's text and symbolic icons.
LIGHT_PANEL = "background-color: #f6f5f4; color: #241f31;"
LIGHT = """(style => { Main.panel.set_style(style);
  Object.values(Main.panel.statusArea).forEach(b => b && b.set_style && b.set_style(style && 'color: #241f31;'));
  return true; })(%s)"""

READ = r"""
(() => {
  const PM = imports.ui.popupMenu;
  const box = a => { const [x, y] = a.get_transformed_position(); const [w, h] = a.get_transformed_size();
                     return [Math.round(x), Math.round(y), Math.round(w), Math.round(h)]; };
  return Object.entries(Main.panel.statusArea)
    .filter(([k, b]) => k.startsWith('appindicator-') && b && b._indicator)
    .map(([k, b]) => ({key: k, shown: b.visible && b.mapped, box: box(b),
                       open: b.menu.isOpen, menuBox: box(b.menu.actor),
                       items: b.menu._getMenuItems().map(i => ({
                         sep: i instanceof PM.PopupSeparatorMenuItem,
                         label: i.label ? i.label.text : '', check: i._ornament === PM.Ornament.CHECK,
                         sensitive: i.sensitive, visible: i.visible && i.mapped, box: box(i)}))}));
})()
"""


class Gnome:
    def __init__(self, work, prefix):
        self.bus = None
        self.session = s = ds.Session(work, "gnome", WIDTH, HEIGHT, system_bus=True)
        extensions = os.path.join(s.home, ".local", "share", "gnome-shell", "extensions")
        shutil.copytree(os.path.join(ds.HERE, "gnome-probe"), os.path.join(extensions, PROBE))
        settings = os.path.join(s.home, ".config", "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[org/gnome/shell]\nenabled-extensions=['%s', '%s']\ndisable-user-extensions=false\n"
                    "welcome-dialog-last-shown-version='999'\n" % (EXTENSION, PROBE))
        s.env.update(GSETTINGS_BACKEND="keyfile", LIBGL_ALWAYS_SOFTWARE="1", XDG_SESSION_TYPE="x11",
                     XDG_CURRENT_DESKTOP="GNOME", NO_AT_BRIDGE="1",
                     XDG_DATA_DIRS=os.path.join(prefix, "share") + ":/usr/local/share:/usr/share")
        s.export_environment()
        s.start(["gnome-shell", "--x11", "--replace", "--sm-disable"])
        ds.wait_for(lambda: self.eval("global.context.unsafe_mode") is True, timeout=60, step=0.5,
                    what="GNOME Shell with the probe extension")
        ds.wait_for(lambda: s.has_owner("org.kde.StatusNotifierWatcher"), timeout=30, step=0.3,
                    what="the AppIndicator extension's watcher")
        # The session starts in the overview; the tests look at the desktop.
        # (A hide during the start-up animation is ignored: asked again until it holds.)
        # The shell shows no banners while the overview is up.
        closed = ("(Main.overview.visible && !Main.overview.animationInProgress && Main.overview.hide(), "
                  "!Main.overview.visible && !Main.overview.animationInProgress)")
        for _ in range(2):  # closed, and still closed a moment later
            ds.wait_for(lambda: self.eval(closed), timeout=30, step=0.5, what="the overview to close")
            time.sleep(1)

    def eval(self, script):
        """The shell's answer to a script (its result as JSON), or None when the shell does not answer."""
        import dbus
        try:
            if self.bus is None:
                self.bus = dbus.bus.BusConnection(self.session.bus_address)
            ok, text = self.bus.get_object("org.gnome.Shell", "/org/gnome/Shell").Eval(
                script, dbus_interface="org.gnome.Shell", timeout=10)
            return json.loads(str(text)) if ok and str(text) else None
        except (dbus.exceptions.DBusException, ValueError):
            return None

    def indicators(self):
        return self.eval(READ) or []

    def indicator(self, pid):
        for i in self.indicators():
            if i["key"].startswith("appindicator-org.kde.StatusNotifierItem-%d-" % pid):
                return i
        return None


def drawn_menu(ind):
    return [ds.describe(i["label"], separator=i["sep"], checked=i["check"], enabled=i["sensitive"])
            for i in ind["items"] if i["visible"]]


class MenuRun:
    def __init__(self, gnome, stack, proc):
        self.g, self.stack, self.proc = gnome, stack, proc
        self.s = gnome.session
        self.faults = []

    def ind(self):
        return self.g.indicator(self.proc.pid)

    def open_menu(self):
        ind = ds.wait_for(lambda: (lambda i: i if i and i["shown"] else None)(self.ind()), timeout=20, step=0.3,
                          what="the program's icon in the top bar")
        x, y, w, h = ind["box"]
        self.s.click(x + w // 2, y + h // 2, button=3)
        return ds.wait_for(lambda: (lambda i: i if i and i["open"] and i["items"] else None)(self.ind()),
                           timeout=15, step=0.2, what="the program's menu to open")

    def close_menu(self):
        if (self.ind() or {}).get("open"):
            self.s.run(["xdotool", "key", "Escape"])
            ds.wait_for(lambda: not (self.ind() or {}).get("open"), timeout=10, step=0.2, what="the menu to close")

    def check(self, name, expect=None):
        """Opens the menu, waits for the drawn menu to equal the program's, keeps its picture; `expect`:
        what the program's menu must show here (a check of the program, not only of the host)."""
        model = ds.wait_for(lambda: ds.program_menu(self.s, self.proc.pid), timeout=10, what="the program's menu")
        ind = self.open_menu()
        deadline = time.monotonic() + 6
        while True:
            model = ds.program_menu(self.s, self.proc.pid)
            ind = self.ind() or ind
            drawn = drawn_menu(ind)
            if drawn == model or time.monotonic() > deadline:
                break
            time.sleep(0.3)
        time.sleep(0.4)  # the menu's opening animation
        ind = self.ind() or ind
        self.s.capture()
        x, y, w, h = ind["menuBox"]
        self.s.keep("gnome_menu_%s.png" % name, crop=(min(w + 20, WIDTH), min(h + 20, HEIGHT), max(x - 10, 0),
                                                      max(y - 10, 0)))
        print("%s: drawn %s" % (name, drawn))
        if drawn != model:
            self.faults.append("%s: the shell draws %s, the program's menu is %s" % (name, drawn, model))
        if expect is not None and not expect(model):
            self.faults.append("%s: the program's menu is %s" % (name, model))
        return ind, model

    def click_item(self, ind, label_start):
        """Clicks the drawn item that stands for the program's item beginning with label_start: the one of
        that label, or else (a host that draws a stale label) the one in the same place among the items."""
        shown = [i for i in ind["items"] if i["visible"]]
        target = next((i for i in shown if not i["sep"] and i["label"].startswith(label_start)), None)
        if target is None:
            model = [e for e in ds.program_menu(self.s, self.proc.pid) or [] if e != "---"]
            items = [i for i in shown if not i["sep"]]
            rows = [n for n, e in enumerate(model) if e.replace("[x] ", "", 1).startswith(label_start)]
            if rows and len(model) == len(items):
                target = items[rows[0]]
        if target is None:
            raise AssertionError("no drawn item %r in %s" % (label_start, drawn_menu(ind)))
        x, y, w, h = target["box"]
        self.s.click(x + w // 2, y + h // 2)
        ds.wait_for(lambda: not (self.ind() or {}).get("open"), timeout=10, step=0.2,
                    what="the menu to close after the click")


def icon_pictures(run, name):
    """The top bar's corner with both items (the program's and the symbolic comparison item), enlarged,
    and what the program's icon holds."""
    ind = ds.wait_for(lambda: (lambda i: i if i and i["shown"] else None)(run.ind()), timeout=40, step=0.3,
                      what="the program's icon")
    time.sleep(0.5)
    screen = run.s.capture()
    x, y, w, h = ind["box"]
    run.s.keep("gnome_tray_%s.png" % name, crop=(260, 32, WIDTH - 260, 0), zoom=3)
    blue, contrast = ds.colour_stats(screen, (x, y, x + w, y + h))
    print("%s top bar: the program's icon at %s has %d pixels of the colour icon's blue, %d set off from the bar"
          % (name, ind["box"], blue, contrast))
    return blue, contrast


def menu_case(work, full=True):
    with ds.private_folder(ds.PLAYER_DIR, os.path.join(work, "overlay")):
        menu_run(work, full)


def menu_run(work, full):
    prefix = os.path.join(work, "prefix")
    ds.install(prefix)
    with ds.desktop_run("gnome_failure.png", describe_shell) as case:
        case.desktop = g = Gnome(work, prefix)
        case.stack = stack = ds.program_stack(work, "program", g.session, prefix)
        # The comparison item first, settled in the bar before the program comes (the extension can lose an
        # item whose set-up overlaps another's).
        ds.icon_item(g.session, ds.ICON + "-symbolic")
        ds.wait_for(lambda: any(i["key"].endswith("qn-icon-fixture") and i["shown"] for i in g.indicators()),
                    timeout=30, step=0.3, what="the comparison item in the top bar")
        proc = ds.start_program(stack, g.session)
        client = stack.wait_connected()["id"]
        run = MenuRun(g, stack, proc)

        blue, contrast = icon_pictures(run, "dark")
        if contrast < 15:
            run.faults.append("the program's icon does not show on the dark top bar (%d pixels)" % contrast)
        g.eval(LIGHT % json.dumps(LIGHT_PANEL))
        blue, contrast = icon_pictures(run, "light")
        if contrast < 15:
            run.faults.append("the program's icon does not show on a light top bar (%d pixels)" % contrast)
        g.eval(LIGHT % "null")
        if not full:
            ind = run.open_menu()
            time.sleep(0.5)
            drawn = drawn_menu(run.ind() or ind)
            run.s.capture()
            run.s.keep("gnome_menu_first.png")
            print("first opening: drawn", drawn)
            for label in ("쿼르플레이어 실행", "[x] 알림 시 소리 출력", "종료"):
                if label not in drawn:
                    run.faults.append("the first opening lacks %r: %s" % (label, drawn))
            run.close_menu()
            if run.faults:
                raise AssertionError("\n".join(run.faults))
            print("gnome icon: ok")
            return

        user_known = lambda m: any(e.startswith("로그아웃(") for e in m)  # noqa: E731
        ds.wait_for(lambda: user_known(ds.program_menu(g.session, proc.pid) or []), timeout=20,
                    what="the account in the program's menu")
        ind, _ = run.check("start", expect=lambda m: m[-1] == "종료" and user_known(m))
        run.close_menu()

        for n, (title, text) in enumerate([("첫 알림", "하나"), ("둘째 알림", "둘")]):
            stack.publish(client, {"push_type": "target_push", "expireTimeMillis": 60000,
                                   "target_push": {"title": title, "description": text,
                                                   "link": "https://example.invalid/%d" % n}})
            ds.wait_for(lambda: any(e.startswith(title) for e in ds.program_menu(g.session, proc.pid) or []),
                        timeout=30, what="the push %r in the program's menu" % title)
            run.check("push%d" % (n + 1), expect=lambda m, k=n: sum(1 for e in m if " - " in e) == k + 1)
            run.close_menu()

        ind = run.open_menu()
        run.click_item(ind, "로그아웃")
        ds.wait_for(lambda: "로그인" in (ds.program_menu(g.session, proc.pid) or []), timeout=10,
                    what="the logout in the program's menu")
        ind, _ = run.check("logged_out", expect=lambda m: "로그인" in m)
        run.click_item(ind, "로그인")
        ds.wait_for(lambda: any(e.startswith("로그아웃") for e in ds.program_menu(g.session, proc.pid) or []),
                    timeout=10, what="the login in the program's menu")
        ind, model = run.check("logged_in", expect=lambda m: any(e.startswith("로그아웃") for e in m))

        sound_on = "[x] 알림 시 소리 출력" in model
        run.click_item(ind, "알림 시 소리 출력")
        want = "알림 시 소리 출력" if sound_on else "[x] 알림 시 소리 출력"
        ds.wait_for(lambda: want in (ds.program_menu(g.session, proc.pid) or []), timeout=10,
                    what="the sound switch in the program's menu")
        ind, _ = run.check("sound_switched", expect=lambda m: want in m)
        run.click_item(ind, "알림 시 소리 출력")
        ds.wait_for(lambda: want not in (ds.program_menu(g.session, proc.pid) or []), timeout=10,
                    what="the sound switched back")
        run.check("sound_switched_back", expect=lambda m: want not in m)
        run.close_menu()

        # A push of about 220 characters: the menu stays on the screen, "종료" included.
        long_text = "아주 긴 알림 내용입니다 " * 16
        stack.publish(client, {"push_type": "target_push", "expireTimeMillis": 60000,
                               "target_push": {"title": "긴 알림", "description": long_text,
                                               "link": "https://example.invalid/long"}})
        ds.wait_for(lambda: any(e.startswith("긴 알림") for e in ds.program_menu(g.session, proc.pid) or []),
                    timeout=40, what="the long push in the program's menu")
        ind, _ = run.check("long_push")
        x, y, w, h = ind["menuBox"]
        if x < 0 or x + w > WIDTH:
            run.faults.append("long push: the menu spans %d..%d of a %d px screen" % (x, x + w, WIDTH))
        for i in ind["items"]:
            if i["visible"] and i["label"] == "종료":
                ix, _, iw, _ = i["box"]
                if ix < 0 or ix + iw > WIDTH:
                    run.faults.append("long push: \"종료\" is drawn at %d..%d, off the %d px screen" % (ix, ix + iw, WIDTH))
        run.close_menu()
        if proc.poll() is not None:
            run.faults.append("the program ended with %s" % proc.returncode)
        if run.faults:
            raise AssertionError("\n".join(run.faults))
    print("gnome menu: ok")


def describe_shell(g):
    """The items of the shell's top bar and of the watcher, after a failed check of the menu."""
    print("the shell's items:", g.indicators(), g.eval("Object.keys(Main.panel.statusArea)"))
    print("the watcher's items:", g.session.bus_call(
        "--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
        "string:org.kde.StatusNotifierWatcher", "string:RegisteredStatusNotifierItems"),
          "names on the bus:", [n for n in (g.session.bus_call(
              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames") or "").split()
              if n.startswith("org.kde.StatusNotifierItem")])


def listed(g):
    return g.eval("Main.messageTray.getSources().flatMap(s => s.notifications.map(n => [n.title, n.bannerBodyText, "
                  "n.isTransient ? 'transient' : 'kept']))")


def notifications_case(work):
    prefix = os.path.join(work, "prefix")
    ds.install(prefix)
    with ds.desktop_run(describe=lambda g: print("the shell's list:", listed(g))) as case:
        case.desktop = g = Gnome(work, prefix)
        # No player module: the pushes come as desktop notifications.
        case.stack = stack = ds.program_stack(work, "program", g.session, prefix, module="absent")
        proc = ds.start_program(stack, g.session)
        client = stack.wait_connected()["id"]
        pushes = [("놓친 알림", "목록에 남아야 합니다"), ("두 번째 알림", "이것도 남아야 합니다")]
        for n, (title, text) in enumerate(pushes):
            stack.publish(client, {"push_type": "target_push", "expireTimeMillis": SHOW_MS,
                                   "target_push": {"title": title, "description": text,
                                                   "link": "https://example.invalid/n%d" % n}})
        ds.wait_for(lambda: [n[0] for n in listed(g) or []].count(pushes[-1][0]), timeout=40, step=0.3,
                    what="the last push shown by the shell")
        # Past the program's wait for the last one (its show time), with a margin.
        time.sleep(SHOW_MS / 1000 + 4)
        seen = listed(g) or []
        g.eval("Main.panel.statusArea.dateMenu.menu.open(); true")
        time.sleep(1)
        g.session.capture()
        g.session.keep("gnome_notification_list.png")
        g.eval("Main.panel.statusArea.dateMenu.menu.close(); true")
        print("the shell's list:", seen)
        titles = [n[0] for n in seen]
        faults = ["after their wait the shell's list lacks %r" % t for t, _ in pushes if t not in titles]
        # (The start-up notice is transient, which the shell honours once its banner has gone; with no
        # input the shell holds its banners, so its own transient notices stay in the list here as well.)
        if faults:
            raise AssertionError("\n".join(faults) + "\nthe list: %s" % seen)
        if proc.poll() is not None:
            raise AssertionError("the program ended with %s" % proc.returncode)
    print("gnome notifications: ok")


def main():
    ds.require(["Xvfb", "gnome-shell", "gjs", "xdotool", "import", "dbus-send",
                "/usr/share/gnome-shell/extensions/" + EXTENSION],
               ["xvfb", "gnome-shell", "gnome-shell-extension-appindicator", "gjs", "xdotool", "imagemagick"])
    case = sys.argv[1]
    work = work_in_private_net(__file__, "qn-gnome-")
    {"icon": lambda w: menu_case(w, full=False), "menu": menu_case, "notifications": notifications_case}[case](work)


if __name__ == "__main__":
    main()
