#!/usr/bin/python3
"""The installed program in waybar's tray under a headless sway (Wayland): sway and waybar run as an
unprivileged user (sway refuses root) on a session bus whose policy admits that user and the program's;
the program's icon appears in the tray (the bar's picture with and without it differ where the icon is), on
a light and a dark bar, beside a second item that names the symbolic icon. Pictures go to artifacts/
(waybar_*.png). Needs root outside any user namespace (to run as another user): the test's private network
comes without one.

    sway_waybar.py
"""
import os
import pwd
import subprocess
import sys
import tempfile
import time
import shutil

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_session as ds  # noqa: E402
from localstack import DEVSTACK, make_roots  # noqa: E402

USER = "nobody"
BAR_HEIGHT = 30
WIDTH, HEIGHT = 1024, 768
BUS_POLICY = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%(socket)s</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <!-- The session's user (sway, waybar) and root (the program and the test) on one bus. -->
    <allow user="root"/>
    <allow user="%(user)s"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
WAYBAR_CONFIG = """{ "layer": "top", "position": "top", "height": %d, "modules-left": ["clock"],
  "modules-right": ["tray"], "tray": { "icon-size": 22, "spacing": 8 } }
""" % BAR_HEIGHT
STYLES = {"light": "* { font-family: sans-serif; font-size: 13px; }\n"
                   "window#waybar { background: #f6f5f4; color: #241f31; }\n",
          "dark": "* { font-family: sans-serif; font-size: 13px; }\n"
                  "window#waybar { background: #1e1e1e; color: #f6f5f4; }\n"}


def in_user_namespace():
    with open("/proc/self/uid_map") as f:
        return f.read().split() != ["0", "0", "4294967295"]


class Sway:
    def __init__(self, work, prefix):
        user = pwd.getpwnam(USER)
        self.uid, self.gid = user.pw_uid, user.pw_gid
        os.chmod(work, 0o711)
        s = self.session = ds.Session.__new__(ds.Session)
        s.dir = os.path.join(work, "sway-session")
        s.home = os.path.join(s.dir, "home")
        s.runtime = os.path.join(s.dir, "run")
        for d in (s.dir, s.home, s.runtime, os.path.join(s.home, ".config", "waybar")):
            os.makedirs(d, mode=0o700, exist_ok=True)
        s.log = os.path.join(s.dir, "desktop.log")
        s.processes, s.width, s.height, s.name = [], WIDTH, HEIGHT, "sway"
        s.shot = os.path.join(s.dir, "screen.ppm")
        policy = os.path.join(s.dir, "bus.conf")
        with open(policy, "w") as f:
            f.write(BUS_POLICY % {"socket": os.path.join(s.dir, "bus"), "user": USER})
        s.bus_address = s.start_bus(dict(os.environ), config=policy)
        s.env = {k: v for k, v in os.environ.items() if not k.startswith(("QN_", "XDG_", "DBUS_"))}
        s.env.update(HOME=s.home, XDG_CONFIG_HOME=os.path.join(s.home, ".config"), XDG_RUNTIME_DIR=s.runtime,
                     XDG_CACHE_HOME=os.path.join(s.home, ".cache"), DBUS_SESSION_BUS_ADDRESS=s.bus_address,
                     LANG="C.UTF-8", WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman",
                     XDG_DATA_DIRS=os.path.join(prefix, "share") + ":/usr/local/share:/usr/share",
                     XDG_CURRENT_DESKTOP="sway", XDG_SESSION_TYPE="wayland")
        self.config = os.path.join(s.home, ".config", "waybar", "config")
        self.style = os.path.join(s.home, ".config", "waybar", "style.css")
        with open(self.config, "w") as f:
            f.write(WAYBAR_CONFIG)
        self.set_style("light")
        sway_config = os.path.join(s.home, ".config", "sway.conf")
        with open(sway_config, "w") as f:
            f.write("output HEADLESS-1 resolution %dx%d\noutput * bg #3d6e8f solid_color\n" % (WIDTH, HEIGHT))
        for root, dirs, files in os.walk(s.dir):
            for n in dirs + files:
                os.chown(os.path.join(root, n), self.uid, self.gid)
        os.chown(s.dir, self.uid, self.gid)
        s.start(self.as_user(["sway", "-c", sway_config]))
        socket = ds.wait_for(lambda: next((n for n in os.listdir(s.runtime) if n.startswith("wayland-")
                                           and not n.endswith(".lock")), None), timeout=20, step=0.2,
                             what="sway's Wayland socket")
        s.env["WAYLAND_DISPLAY"] = socket
        s.env["SWAYSOCK"] = ds.wait_for(lambda: next((os.path.join(s.runtime, n) for n in os.listdir(s.runtime)
                                                      if n.startswith("sway-ipc.")), None),
                                        timeout=20, step=0.2, what="sway's IPC socket")
        self.waybar = s.start(self.as_user(["waybar", "-c", self.config, "-s", self.style]))
        ds.wait_for(lambda: s.has_owner("org.kde.StatusNotifierWatcher"), timeout=30, step=0.3,
                    what="waybar's tray watcher")

    def as_user(self, argv):
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--clear-groups", "--"] + argv

    def set_style(self, name):
        with open(self.style, "w") as f:
            f.write(STYLES[name])

    def capture(self):
        png = os.path.join(self.session.dir, "screen.png")
        self.session.run(self.as_user(["grim", png]))
        self.session.run(["convert", png, "-depth", "8", self.session.shot])
        return ds.Screen(self.session.shot)


def differing(a, b, rows):
    """The box (x0, y0, x1, y1) of the pixels that differ between two screens in these rows, and their count."""
    xs, ys = [], []
    for y in rows:
        for x in range(a.width):
            if sum(abs(p - q) for p, q in zip(a.at(x, y), b.at(x, y))) > 60:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None, 0
    return (min(xs), min(ys), max(xs) + 1, max(ys) + 1), len(xs)


def run(work):
    prefix = os.path.join(work, "prefix")
    ds.install(prefix)
    faults = []
    with ds.desktop_run() as case:
        case.desktop = w = Sway(work, prefix)
        s = w.session
        ds.icon_item(s, ds.ICON + "-symbolic")
        time.sleep(1.5)
        case.stack = stack = ds.program_stack(work, "program", s, prefix, module="absent")
        for theme in ("light", "dark"):
            if theme == "dark":
                w.set_style("dark")
                w.waybar.proc.send_signal(__import__("signal").SIGUSR2)  # waybar reloads its style
                time.sleep(2)
            before = w.capture()
            proc = ds.start_program(stack, s)
            ds.wait_for(lambda: ds.program_title(s, proc.pid), timeout=20, what="the program's tray item")
            found = {}

            def icon_shown():
                found["screen"] = w.capture()
                found["box"], found["count"] = differing(before, found["screen"], range(BAR_HEIGHT))
                return found["count"] >= 30
            try:
                ds.wait_for(icon_shown, timeout=20, step=0.5, what="the program's icon in waybar's tray")
            except AssertionError as e:
                faults.append("%s bar: %s" % (theme, e))
            time.sleep(0.5)
            screen = w.capture()
            s.keep("waybar_tray_%s.png" % theme, crop=(360, BAR_HEIGHT + 4, WIDTH - 360, 0), zoom=3)
            if found.get("box"):
                blue, contrast = ds.colour_stats(screen, found["box"])
                print("%s bar: the program's icon at %s (%d pixels changed), %d of the colour icon's blue"
                      % (theme, found["box"], found["count"], blue))
            if proc.poll() is not None:
                faults.append("the program ended with %s" % proc.returncode)
            proc.terminate()
            proc.wait(20)
            stack.notifiers.remove(proc)
            ds.wait_for(lambda: ds.program_title(s, proc.pid) is None, timeout=10, what="the program's item to go")
            time.sleep(1)
        if faults:
            raise AssertionError("\n".join(faults))
    print("waybar tray: ok")


def main():
    ds.require(["sway", "waybar", "grim", "setpriv", "convert"], ["sway", "waybar", "grim", "util-linux", "imagemagick"])
    work = os.environ.get("QN_E2E_WORK")
    if work is None:
        if os.geteuid() != 0 or in_user_namespace():
            message = "sway runs as another user: needs root outside a user namespace"
            if os.environ.get("QN_REQUIRE_DESKTOPS") == "1":
                sys.exit("FAIL: " + message)
            print("skipped:", message)
            sys.exit(ds.SKIPPED)
        # The private network (and mount namespace with the test roots) of the other tests, without the user
        # namespace that would make every process root.
        work = tempfile.mkdtemp(prefix="qn-sway-")
        try:
            roots = make_roots(work)
            env = dict(os.environ, QN_E2E_WORK=work, QN_SOURCE_DIR=ds.SRC, QN_BUILD_DIR=ds.BUILD,
                       QN_HOST_MNT_NS=os.readlink("/proc/self/ns/mnt"))
            code = subprocess.call(["unshare", "--net", "--mount", "--propagation", "private", "--",
                                    os.path.join(DEVSTACK, "in-private-net.sh"), "--inside", roots, ds.PYTHON,
                                    os.path.abspath(__file__)], env=env)
        finally:
            if not os.environ.get("QN_KEEP_TEMP"):
                shutil.rmtree(work, ignore_errors=True)
        sys.exit(code)
    run(work)


if __name__ == "__main__":
    main()
