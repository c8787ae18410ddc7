#!/usr/bin/python3
"""Runs the notifier as built against the local stack and shows what it displays.

The broker, the push service and the signed dev player module run with the notifier in a private
network whose trust store holds this run's test roots (build/local/). A sample push is sent at once;
each line read afterwards (typed, or piped in) is sent as one more push, an empty line sends nothing.
Ctrl-C, or the end of the input (Ctrl-D, a closed pipe), ends the notifier through its normal shutdown
and then the stack.

With --cluster the broker is the clustered one (three broker nodes sharing a Redis server behind a TCP
load balancer on the same 127.0.0.1:1883, docs/deployment.md); each push is published on a node other than
the one that holds the notifier's connection.

Inside a desktop session (a session bus with a notification server and a StatusNotifierItem host) the
notifier uses the desktop's own session bus, so its tray icon and menu are on the desktop and every push
is a desktop notification there (the dev player module is loaded but gives no pop-up of its own). That
needs the bus at a path: an abstract socket address cannot be reached from the private network, and then,
as without a desktop, the notifier runs on a private bus and the dev player's pop-ups are printed here.
"""
import os
import select
import signal
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from localstack import BUILD, Stack, call_in_private_net, wait_for  # noqa: E402

NOTIFICATIONS = "org.freedesktop.Notifications"
TRAY_WATCHER = "org.kde.StatusNotifierWatcher"
# Without the player's pop-ups the notifier shows one desktop notification at a time, each for the push's
# display time (5 s when the push names none).
SHOW_SECONDS = 5.5

stop_requested = False


def on_signal(signum, frame):
    global stop_requested
    stop_requested = True


def session_bus_address():
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    if address:
        return address
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime and os.path.exists(os.path.join(runtime, "bus")):
        return "unix:path=" + os.path.join(runtime, "bus")
    return None


def path_address(address):
    """The first entry of a D-Bus address that names a socket by its path, or None."""
    for entry in address.split(";"):
        transport, _, params = entry.partition(":")
        keys = dict(p.partition("=")[::2] for p in params.split(",") if p)
        if transport == "unix" and "path" in keys:
            return "unix:path=" + keys["path"]
    return None


def desktop_bus():
    """(address to use or None, one line saying why)."""
    address = session_bus_address()
    if not address:
        return None, "no session bus: the notifier runs on a private bus"
    try:
        import dbus
        bus = dbus.bus.BusConnection(address)
        have = [bus.name_has_owner(n) for n in (NOTIFICATIONS, TRAY_WATCHER)]
        bus.close()
    except Exception as e:  # noqa: BLE001 - any failure means: no desktop to show on
        return None, "the session bus did not answer (%s): the notifier runs on a private bus" % e.__class__.__name__
    if not all(have):
        missing = [what for what, ok in zip(("a notification server", "a tray host"), have) if not ok]
        return None, "no desktop session (the session bus has no %s): the notifier runs on a private bus" % (
            " and no ".join(missing))
    usable = path_address(address)
    if not usable:
        return None, ("your session bus has an abstract address (%s), which the private network cannot reach: "
                      "the notifier runs on a private bus" % address)
    return usable, "your desktop's session bus (%s): the tray icon and the notifications appear there" % usable


def show_new_notifications(stack, seen):
    shown = stack.calls_named("ShowNotification")
    for n in shown[seen:]:
        print("  the player displayed: [%s] %s — %s (%d ms)" % (
            "live" if n["live"] else "notice", n["title"], n["text"], n["showTimeMs"]), flush=True)
    return len(shown)


class Lines:
    """Complete lines of a file descriptor, read without blocking; `ended` once it has reached its end."""

    def __init__(self, fd):
        self.fd = fd
        self.buffered = b""
        self.ended = fd is None

    def read(self, timeout):
        if self.ended:
            time.sleep(timeout)
            return []
        if select.select([self.fd], [], [], timeout)[0]:
            chunk = os.read(self.fd, 65536)
            if chunk:
                self.buffered += chunk
            else:
                self.ended = True
                if self.buffered:
                    self.buffered += b"\n"  # a last line without its end still counts
        lines = self.buffered.split(b"\n")
        self.buffered = lines.pop()
        return [line.decode("utf-8", "replace").strip() for line in lines]


def inside(work):
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    desktop = os.environ.get("QN_LOCAL_DESKTOP_BUS") or None
    cluster = os.environ.get("QN_LOCAL_CLUSTER") == "1"
    stack = Stack(work, "run", logged_in=True, session_bus=desktop, player_instance=not desktop, cluster=cluster)
    try:
        print("%s on 127.0.0.1:1883, push service on https://127.0.0.1:8443, player module signed" % (
            "three broker nodes with Redis behind a TCP load balancer" if cluster else "broker"), flush=True)
        notifier = stack.start_notifier()
        client_id = stack.wait_connected()["id"]
        print("notifier running (pid %d), connected as %s" % (notifier.pid, client_id), flush=True)

        def publish(client_id, payload):
            if not cluster:
                return stack.publish(client_id, payload)
            held = stack.cluster.node_of(client_id)
            node = next((i for i in stack.cluster.live() if i != held), held)
            answer = stack.cluster.request(node, {"cmd": "publish", "client": client_id, "payload": payload})
            assert answer["ok"], answer
            print("  published on node %d, the notifier is on node %d" % (node + 1, held + 1), flush=True)

        sent = 1
        publish(client_id, {"push_type": "all_push", "all_push": {
            "title": "오르빅TV 공지", "description": "로컬 스택에서 보낸 첫 알림입니다.",
            "link": "live://127.0.0.1/?livelinkid=1", "uniqMessageId": sent}})
        seen = 0
        shown_by = time.monotonic() + SHOW_SECONDS  # when the desktop has shown everything sent
        if desktop:
            print("  sent the sample push: look for it on your desktop", flush=True)
        else:
            wait_for(lambda: stack.calls_named("ShowNotification"), what="the sample push")
            seen = show_new_notifications(stack, 0)
        print("type a line and Enter to send it as a push; Ctrl-C or Ctrl-D to end", flush=True)
        lines = Lines(sys.stdin.fileno() if sys.stdin else None)
        while not stop_requested and notifier.poll() is None and not lines.ended:
            for line in lines.read(0.2):
                if not line:
                    continue
                sent += 1
                publish(client_id, {"push_type": "all_push", "all_push": {
                    "title": "로컬 알림", "description": line, "uniqMessageId": sent}})
                if desktop:
                    shown_by = max(shown_by, time.monotonic()) + SHOW_SECONDS
                    print("  sent: %s" % line, flush=True)
            seen = show_new_notifications(stack, seen)
        # What was sent before the end of the input is shown before the notifier ends: here the player's
        # pop-ups are awaited; the desktop's notifications, which cannot be seen from here, get their time.
        deadline = min(shown_by, time.monotonic() + 60) if desktop else time.monotonic() + 10
        while notifier.poll() is None and not stop_requested and time.monotonic() < deadline:
            if not desktop and seen >= sent:
                break
            time.sleep(0.1)
            if not desktop:
                seen = show_new_notifications(stack, seen)
        if notifier.poll() is None:
            notifier.send_signal(signal.SIGTERM)
        code = notifier.wait(30)
        releases = [r for r in stack.http_requests() if r["method"] == "PUT"]
        print("notifier ended with %d; last request: %s %s" % (
            code, releases[-1]["method"] if releases else "-", releases[-1]["target"] if releases else "-"))
        return 0 if code == 0 else 1
    finally:
        stack.close()


def main():
    work = os.environ.get("QN_LOCAL_WORK")
    if work:
        sys.exit(inside(work))
    args = sys.argv[1:]
    if args not in ([], ["--cluster"]):
        sys.exit("usage: run-local.sh [--cluster]")
    for f in ("QuorNotify64", "tools/devplayer/QuorPlayer64.dll"):
        if not os.path.exists(os.path.join(BUILD, f)):
            sys.exit("build the program first: bash .ci/setup --local")
    work = os.environ.get("QN_LOCAL_DIR") or os.path.join(BUILD, "local")  # the tests give each run its own
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    bus, why = desktop_bus()
    print(why, flush=True)
    env = dict(os.environ, QN_LOCAL_WORK=work, QN_LOCAL_CLUSTER="1" if args else "0")
    env.pop("QN_LOCAL_DESKTOP_BUS", None)
    if bus:
        env["QN_LOCAL_DESKTOP_BUS"] = bus
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the stack inside ends itself on Ctrl-C
    sys.exit(call_in_private_net(work, __file__, env))


if __name__ == "__main__":
    main()
