"""What the desktop tests share: the program installed into a prefix, a virtual X server, the session's
private buses, the program's own view of its menu (a fresh GetLayout that caches nothing) and pictures of
the screen kept under the build tree (tests/system/desktops/artifacts).

Each desktop test exits with 77 (skipped) when its desktop is not installed, unless QN_REQUIRE_DESKTOPS=1
(the CI stage that installs them), where a missing desktop is a failure.
"""
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "devstack"))
sys.path.insert(0, os.path.join(HERE, "..", "install"))
from localstack import BUILD, PYTHON, SRC, Process, Stack, private_folder, wait_for  # noqa: E402,F401
from desktop_screenshots import Screen, ScreenPictures, case_run, near, print_ends  # noqa: E402,F401

ICON = os.environ.get("QN_ICON_NAME", "quornotify64")
ARTIFACTS = os.path.join(BUILD, "tests", "system", "desktops", "artifacts")
SKIPPED = 77
PLAYER_DIR = "/usr/lib/quorplayer"  # where the installed program looks for the player module
BLUE = (0x2E, 0x6B, 0xE6)  # the colour icon's square


def require(tools, packages):
    """Ends the test as skipped (or failed, where the desktops must be there) when a tool is missing."""
    missing = [t for t in tools if not (shutil.which(t) or os.path.exists(t))]
    if not missing:
        return
    message = "missing %s (Debian: %s)" % (" ".join(missing), " ".join(packages))
    if os.environ.get("QN_REQUIRE_DESKTOPS") == "1":
        sys.exit("FAIL: " + message)
    print("skipped:", message)
    sys.exit(SKIPPED)


def install(prefix):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(prefix, "bin", "QuorNotify64")


class Session(ScreenPictures):
    """A virtual screen and the session's buses, with a home of its own. system_bus: a second, private bus
    daemon that the session's programs take for the system bus."""
    artifacts = ARTIFACTS

    def __init__(self, work, name, width, height, system_bus=False, x11=True):
        self.dir = os.path.join(work, name + "-session")
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.dir, "run")
        for d in (self.home, self.runtime, os.path.join(self.home, ".config"),
                  os.path.join(self.home, ".local", "share")):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.log = os.path.join(self.dir, "desktop.log")
        self.processes = []
        self.width, self.height = width, height
        self.name = name
        self.shot = os.path.join(self.dir, "screen.ppm")
        env = dict(os.environ)
        self.bus_address = self.start_bus(env)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("QN_", "XDG_", "DBUS_"))}
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"), XDG_RUNTIME_DIR=self.runtime,
                        DBUS_SESSION_BUS_ADDRESS=self.bus_address, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        if system_bus:
            self.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.start_bus(env)
        if x11:
            xvfb = self.start(["Xvfb", "-displayfd", "1", "-screen", "0", "%dx%dx24" % (width, height),
                               "-nolisten", "tcp", "+extension", "GLX"], stdout=subprocess.PIPE, env=env)
            self.env["DISPLAY"] = ":" + xvfb.line()

    def export_environment(self):
        """Services that the bus starts on demand get the session's environment (display, home, ...)."""
        self.run(["dbus-update-activation-environment", "--all"])

    def start_bus(self, env, config=None):
        argv = ["dbus-daemon", "--nofork", "--print-address"]
        argv += ["--config-file=" + config] if config else ["--session"]
        bus = self.start(argv, stdout=subprocess.PIPE, env=env)
        return bus.line()

    def start(self, argv, stdout=subprocess.DEVNULL, env=None):
        p = Process(argv, env or self.env, self.log, stdout=stdout)
        self.processes.append(p)
        return p

    def bus_call(self, *args, timeout=10):
        """dbus-send --session --print-reply=literal ARGS..., its output (None when the call fails)."""
        p = subprocess.run(["dbus-send", "--session", "--print-reply=literal"] + list(args), env=self.env,
                           capture_output=True, text=True, timeout=timeout)
        return p.stdout if p.returncode == 0 else None

    def has_owner(self, name):
        out = self.bus_call("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:" + name)
        return out is not None and out.split() == ["boolean", "true"]

    def run(self, argv, timeout=20):
        subprocess.run(argv, env=self.env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=timeout)

    def click(self, x, y, button=1):
        self.run(["xdotool", "mousemove", str(int(x)), str(int(y)), "click", str(button)])

    def close(self):
        for p in reversed(self.processes):
            p.stop()

    def report_failure(self, picture, stack=None):
        """After a failed check: a picture of the screen as artifacts/PICTURE, then the logs' ends."""
        self.keep_failure(picture)
        self.dump_logs(stack)

    def dump_logs(self, stack=None):
        paths = [self.log] + ([os.path.join(stack.dir, n) for n in ("notifier.err", "peers.log")] if stack else [])
        print_ends(paths, 6000)


def desktop_run(picture=None, describe=None):
    """case_run for a case on a desktop (an object with .session): the program's stack, then the session,
    closed however the case ends. After a failed check: describe(desktop) prints what the desktop holds,
    then the screen is kept as artifacts/PICTURE (where named) and the logs' ends are printed."""
    def report(run):
        if not run.desktop:
            return
        if describe:
            describe(run.desktop)
        if picture:
            run.desktop.session.report_failure(picture, run.stack)
        else:
            run.desktop.session.dump_logs(run.stack)
    return case_run(report, close=lambda desktop: desktop.session.close())


def program_stack(work, name, session, prefix, logged_in=True, module="signed"):
    """The program's peers (broker, push service) and, with module="signed", the signed dev player in the
    player's folder (which the caller makes private with private_folder); the program runs on the
    session's bus."""
    exe = os.path.join(prefix, "bin", "QuorNotify64")
    stack = Stack(work, name, module=module, logged_in=logged_in, notification_args=None, program=exe,
                  session_bus=session.bus_address, player_dir=PLAYER_DIR if module != "absent" else None)
    return stack


def start_program(stack, session):
    """The program started as the desktop's session starts it: with its display and the session's names
    for the desktop (XDG_CURRENT_DESKTOP, ...); its home and runtime directory are the stack's."""
    env = {"LANG": "C.UTF-8"}
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_DATA_DIRS",
                 "KDE_FULL_SESSION", "KDE_SESSION_VERSION"):
        if name in session.env:
            env[name] = session.env[name]
    return stack.start_notifier(env=env)


# --- the program's menu as the program itself gives it: GetLayout of the whole tree, nothing cached.

def _bus(session):
    import dbus
    return dbus.bus.BusConnection(session.bus_address)


def program_item(bus, pid):
    """(bus name, menu path) of the program's StatusNotifierItem, or None before it is on the bus."""
    import dbus
    prefix = "org.kde.StatusNotifierItem-%d-" % pid
    names = [str(n) for n in bus.list_names() if str(n).startswith(prefix)]
    if not names:
        return None
    item = bus.get_object(names[-1], "/StatusNotifierItem")
    menu = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface="org.freedesktop.DBus.Properties")
    return names[-1], str(menu)


def program_title(session, pid):
    """The Title of the program's tray item (the name a tray gives its button), or None."""
    bus = _bus(session)
    try:
        found = program_item(bus, pid)
        if not found:
            return None
        item = bus.get_object(found[0], "/StatusNotifierItem")
        return str(item.Get("org.kde.StatusNotifierItem", "Title", dbus_interface="org.freedesktop.DBus.Properties"))
    finally:
        bus.close()


def plain_label(label):
    """A dbusmenu label as a host draws it: "_" marks the access key, "__" is one underscore."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            if label[i + 1:i + 2] == "_":
                out.append("_")
                i += 2
                continue
            i += 1
            continue
        out.append(label[i])
        i += 1
    return "".join(out)


def describe(label, separator=False, checked=False, enabled=True):
    """One menu entry as the tests compare them: "---", or the label with "[x] " when checked and " (off)"
    when disabled."""
    if separator:
        return "---"
    return ("[x] " if checked else "") + label + ("" if enabled else " (off)")


def program_menu(session, pid):
    """The program's menu (its top level, as the entries of describe()) from a fresh GetLayout."""
    bus = _bus(session)
    try:
        found = program_item(bus, pid)
        if not found:
            return None
        name, path = found
        menu = bus.get_object(name, path)
        _, (_, _, children) = menu.GetLayout(0, -1, [], dbus_interface="com.canonical.dbusmenu")
        entries = []
        for child in children:
            _, props, _ = child
            if not bool(props.get("visible", True)):
                continue
            entries.append(describe(plain_label(str(props.get("label", ""))),
                                    separator=str(props.get("type", "")) == "separator",
                                    checked=str(props.get("toggle-type", "")) == "checkmark"
                                    and int(props.get("toggle-state", 0)) == 1,
                                    enabled=bool(props.get("enabled", True))))
        return entries
    finally:
        bus.close()


def icon_item(session, icon):
    """The comparison item: a second tray item naming `icon`."""
    p = session.start([PYTHON, os.path.join(HERE, "icon_item.py"), icon], stdout=subprocess.PIPE)
    assert p.line() == "ready"
    return p


def colour_stats(screen, box):
    """(blue pixels of the colour icon, pixels far from the box's corner colour) inside box (x0, y0, x1, y1)."""
    x0, y0, x1, y1 = box
    background = screen.at(x0, y0)
    blue = contrast = 0
    for y in range(max(y0, 0), min(y1, screen.height)):
        for x in range(max(x0, 0), min(x1, screen.width)):
            p = screen.at(x, y)
            if near(p, BLUE, 40):
                blue += 1
            if sum(abs(a - b) for a, b in zip(p, background)) > 120:
                contrast += 1
    return blue, contrast


def settle(read, timeout=8.0, step=0.3):
    """The value of read() once two reads in a row agree (a host fetches its menu asynchronously)."""
    deadline = time.monotonic() + timeout
    last = read()
    while time.monotonic() < deadline:
        time.sleep(step)
        now = read()
        if now == last and now is not None:
            return now
        last = now
    return last
