#!/usr/bin/python3
"""Runs of an installed notifier (the Debian package's /usr/bin/QuorNotify64, or one that `cmake --install`
put in a prefix) with its real peers, as .ci/package-test does them. The peers and the private network are
those of the end-to-end tests.

- No player installed: it starts, connects, shows a push as a desktop notification (on the run's private
  bus), and ends with status 0 on SIGTERM after the release request.
- The signed dev player installed in /usr/lib/quorplayer/ as a player's package installs it (root's
  files, folder 0755, module, signature and config 0644, program 0755): the notifier loads that module,
  registers, shows the push through it, starts that player program from the tray menu, ends with 0.
- The same folder with a file or the folder itself open to other users: the module is not loaded, the
  start-up balloon says so and the push comes as a desktop notification.

/usr/lib/quorplayer/ is a folder of the run's own mount namespace: nothing of the machine's changes.

    installed_run.py PROGRAM      (QN_KEEP_TEMP=1 keeps the run's home, with its settings, in $TMPDIR;
                                   QN_BUILD_DIR names the tree with the dev player)
"""
import functools
import os
import signal
import socket
import subprocess
import sys

SRC = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "devstack"))
from localstack import (MODULE_NOT_LOADED, PYTHON, Process, Stack, json_line_request, private_folder,  # noqa: E402
                        read_jsonl, registry_value, wait_for, work_in_private_net)

TITLE = "설치된 알림"
PUSH = {"push_type": "target_push",
        "target_push": {"title": TITLE, "description": "패키지", "link": "https://example.invalid/p"}}
# The first of the installed player's folders that the notifier is built with (QN_PLAYER_DIRS).
PLAYER_DIR = "/usr/lib/quorplayer"
# What a player's package installs there, with the modes it gives them.
PLAYER_FILES = (("QuorPlayer64.dll", 0o644), ("QuorPlayer64.dll.p7s", 0o644), ("QuorPlayer64.dll.json", 0o644),
                ("QuorPlayer64.exe", 0o755))
RUN_PLAYER_LABEL = "쿼르플레이어 실행"
# Installed player folders that other users could have changed: (case, file or "" for the folder, mode).
OPEN_PLAYER_FOLDERS = (("installed-player-group-writable-folder", "", 0o775),
                       ("installed-player-module-writable-by-others", "QuorPlayer64.dll", 0o646))


def start(s):
    proc = s.start_notifier()
    client_id = s.wait_connected()["id"]
    if proc.poll() is not None:
        raise AssertionError("the installed notifier ended early with %s" % proc.returncode)
    return proc, client_id


def desktop_notification(s, summary, what):
    return wait_for(lambda: [n for n in read_jsonl(s.notifications)
                             if n.get("call") == "Notify" and n.get("summary") == summary], what=what)[0]


def desktop_notification_count(s):
    return len([n for n in read_jsonl(s.notifications) if n.get("call") == "Notify"])


def end_with_sigterm(s, proc, client_id):
    proc.send_signal(signal.SIGTERM)
    code = proc.wait(20)
    if code != 0:
        raise AssertionError("the installed notifier ended with %d on SIGTERM" % code)
    release = [r for r in s.http_requests() if r["method"] == "PUT"]
    if not release or release[-1]["target"] != "/api/v1/app/pushclients/%s@windows" % client_id:
        raise AssertionError("no release request before the exit")
    if registry_value(s.config_home, "NotifySound") is None:
        raise AssertionError("the sound setting was not saved")


def run_without_player(work, program):
    s = Stack(work, "installed", module="absent", program=program)
    try:
        proc, client_id = start(s)
        s.publish(client_id, PUSH)
        shown = desktop_notification(s, TITLE, "the push as a desktop notification")
        if (shown["body"], shown["appIcon"]) != ("패키지", "quornotify64"):
            raise AssertionError("the notification was %r" % shown)
        end_with_sigterm(s, proc, client_id)
    finally:
        s.close()
    print("%s: started, showed the push, ended with 0 on SIGTERM; home %s" % (program, s.home))


def installed_player_stack(work, program, name, logged_in=False):
    """A stack whose player files are in PLAYER_DIR (a private folder the caller holds)."""
    return Stack(work, name, module="signed", logged_in=logged_in, program=program, player_dir=PLAYER_DIR)


def own_as_a_package():
    """The player's files as its package installs them: root's, with the package's modes."""
    os.chmod(PLAYER_DIR, 0o755)
    for file, mode in PLAYER_FILES:
        path = os.path.join(PLAYER_DIR, file)
        os.chown(path, 0, 0)
        os.chmod(path, mode)
    if sorted(os.listdir(PLAYER_DIR)) != sorted(f for f, _ in PLAYER_FILES):
        raise AssertionError("the player folder holds %r" % os.listdir(PLAYER_DIR))


def start_tray_host(s):
    control = os.path.join(s.dir, "tray.sock")
    host = Process([PYTHON, os.path.join(SRC, "tests", "platform", "sni", "tray_host.py"), control],
                   dict(os.environ, DBUS_SESSION_BUS_ADDRESS=s.bus_address), os.path.join(s.dir, "peers.log"))
    s.processes.append(host)
    if host.line() != "ready":
        raise AssertionError("the tray host did not start")
    return lambda request: json_line_request(socket.AF_UNIX, control, request)


def run_with_installed_player(work, program):
    with private_folder(PLAYER_DIR, os.path.join(work, "overlay")):
        s = installed_player_stack(work, program, "installed-player", logged_in=True)
        try:
            own_as_a_package()
            tray = start_tray_host(s)
            proc, client_id = start(s)
            # No module is on the way up from the program, so the one that runs is the installed one.
            loaded = wait_for(lambda: s.calls_named("GetPlayerFunctions"), what="the module's first call")[0]
            if (loaded["config"], loaded["configStatus"], loaded["accepted"]) != (s.module + ".json", "ok", True):
                raise AssertionError("the module did not take the installed config: %r" % loaded)
            path = "/api/v1/app/pushclients/%s@windows" % client_id
            wait_for(lambda: [r for r in s.http_requests() if r["method"] == "PUT" and r["target"] == path][1:],
                     what="the registration")
            methods = [(r["method"], r["target"]) for r in s.http_requests()][:4]
            if methods != [("GET", "/api/v1/app/my?fields=-*,name"), ("PUT", path),
                           ("POST", "/api/v1/app/pushclients"), ("PUT", path)]:
                raise AssertionError("the registration went %r" % methods)
            s.publish(client_id, PUSH)
            shown = wait_for(lambda: [c for c in s.calls_named("ShowNotification") if c["title"] == TITLE],
                             what="the push through the installed player")[0]
            if shown["text"] != "패키지":
                raise AssertionError("the player showed %r" % shown)
            if desktop_notification_count(s):
                raise AssertionError("a desktop notification was shown beside the player")
            # The tray menu's "run the player" starts the installed player's program.
            if tray({"cmd": "wait", "signal": "registered", "count": 1, "timeout": 20}).get("timeout"):
                raise AssertionError("the tray icon did not register")
            # A tray opens the menu (AboutToShow builds it) and clicks the item by what it reads.
            tray({"cmd": "call", "target": "menu", "method": "AboutToShow", "signature": "i", "args": [0]})
            items = tray({"cmd": "layout"})["layout"]["children"]
            run_player = [i["id"] for i in items if i["props"].get("label") == RUN_PLAYER_LABEL]
            if not run_player:
                raise AssertionError("the menu has no %r: %r" % (RUN_PLAYER_LABEL, items))
            answer = tray({"cmd": "call", "target": "menu", "method": "Event", "signature": "isvu",
                           "args": [run_player[0], "clicked", "", 0]})
            if "error" in answer:
                raise AssertionError("the menu's event failed: %r" % answer)
            started = wait_for(lambda: read_jsonl(s.standin_log), what="the installed player program")
            if started[0]["argv"] != [os.path.join(PLAYER_DIR, "QuorPlayer64.exe")]:
                raise AssertionError("the player program ran as %r" % started[0]["argv"])
            end_with_sigterm(s, proc, client_id)
        finally:
            s.close()
    print("%s: loaded the module installed in %s, registered, showed the push through it, started its program "
          "from the menu, ended with 0 on SIGTERM" % (program, PLAYER_DIR))


def run_with_open_player_folder(work, program, *, name, file, mode):
    with private_folder(PLAYER_DIR, os.path.join(work, "overlay")):
        s = installed_player_stack(work, program, name)
        try:
            own_as_a_package()
            os.chmod(os.path.join(PLAYER_DIR, file), mode)
            proc, client_id = start(s)
            first = wait_for(lambda: [n for n in read_jsonl(s.notifications) if n.get("call") == "Notify"],
                             what="the start-up balloon")[0]
            if (first["summary"], first["body"]) != MODULE_NOT_LOADED:
                raise AssertionError("the first notification was %r" % first)
            s.publish(client_id, PUSH)
            desktop_notification(s, TITLE, "the push as a desktop notification")
            if read_jsonl(s.calls):
                raise AssertionError("the module in a folder open to others ran: %r" % read_jsonl(s.calls)[:3])
            end_with_sigterm(s, proc, client_id)
        finally:
            s.close()
    print("%s: %s%s with mode %o: the module was not loaded, the push came as a desktop notification"
          % (program, PLAYER_DIR, "/" + file if file else "", mode))


# The cases, each on a stack of its own (.ci/package-test looks at the home of "installed" after the purge).
CASES = {"installed": run_without_player,
         "installed-player": run_with_installed_player}
CASES.update({name: functools.partial(run_with_open_player_folder, name=name, file=file, mode=mode)
              for name, file, mode in OPEN_PLAYER_FOLDERS})


def main():
    program = os.path.abspath(sys.argv[1])
    cases = sys.argv[2:]
    unknown = [c for c in cases if c not in CASES]
    if unknown:
        sys.exit("unknown case %s; the cases: %s" % (", ".join(unknown), ", ".join(CASES)))
    if not cases and "QN_E2E_WORK" not in os.environ:
        # Every case in a private network of its own (a run of this script each): a stack's ports are not
        # free again at once after the one before it ended.
        failed = [c for c in CASES if subprocess.call([PYTHON, os.path.abspath(__file__), program, c]) != 0]
        if failed:
            sys.exit("failed: " + ", ".join(failed))
        return
    work = work_in_private_net(__file__, "qn-package-")
    for case in cases:
        CASES[case](work, program)


if __name__ == "__main__":
    main()
