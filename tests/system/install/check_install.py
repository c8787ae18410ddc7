#!/usr/bin/python3
"""Checks of the program installed with `cmake --install` into a fresh prefix.

    check_install.py layout | desktop_entries | menu_reader | metainfo | autostart | after_local_setup | run CASE
                                                                        (QN_BUILD_DIR names the build tree)

layout: exactly the expected files, the icon sizes, one desktop entry for the menu and the same one for the
session's autostart, the names that tie entry, icon and metainfo together, a monochrome symbolic icon and a
16 px icon that still shows a bell. desktop_entries, metainfo: the desktop's own validators accept them.
menu_reader: a desktop's reader of installed entries lists the entry with the program off PATH.
after_local_setup: `cmake --install` of a build made by `.ci/setup --local` installs the same files.
autostart: a systemd user session would start the installed program. run: one case of the Debian package's
run (tests/system/package/installed_run.py) with the program installed in the prefix instead.
"""
import configparser
import os
import re
import shlex
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

BUILD = os.environ["QN_BUILD_DIR"]
DESKTOP_ID = os.environ["QN_DESKTOP_ID"]
ICON = os.environ["QN_ICON_NAME"]
PACKAGE = os.environ["QN_PACKAGE_NAME"]
SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def install(prefix):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)


def expected_files():
    files = {"bin/QuorNotify64", "etc/xdg/autostart/%s.desktop" % DESKTOP_ID,
             "share/applications/%s.desktop" % DESKTOP_ID, "share/metainfo/%s.metainfo.xml" % DESKTOP_ID,
             "share/icons/hicolor/scalable/apps/%s.svg" % ICON,
             "share/icons/hicolor/symbolic/apps/%s-symbolic.svg" % ICON,
             "share/doc/%s/copyright" % PACKAGE, "share/doc/%s/changelog.gz" % PACKAGE}
    files.update("share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, ICON) for s in SIZES)
    return files


def rgba(path):
    """(width, height, RGBA bytes) of an image, through ImageMagick."""
    size = subprocess.run(["identify", "-format", "%w %h", path], check=True, capture_output=True, text=True)
    width, height = map(int, size.stdout.split())
    data = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], check=True, capture_output=True).stdout
    assert len(data) == width * height * 4, path
    return width, height, data


def bell_rows(width, height, data):
    """Per row, the number of the bell's (white, mostly opaque) pixels."""
    def white(x, y):
        r, g, b, a = data[(y * width + x) * 4:(y * width + x) * 4 + 4]
        return r > 200 and g > 200 and b > 200 and a > 128
    return [sum(white(x, y) for x in range(width)) for y in range(height)]


def reads_as_bell(rows):
    """Faults found in a small bell: what makes it a triangle or a blob instead. Empty when it is a bell."""
    faults = []
    rim = max(range(len(rows)), key=lambda y: rows[y])
    # The sides: the longest run of rows of one width above the rim.
    best, run = 0, 0
    for y in range(1, rim):
        run = run + 1 if rows[y] and rows[y] == rows[y - 1] else 0
        if run + 1 > best:
            best, side = run + 1, rows[y]
    if best < 4:
        faults.append("no straight sides (longest run of equal rows: %d)" % best)
    elif rows[rim] < side + 4:
        faults.append("no flare: rim %d px over sides %d px" % (rows[rim], side))
    below = rows[rim + 1:]
    gap = below.index(0) if 0 in below else None
    if gap is None or not any(below[gap:]):
        faults.append("no clapper apart from the rim")
    return faults


def check_layout(prefix):
    faults = []
    found = set()
    for root, _, names in os.walk(prefix):
        found.update(os.path.relpath(os.path.join(root, n), prefix) for n in names)
    if found != expected_files():
        faults.append("missing %s, unexpected %s" % (sorted(expected_files() - found), sorted(found - expected_files())))
        return faults
    if not os.access(os.path.join(prefix, "bin/QuorNotify64"), os.X_OK):
        faults.append("the program is not executable")

    for s in SIZES:
        w, h, data = rgba(os.path.join(prefix, "share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, ICON)))
        if (w, h) != (s, s):
            faults.append("the %d px icon is %dx%d" % (s, w, h))
        if s == 16:
            faults += ["16 px icon: " + f for f in reads_as_bell(bell_rows(w, h, data))]

    with open(os.path.join(prefix, "share/icons/hicolor/symbolic/apps/%s-symbolic.svg" % ICON)) as f:
        svg = f.read()
    colours = set(re.findall(r'(?:fill|stroke)\s*[:=]\s*"?\s*(#[0-9a-fA-F]{3,6}|[a-z]+)', svg)) - {"none"}
    if len(colours) != 1 or "Gradient" in svg or "<image" in svg:
        faults.append("the symbolic icon is not one flat colour: %s" % sorted(colours))

    app = os.path.join(prefix, "share/applications/%s.desktop" % DESKTOP_ID)
    autostart = os.path.join(prefix, "etc/xdg/autostart/%s.desktop" % DESKTOP_ID)
    with open(app, "rb") as a, open(autostart, "rb") as b:
        if a.read() != b.read():
            faults.append("the autostart entry differs from the menu's")
    entry = configparser.RawConfigParser(strict=True, interpolation=None)
    entry.optionxform = str
    entry.read(app, encoding="utf-8")
    e = entry["Desktop Entry"]
    program = os.path.join(prefix, "bin", "QuorNotify64")
    wanted = {"Type": "Application", "NoDisplay": "false", "Icon": ICON, "TryExec": program,
              "X-GNOME-Autostart-enabled": "true"}
    for key, value in wanted.items():
        if e.get(key) != value:
            faults.append("desktop entry %s=%r, wanted %r" % (key, e.get(key), value))
    # Exec is a command line (its quoting is the shell's double quotes): the program alone.
    if shlex.split(e.get("Exec", "")) != [program]:
        faults.append("desktop entry Exec=%r runs %r, wanted %r" % (e.get("Exec"), shlex.split(e.get("Exec", "")), [program]))
    for key in ("Name", "Name[ko]", "Comment", "Comment[ko]", "Categories"):
        if not e.get(key):
            faults.append("desktop entry without %s" % key)
    if not re.search(r"[\uac00-\ud7a3]", e.get("Name[ko]", "") + e.get("Comment[ko]", "")):
        faults.append("the Korean name and comment are not in Korean")

    meta = ET.parse(os.path.join(prefix, "share/metainfo/%s.metainfo.xml" % DESKTOP_ID)).getroot()
    if meta.findtext("id") != DESKTOP_ID:
        faults.append("metainfo id %r" % meta.findtext("id"))
    if meta.findtext("launchable[@type='desktop-id']") != DESKTOP_ID + ".desktop":
        faults.append("metainfo names no installed desktop entry")
    if meta.findtext("icon[@type='stock']") != ICON:
        faults.append("metainfo icon %r" % meta.findtext("icon[@type='stock']"))
    if meta.findtext("provides/binary") != "QuorNotify64":
        faults.append("metainfo provides no QuorNotify64")
    return faults


AUTOSTART_GENERATOR = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator"


def check_autostart(prefix):
    """The session's side of the autostart entry: systemd's XDG autostart generator (which a systemd user
    session runs at its start) makes it a unit that the session's autostart target wants, running the
    installed program."""
    if not os.path.exists(AUTOSTART_GENERATOR):
        return ["no %s (Debian: systemd)" % AUTOSTART_GENERATOR]
    with tempfile.TemporaryDirectory(prefix="qn-autostart-") as out:
        dirs = [os.path.join(out, d) for d in ("normal", "early", "late")]
        for d in dirs:
            os.mkdir(d)
        env = dict(os.environ, PATH=os.path.join(prefix, "bin") + ":/usr/bin:/bin",
                   XDG_CONFIG_DIRS=os.path.join(prefix, "etc", "xdg"), XDG_CONFIG_HOME=os.path.join(out, "home"))
        p = subprocess.run([AUTOSTART_GENERATOR] + dirs, env=env, capture_output=True, text=True)
        if p.returncode != 0:
            return ["the autostart generator failed: %s" % p.stderr]
        unit = "app-%s@autostart.service" % DESKTOP_ID
        wanted = os.path.join(dirs[2], "xdg-desktop-autostart.target.wants", unit)
        if not os.path.exists(wanted):
            return ["the session would not start the program: no %s (%s)" % (wanted, p.stderr.strip())]
        with open(wanted) as f:
            text = f.read()
        exec_start = re.search(r"^ExecStart=:?(.*)$", text, re.MULTILINE)
        if not exec_start or shlex.split(exec_start.group(1))[:1] != [os.path.join(prefix, "bin", "QuorNotify64")]:
            return ["the autostart unit runs %r" % (exec_start.group(1) if exec_start else None)]
    return []


# GLib's reader of installed desktop entries (GNOME's menus and launchers, and every GIO program), run with
# only this prefix's share folder and a PATH without its bin folder; it skips an entry whose TryExec it
# cannot find.
MENU_READER = r"""
from gi.repository import Gio, GLib
for app in Gio.AppInfo.get_all():
    # the program that a launch runs: the first word of the command line as GLib parses it
    print(app.get_id(), GLib.shell_parse_argv(app.get_commandline())[1][0], app.should_show(), sep="\t")
"""


def check_menu_reader(prefix):
    with tempfile.TemporaryDirectory(prefix="qn-menu-") as home:
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_DATA_HOME": os.path.join(home, "share"),
               "XDG_DATA_DIRS": os.path.join(prefix, "share"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "XDG_CONFIG_DIRS": os.path.join(prefix, "etc", "xdg")}
        if subprocess.run(["sh", "-c", "command -v QuorNotify64"], env=env, capture_output=True).returncode == 0:
            return ["the program is on the reader's PATH"]
        p = subprocess.run(["/usr/bin/python3", "-c", MENU_READER], env=env, capture_output=True, text=True)
        if p.returncode != 0:
            return ["the menu reader failed: %s" % p.stderr]
        listed = [line.split("\t") for line in p.stdout.splitlines()]
        ours = [entry for entry in listed if entry[0] == DESKTOP_ID + ".desktop"]
        if ours != [[DESKTOP_ID + ".desktop", os.path.join(prefix, "bin", "QuorNotify64"), "True"]]:
            return ["the menu reader lists %r, not the entry of the installed program" % listed]
    return []


def run_validator(argv):
    p = subprocess.run(argv, capture_output=True, text=True)
    out = (p.stdout + p.stderr).strip()
    # desktop-file-validate prints hints without failing; errors and warnings count.
    bad = p.returncode != 0 or re.search(r"\b(error|warning)\b", out, re.IGNORECASE)
    return ["%s: exit %d\n%s" % (" ".join(argv), p.returncode, out)] if bad else []


def check_after_local_setup():
    """The README's first command (`bash .ci/setup --local`) into a fresh build folder, then `cmake --install`
    of that folder: every file of a full build's install is there."""
    source = os.environ["QN_SOURCE_DIR"]
    with tempfile.TemporaryDirectory(prefix="qn-local-setup-") as work:
        build = os.path.join(work, "build")
        env = dict(os.environ, BUILD_DIR=build, QN_JOBS=os.environ.get("QN_JOBS", "4"))
        p = subprocess.run(["bash", os.path.join(source, ".ci", "setup"), "--local"], cwd=source, env=env,
                           capture_output=True, text=True)
        if p.returncode != 0:
            return [".ci/setup --local failed:\n" + p.stdout + p.stderr]
        prefix = os.path.join(work, "prefix")
        p = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
        if p.returncode != 0:
            return ["cmake --install after .ci/setup --local failed:\n" + p.stdout + p.stderr]
        return check_layout(prefix)


def main():
    check = sys.argv[1]
    if check == "after_local_setup":
        faults = check_after_local_setup()
        for f in faults:
            print("FAIL:", f)
        print("%s: %s" % (check, "failed" if faults else "ok"))
        sys.exit(1 if faults else 0)
    # A prefix with characters that a desktop entry's command line must quote.
    with tempfile.TemporaryDirectory(prefix="qn-install- (x) ") as prefix:
        install(prefix)
        if check == "layout":
            faults = check_layout(prefix)
        elif check == "desktop_entries":
            faults = []
            for path in ("share/applications/%s.desktop" % DESKTOP_ID, "etc/xdg/autostart/%s.desktop" % DESKTOP_ID):
                faults += run_validator(["desktop-file-validate", os.path.join(prefix, path)])
        elif check == "autostart":
            faults = check_autostart(prefix)
        elif check == "menu_reader":
            faults = check_menu_reader(prefix)
        elif check == "run":
            runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package", "installed_run.py")
            code = subprocess.call(["/usr/bin/python3", runner, os.path.join(prefix, "bin", "QuorNotify64")] + sys.argv[2:])
            faults = ["installed_run.py ended with %d" % code] if code else []
        elif check == "metainfo":
            faults = run_validator(["appstreamcli", "validate", "--no-net", "--pedantic",
                                    os.path.join(prefix, "share/metainfo/%s.metainfo.xml" % DESKTOP_ID)])
        else:
            sys.exit("unknown check " + check)
    for f in faults:
        print("FAIL:", f)
    print("%s: %s" % (check, "failed" if faults else "ok"))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
