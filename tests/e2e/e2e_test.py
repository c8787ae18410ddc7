#!/usr/bin/python3
"""End-to-end tests of the notifier exactly as built, with its real peers.

Each test runs in a private network namespace (only loopback, so the built-in ports 1883 and 8443 are
free and nothing reaches outside) whose system trust store also holds this run's test roots, so the
program trusts the signed dev player module and the local push service as the system would. Each test
gets its own HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, an install folder with the notifier one level
below the signed dev player module and the stand-in player program, the broker, the push service and a
private session bus with a recording notification server.

    e2e_test.py [unittest arguments]      (QN_BUILD_DIR and QN_SOURCE_DIR name the trees)
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("QN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("QN_BUILD_DIR", os.path.join(SRC, "build"))
DEVSTACK = os.path.join(SRC, "tools", "devstack")
PYTHON = "/usr/bin/python3"  # Debian's, which has the dbus and gi modules
BROKER_PORT = 1883
SERVICE_PORT = 8443
ACCOUNT = "abc"
AUTH_HEADER = "Authorization: Bearer dev-token"
MODULE_NOT_LOADED = "쿼르플레이어 모듈을 로딩 할 수 없습니다."


def wait_for(predicate, timeout=20.0, step=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def read_jsonl(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def json_line_request(sock_family, address, request, timeout=15.0):
    with socket.socket(sock_family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(address)
        s.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data.decode())


def registry_value(config_home, name):
    """The data bytes of a value of the user's settings store, or None."""
    path = os.path.join(config_home, "QuorNotify64", "registry")
    try:
        with open(path, encoding="ascii") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None
    want = name.encode("utf-16-le").hex().upper()
    for line in lines:
        parts = line.split(" ")
        if parts[0] == "V" and len(parts) >= 3 and parts[1].upper() == want:
            return bytes.fromhex(parts[3] if len(parts) > 3 else "")
    return None


class Process:
    """A child process of the test, ended only by its pid."""

    def __init__(self, argv, env, log_path, stdout=subprocess.PIPE):
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(argv, env=env, stdout=stdout, stderr=self.log, stdin=subprocess.DEVNULL)

    def line(self, timeout=15.0):
        import select
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise AssertionError("no output from %s" % self.proc.args[0])
        return self.proc.stdout.readline().decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Stack:
    """The peers and the install folder of one test."""

    def __init__(self, work, name, module="signed", logged_in=False, sound=True):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.home = os.path.join(self.dir, "home")
        self.config_home = os.path.join(self.home, ".config")
        self.runtime = os.path.join(self.dir, "run")
        for d in (self.home, self.config_home, self.runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.processes = []
        self.notifiers = []
        self._install(work, module, logged_in)
        self._start_peers()

    # --- install folder: app/bin/QuorNotify64 below app/QuorPlayer64.dll, app/QuorPlayer64.exe
    def _install(self, work, module, logged_in):
        self.app = os.path.join(self.dir, "app")
        os.makedirs(os.path.join(self.app, "bin"))
        self.exe = os.path.join(self.app, "bin", "QuorNotify64")
        shutil.copy2(os.path.join(BUILD, "QuorNotify64"), self.exe)
        devplayer = os.path.join(BUILD, "tools", "devplayer")
        shutil.copy2(os.path.join(devplayer, "QuorPlayer64.exe"), os.path.join(self.app, "QuorPlayer64.exe"))
        self.module = os.path.join(self.app, "QuorPlayer64.dll")
        self.calls = os.path.join(self.dir, "calls.jsonl")
        self.control = os.path.join(self.dir, "player.sock")
        self.standin_log = os.path.join(self.dir, "standin.jsonl")
        if module != "absent":
            shutil.copy2(os.path.join(devplayer, "QuorPlayer64.dll"), self.module)
            subprocess.run(["bash", os.path.join(DEVSTACK, "sign-module.sh"), os.path.join(work, "pki"), self.module],
                           check=True, stdout=subprocess.DEVNULL)
            if module == "tampered":
                with open(self.module, "r+b") as f:
                    f.seek(100)
                    b = f.read(1)
                    f.seek(100)
                    f.write(bytes([b[0] ^ 0xFF]))
            with open(self.module + ".json", "w") as f:
                json.dump({"loggedIn": logged_in, "callLog": self.calls, "control": self.control}, f)
        self.fakebin = os.path.join(self.dir, "fakebin")
        os.makedirs(self.fakebin)
        self.opened_log = os.path.join(self.dir, "opened.log")
        with open(os.path.join(self.fakebin, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % self.opened_log)
        os.chmod(os.path.join(self.fakebin, "xdg-open"), 0o755)

    def _start_peers(self):
        env = dict(os.environ)
        log = os.path.join(self.dir, "peers.log")
        broker = Process(["node", os.path.join(DEVSTACK, "broker.js"), str(BROKER_PORT), "--control", "0"], env, log)
        self.processes.append(broker)
        assert broker.line() == str(BROKER_PORT)
        self.broker_control = int(broker.line().split()[1])
        self.requests = os.path.join(self.dir, "requests.jsonl")
        service = Process([PYTHON, os.path.join(DEVSTACK, "push_service.py"), "--port", str(SERVICE_PORT),
                           "--cert", os.path.join(WORK, "tls", "server.pem"),
                           "--key", os.path.join(WORK, "tls", "server.key"), "--log", self.requests,
                           "--auth-header", AUTH_HEADER, "--account-name", ACCOUNT], env, log)
        self.processes.append(service)
        assert service.line() == str(SERVICE_PORT)
        bus = Process(["dbus-daemon", "--session", "--nofork", "--print-address",
                       "--address=unix:path=" + os.path.join(self.dir, "bus")], env, log)
        self.processes.append(bus)
        self.bus_address = bus.line()
        self.notifications = os.path.join(self.dir, "notifications.jsonl")
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        server = Process([PYTHON, os.path.join(SRC, "tests", "notify", "notification_server.py"), self.notifications,
                          "--modes", "expire", "--default-expire", "200"], env, log)
        self.processes.append(server)
        assert server.line() == "ready"

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QN_", "XDG_", "DBUS_"))}
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.config_home, XDG_RUNTIME_DIR=self.runtime,
                   DBUS_SESSION_BUS_ADDRESS=self.bus_address, QN_STANDIN_LOG=self.standin_log,
                   PATH=self.fakebin + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        return env

    def start_notifier(self):
        proc = subprocess.Popen([self.exe], env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "notifier.err"), "ab"))
        self.notifiers.append(proc)
        return proc

    def broker(self, request):
        return json_line_request(socket.AF_INET, ("127.0.0.1", self.broker_control), request)

    def player(self, request):
        return json_line_request(socket.AF_UNIX, self.control, request)

    def wait_connected(self, count=1):
        """The CONNECTs the broker has seen, once there are `count`; returns the last one."""
        connects = wait_for(lambda: (lambda c: c if len(c) >= count else None)(self.broker({"cmd": "connects"})["connects"]),
                            timeout=20, what="%d broker connection(s)" % count)
        return connects[-1]

    def publish(self, client_id, payload):
        answer = self.broker({"cmd": "publish", "client": client_id, "payload": payload})
        assert answer["ok"], answer

    def calls_named(self, name):
        return [c for c in read_jsonl(self.calls) if c.get("call") == name]

    def http_requests(self):
        out = []
        for r in read_jsonl(self.requests):
            if "method" in r:
                r["body_text"] = base64.b64decode(r["body"]).decode("utf-8", "replace")
                out.append(r)
        return out

    def close(self):
        for proc in self.notifiers:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for p in reversed(self.processes):
            p.stop()


WORK = None


class EndToEnd(unittest.TestCase):
    def stack(self, **kwargs):
        s = Stack(WORK, self.id().split(".")[-1], **kwargs)
        self.addCleanup(s.close)
        return s

    def running_notifier(self, stack):
        proc = stack.start_notifier()
        connect = stack.wait_connected()
        self.assertIsNone(proc.poll(), "the notifier ended early")
        return proc, connect["id"]

    def test_push_is_shown_by_the_player_with_every_argument(self):
        s = self.stack()
        _, client_id = self.running_notifier(s)
        self.assertRegex(client_id, r"^v1_[0-9A-F]{32}_x64$")
        s.publish(client_id, {"push_type": "all_push", "hit_uri": "/hit?m=1", "expireTimeMillis": 7000,
                              "all_push": {"title": "새 소식", "description": "본문", "imageUrl": "https://img/x.png",
                                           "link": "https://example.invalid/a", "uniqMessageId": 3}})
        shown = wait_for(lambda: s.calls_named("ShowNotification"), what="ShowNotification")
        n = shown[-1]
        self.assertEqual((n["live"], n["title"], n["text"], n["imageUrl"]), (False, "새 소식", "본문", "https://img/x.png"))
        self.assertEqual(n["hitUrl"], "https://127.0.0.1:8443/hit?m=1")
        self.assertEqual((n["impressionUrl"], n["cancelUrl"]), ("", ""))
        self.assertEqual(n["deviceId"], client_id + "@windows")
        self.assertEqual(n["showTimeMs"], 7000)
        self.assertRegex(n["callback"], r"^hWnd [0-9A-F]{16}:40f:([0-9A-F]{16}):\1$")

    def test_click_starts_the_player_program_with_the_link(self):
        s = self.stack()
        _, client_id = self.running_notifier(s)
        s.publish(client_id, {"push_type": "channel_subscribe",
                              "channel_subscribe": {"channelName": "채널", "liveTitle": "방송 중", "liveLinkId": 77}})
        wait_for(lambda: s.calls_named("ShowNotification"), what="ShowNotification")
        self.assertTrue(s.player({"cmd": "click"})["ok"])
        started = wait_for(lambda: read_jsonl(s.standin_log), what="the player program")
        self.assertEqual(started[0]["argv"][1:], ["live://127.0.0.1/?livelinkid=77"])
        self.assertTrue(s.player({"cmd": "click"})["ok"])  # the same click again opens nothing
        time.sleep(0.5)
        self.assertEqual(len(read_jsonl(s.standin_log)), 1)

    def test_logged_in_registers_and_a_logout_request_logs_out(self):
        s = self.stack(logged_in=True)
        _, client_id = self.running_notifier(s)
        path = "/api/v1/app/pushclients/%s@windows" % client_id
        wait_for(lambda: [r for r in s.http_requests() if r["method"] == "PUT" and r["target"] == path][1:],
                 what="the registration")
        methods = [(r["method"], r["target"]) for r in s.http_requests()]
        self.assertEqual(methods[:4], [("GET", "/api/v1/app/my?fields=-*,name"), ("PUT", path),
                                       ("POST", "/api/v1/app/pushclients"), ("PUT", path)])
        self.assertTrue(s.player({"cmd": "logout-request"})["ok"])
        logout = wait_for(lambda: [r for r in s.http_requests() if r["target"] == path + "/logout"], what="logout")
        self.assertEqual(logout[0]["method"], "POST")
        wait_for(lambda: s.calls_named("CompleteLogout"), what="CompleteLogout")

    def test_second_start_exits_at_once_without_a_request(self):
        s = self.stack()
        first, _ = self.running_notifier(s)
        requests_before = len(s.http_requests())
        second = s.start_notifier()
        self.assertEqual(second.wait(10), 255)
        time.sleep(0.5)
        self.assertEqual(len(s.broker({"cmd": "connects"})["connects"]), 1)
        self.assertEqual(len(s.http_requests()), requests_before)
        self.assertIsNone(first.poll())

    def test_start_after_the_first_was_killed_runs(self):
        s = self.stack()
        first, _ = self.running_notifier(s)
        first.kill()
        first.wait()
        second = s.start_notifier()
        s.wait_connected(count=2)
        time.sleep(0.3)
        self.assertIsNone(second.poll(), "the second notifier should run")

    def check_balloons_without_player(self, module):
        s = self.stack(module=module)
        self.running_notifier(s)
        notes = wait_for(lambda: [n for n in read_jsonl(s.notifications) if n.get("method") == "Notify"],
                         what="the start-up balloon")
        self.assertEqual((notes[0]["summary"], notes[0]["body"]), ("va vir", MODULE_NOT_LOADED))
        client_id = s.broker({"cmd": "connects"})["connects"][-1]["id"]
        s.publish(client_id, {"push_type": "target_push",
                              "target_push": {"title": "알림", "description": "내용", "link": "https://example.invalid/b"}})
        shown = wait_for(lambda: [n for n in read_jsonl(s.notifications) if n.get("method") == "Notify"][1:],
                         what="the push as a desktop notification")
        self.assertEqual((shown[0]["summary"], shown[0]["body"]), ("알림", "내용"))
        self.assertEqual(s.calls_named("ShowNotification"), [])

    def test_without_player_module_pushes_become_desktop_notifications(self):
        self.check_balloons_without_player("absent")

    def test_tampered_player_module_is_not_loaded(self):
        self.check_balloons_without_player("tampered")

    def test_normal_exit_sends_the_release_and_saves_the_sound_setting(self):
        s = self.stack()
        proc, client_id = self.running_notifier(s)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0)
        release = [r for r in s.http_requests() if r["method"] == "PUT"]
        self.assertEqual(release[-1]["target"], "/api/v1/app/pushclients/%s@windows" % client_id)
        self.assertEqual(release[-1]["body_text"], '{\n"canTakeEventPush": false,\n"canTakeBroadcastingPush": false\n}\n')
        self.assertEqual(registry_value(s.config_home, "NotifySound"), b"\x01\x00\x00\x00")
        self.assertEqual(len(s.calls_named("DestroyClient")), 1)
        self.assertEqual(len(s.calls_named("Uninitialize")), 1)


def make_roots(work):
    subprocess.run(["bash", os.path.join(DEVSTACK, "make-test-pki.sh"), os.path.join(work, "pki")], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["bash", os.path.join(DEVSTACK, "make-test-certs.sh"), os.path.join(work, "tls")], check=True,
                   stdout=subprocess.DEVNULL)
    roots = os.path.join(work, "roots.pem")
    with open(roots, "wb") as out:
        for pem in (os.path.join(work, "pki", "root.pem"), os.path.join(work, "tls", "ca.pem")):
            with open(pem, "rb") as f:
                out.write(f.read())
    return roots


def main():
    global WORK
    inside = os.environ.get("QN_E2E_WORK")
    if inside is None:
        work = tempfile.mkdtemp(prefix="qn-e2e-")
        try:
            roots = make_roots(work)
            env = dict(os.environ, QN_E2E_WORK=work, QN_SOURCE_DIR=SRC, QN_BUILD_DIR=BUILD)
            code = subprocess.call([os.path.join(DEVSTACK, "in-private-net.sh"), roots, PYTHON,
                                    os.path.abspath(__file__)] + sys.argv[1:], env=env)
        finally:
            if not os.environ.get("QN_KEEP_TEMP"):
                shutil.rmtree(work, ignore_errors=True)
        sys.exit(code)
    WORK = inside
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
