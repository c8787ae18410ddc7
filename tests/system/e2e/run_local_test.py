#!/usr/bin/python3
"""The README's local run (tools/devstack/run-local.sh) as a user starts it, with its input piped in.

Each case runs the script as a child process with its own work folder and the session bus it would find:
none, a stand-in desktop on a bus at a path (the recording notification server and the test tray host), or
the same desktop on a bus at an abstract address, which the script's private network cannot reach.

    run_local_test.py [unittest arguments]      (QN_BUILD_DIR and QN_SOURCE_DIR name the trees)
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ.get("QN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
sys.path.insert(0, os.path.join(SRC, "tools", "devstack"))
from localstack import PYTHON, Process, json_line_request, read_jsonl, wait_for  # noqa: E402

RUN_LOCAL = os.path.join(SRC, "tools", "devstack", "run-local.sh")
TYPED = b"first\n\n   \nsecond\n"  # two pushes; the empty and the blank line send nothing


class RunLocal(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qn-run-local-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.processes = []
        self.addCleanup(lambda: [p.stop() for p in reversed(self.processes)])

    def desktop(self, address):
        """A stand-in desktop session on a new bus at `address`: (bus address, notifications log, tray socket)."""
        log = os.path.join(self.dir, "desktop.log")
        bus = Process(["dbus-daemon", "--session", "--nofork", "--print-address", "--address=" + address], os.environ,
                      log)
        self.processes.append(bus)
        bus_address = bus.line()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus_address)
        notifications = os.path.join(self.dir, "notifications.jsonl")
        server = Process([PYTHON, os.path.join(SRC, "tests", "notify", "notification_server.py"), notifications,
                          "--modes", "expire", "--default-expire", "200"], env, log)
        self.processes.append(server)
        self.assertEqual(server.line(), "ready")
        tray = os.path.join(self.dir, "tray.sock")
        host = Process([PYTHON, os.path.join(SRC, "tests", "platform", "sni", "tray_host.py"), tray], env, log)
        self.processes.append(host)
        self.assertEqual(host.line(), "ready")
        return bus_address, notifications, tray

    def run_local(self, bus_address, during=None):
        env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS",)}
        env.update(QN_LOCAL_DIR=os.path.join(self.dir, "local"), XDG_RUNTIME_DIR=os.path.join(self.dir, "no-runtime"))
        if bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus_address
        proc = subprocess.run(["bash", RUN_LOCAL], input=TYPED, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, timeout=150)
        out = proc.stdout.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, out + proc.stderr.decode("utf-8", "replace")[-3000:])
        # The end of the input ended the notifier through its normal shutdown: the release request went out.
        self.assertRegex(out, r"notifier ended with 0; last request: PUT /api/v1/app/pushclients/")
        return out

    def assert_player_showed_both(self, out):
        shown = [line.strip() for line in out.splitlines() if "the player displayed: [notice] 로컬 알림" in line]
        self.assertEqual(shown, ["the player displayed: [notice] 로컬 알림 — first (5000 ms)",
                                 "the player displayed: [notice] 로컬 알림 — second (5000 ms)"], out)

    def test_piped_lines_are_sent_and_the_end_of_input_ends_the_run(self):
        out = self.run_local(None)
        self.assertIn("no session bus: the notifier runs on a private bus", out)
        self.assertIn("the player displayed: [notice] 오르빅TV 공지", out)
        self.assert_player_showed_both(out)

    def test_on_a_desktop_the_tray_icon_and_the_pushes_are_on_its_own_bus(self):
        address, notifications, tray = self.desktop("unix:path=" + os.path.join(self.dir, "desktop-bus"))
        out = self.run_local(address)
        self.assertIn("your desktop's session bus (%s)" % address.split(",")[0], out)
        bodies = [n["body"] for n in read_jsonl(notifications) if n.get("call") == "Notify"]
        self.assertIn("로컬 스택에서 보낸 첫 알림입니다.", bodies)
        self.assertEqual([b for b in bodies if b in ("first", "second")], ["first", "second"], bodies)
        # The tray icon registered with the desktop's tray host (and went away with the normal shutdown).
        events = json_line_request(socket.AF_UNIX, tray, {"cmd": "events"})["events"]
        self.assertEqual([e["signal"] for e in events if e["signal"] in ("registered", "unregistered")],
                         ["registered", "unregistered"], events)

    def test_an_abstract_desktop_bus_is_named_and_the_run_falls_back(self):
        address, notifications, _ = self.desktop("unix:abstract=qn-run-local-%d" % os.getpid())
        out = self.run_local(address)
        self.assertIn("your session bus has an abstract address", out)
        self.assert_player_showed_both(out)
        self.assertEqual([n for n in read_jsonl(notifications) if n.get("call") == "Notify"], [])


if __name__ == "__main__":
    unittest.main()
