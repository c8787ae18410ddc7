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
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "devstack"))
from localstack import (BUILD, MODULE_NOT_LOADED, PYTHON, SRC, Process, Stack, read_jsonl, registry_value,  # noqa: E402
                        wait_for, work_in_private_net)

TITLE = "오르빅TV va vir-64비트"
NOT_CONNECTED = TITLE + "(연결 안 됨)"
INFO, WARNING, DEBUG = 6, 4, 7
with open(os.path.join(BUILD, "generated", "qn_settings.h"), encoding="utf-8") as _settings:
    STARTED = "started, version " + re.search(r'QN_VERSION_TEXT "([^"]*)"', _settings.read()).group(1)
# What the diagnostics must never hold: the player's user agent and header block, the account name.
USER_AGENT = "QuorPlayer64/7.7 (agent of the diagnostics test)"
ACCOUNT_NAME = "계정이름-e2e"
PRIVATE_TEXTS = (USER_AGENT, "QuorPlayer64/7.7", "Authorization", "Bearer", "dev-token", ACCOUNT_NAME)


WORK = None


class EndToEnd(unittest.TestCase):
    def stack(self, name=None, **kwargs):
        # The folder's name is short when the test's is long: the bus socket's path must fit.
        s = Stack(WORK, name or self.id().split(".")[-1], **kwargs)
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
        # Picked by title: the login prompt is shown through the player too, 5 s after the start.
        n = wait_for(lambda: [c for c in s.calls_named("ShowNotification") if c["title"] == "새 소식"],
                     what="ShowNotification")[0]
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
        # The push's own notification is clicked by its index: the login prompt, shown through the player
        # 5 s after the start, may have come after it on a slow machine.
        index = wait_for(lambda: [i for i, n in enumerate(s.calls_named("ShowNotification"))
                                  if n["title"] == "채널"], what="ShowNotification")[0]
        self.assertTrue(s.player({"cmd": "click", "index": index})["ok"])
        started = wait_for(lambda: read_jsonl(s.standin_log), what="the player program")
        self.assertEqual(started[0]["argv"][1:], ["live://127.0.0.1/?livelinkid=77"])
        self.assertTrue(s.player({"cmd": "click", "index": index})["ok"])  # the same click again opens nothing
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
        notes = wait_for(lambda: [n for n in read_jsonl(s.notifications) if n.get("call") == "Notify"],
                         what="the start-up balloon")
        self.assertEqual((notes[0]["summary"], notes[0]["body"]), MODULE_NOT_LOADED)
        # Repeated on every start: normal urgency, and not kept in the desktop's history.
        self.assertEqual({k: (notes[0]["hintTypes"][k], notes[0]["hints"][k]) for k in ("urgency", "transient")},
                         {"urgency": ("y", 1), "transient": ("b", True)})
        client_id = s.broker({"cmd": "connects"})["connects"][-1]["id"]
        s.publish(client_id, {"push_type": "target_push",
                              "target_push": {"title": "알림", "description": "내용", "link": "https://example.invalid/b"}})
        shown = wait_for(lambda: [n for n in read_jsonl(s.notifications) if n.get("call") == "Notify"][1:],
                         what="the push as a desktop notification")
        self.assertEqual((shown[0]["summary"], shown[0]["body"]), ("알림", "내용"))
        self.assertEqual((shown[0]["appName"], shown[0]["appIcon"], shown[0]["actions"]),
                         ("QuorNotify64", "quornotify64", ["default", "열기"]))
        self.assertEqual(shown[0]["hints"]["desktop-entry"], os.environ["QN_DESKTOP_ID"])
        self.assertNotIn("transient", shown[0]["hints"])
        self.assertEqual(s.calls_named("ShowNotification"), [])

    def test_without_player_module_pushes_become_desktop_notifications(self):
        self.check_balloons_without_player("absent")

    def test_tampered_player_module_is_not_loaded(self):
        self.check_balloons_without_player("tampered")

    def test_a_notification_server_that_comes_later_or_comes_back_gets_the_next_push(self):
        # The session starts the notifier before its notification server, on a bus that starts no service
        # on demand (the machine's notification servers would be started on a bus with the default ones).
        folder = os.path.join(WORK, "late-server-bus")
        os.makedirs(folder)
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
                    '<busconfig><type>session</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>'
                    '<allow own="*"/></policy></busconfig>\n' % os.path.join(folder, "bus"))
        bus = Process(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"], dict(os.environ),
                      os.path.join(folder, "dbus-daemon.log"))
        self.addCleanup(bus.stop)
        address = bus.line()
        # The bus itself says when the notifier has looked for a server (a call to the notification service
        # that nobody answers yet): push 1 must have been looked for before the server starts.
        looks_path = os.path.join(folder, "looks.log")
        looks_out = open(looks_path, "wb")
        self.addCleanup(looks_out.close)
        monitor = Process(["dbus-monitor", "--address", address, "--profile",
                           "type='method_call',interface='org.freedesktop.Notifications'"], dict(os.environ),
                          os.path.join(folder, "dbus-monitor.log"), stdout=looks_out)
        self.addCleanup(monitor.stop)

        def looks():
            with open(looks_path) as f:
                lines = f.read().splitlines()
            return lines, sum(1 for line in lines if line.startswith("mc\t"))
        wait_for(lambda: any("\tNameLost" in line for line in looks()[0]), what="the bus monitor")
        s = self.stack("late-server", module="absent", session_bus=address)
        _, client_id = self.running_notifier(s)
        said = lambda: [d for d in s.diagnostics() if "notification server" in d[1]]
        wait_for(lambda: said() == [(WARNING, "no notification server answers")], what="no server at start-up")
        def settled_looks():  # a look may be more than one call: the count once it has stood still a while
            before = looks()[1]
            time.sleep(0.5)
            return before if before and looks()[1] == before else 0
        looked_at_start = wait_for(settled_looks, what="the start-up's look for a server")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)

        def start_server():
            server = Process([PYTHON, os.path.join(SRC, "tests", "notify", "notification_server.py"), s.notifications,
                              "--modes", "expire", "--default-expire", "200"], env, os.path.join(s.dir, "peers.log"))
            s.processes.append(server)
            self.assertEqual(server.line(), "ready")
            return server

        def push(n):
            s.publish(client_id, {"push_type": "target_push", "target_push": {
                "title": "알림 %d" % n, "description": "내용", "link": "https://example.invalid/%d" % n,
                "uniqMessageId": 500 + n}})

        def shown(n):
            return [c for c in read_jsonl(s.notifications) if c.get("call") == "Notify" and c["summary"] == "알림 %d" % n]

        push(1)  # no server: shown nowhere but the tray menu
        wait_for(lambda: looks()[1] > looked_at_start, what="push 1 looked for a server")
        for n, answers in ((2, [WARNING, INFO]), (4, [WARNING, INFO, WARNING, INFO])):
            server = start_server()
            push(n)
            notes = wait_for(lambda: shown(n), what="push %d as a desktop notification" % n)
            self.assertEqual(notes[0]["actions"], ["default", "열기"])
            wait_for(lambda: [p for p, _ in said()] == answers, what="the server's return in the diagnostics")
            server.proc.kill()
            server.proc.wait()
            push(n + 1)
            wait_for(lambda: len(said()) == len(answers) + 1, what="the server's loss in the diagnostics")
        self.assertEqual(said(), [(WARNING, "no notification server answers"), (INFO, "a notification server answers again")] * 2
                         + [(WARNING, "no notification server answers")])
        self.assertEqual([n for n in (1, 3, 5) if shown(n)], [])

    def test_normal_exit_sends_the_release_and_saves_the_sound_setting(self):
        s = self.stack()
        # The session's end (SIGTERM) and Ctrl-C (SIGINT) both take the normal shutdown.
        for run, sig in enumerate((signal.SIGTERM, signal.SIGINT), start=1):
            with self.subTest(signal=sig.name):
                proc = s.start_notifier()
                client_id = s.wait_connected(count=run)["id"]
                proc.send_signal(sig)
                self.assertEqual(proc.wait(20), 0)
                release = [r for r in s.http_requests() if r["method"] == "PUT"]
                self.assertEqual(len(release), run)
                self.assertEqual(release[-1]["target"], "/api/v1/app/pushclients/%s@windows" % client_id)
                self.assertEqual(release[-1]["body_text"],
                                 '{\n"canTakeEventPush": false,\n"canTakeBroadcastingPush": false\n}\n')
                self.assertEqual(registry_value(s.config_home, "NotifySound"), b"\x01\x00\x00\x00")
                self.assertEqual(len(s.calls_named("DestroyClient")), run)
                self.assertEqual(len(s.calls_named("Uninitialize")), run)

    def test_every_end_of_the_session_is_the_normal_shutdown(self):
        # The sound switched from the tray menu in each run must be what the shutdown saves.
        s = self.stack("ends", tray=True)

        def toggle_sound():
            wait_for(lambda: s.tray({"cmd": "items"})["items"], what="the tray item")
            items = s.tray({"cmd": "layout"})["layout"]["children"]
            sound = [i for i in items if i["props"].get("label") == "알림 시 소리 출력"][0]
            s.tray({"cmd": "call", "target": "menu", "method": "Event", "signature": "isvu",
                    "args": [sound["id"], "clicked", "", 0]})
            wait_for(lambda: [i for i in s.tray({"cmd": "layout"})["layout"]["children"]
                              if i["props"].get("label") == "알림 시 소리 출력"
                              and i["props"].get("toggle-state", 0) != sound["props"].get("toggle-state", 0)],
                     what="the sound switched")

        ends = [("SIGTERM", lambda p: p.send_signal(signal.SIGTERM)),
                ("SIGINT", lambda p: p.send_signal(signal.SIGINT)),
                ("SIGHUP", lambda p: p.send_signal(signal.SIGHUP)),
                # Last: the session bus daemon goes, and the tray and notification server with it.
                ("session bus closed", lambda p: s.bus_process.proc.kill())]
        sound = 1
        for run, (how, end) in enumerate(ends, start=1):
            with self.subTest(end=how):
                proc = s.start_notifier()
                client_id = s.wait_connected(count=run)["id"]
                toggle_sound()
                sound = 1 - sound
                end(proc)
                self.assertEqual(proc.wait(20), 0)
                release = [r for r in s.http_requests() if r["method"] == "PUT"]
                self.assertEqual(len(release), run)
                self.assertEqual(release[-1]["target"], "/api/v1/app/pushclients/%s@windows" % client_id)
                self.assertIn('"canTakeEventPush": false', release[-1]["body_text"])
                self.assertEqual(registry_value(s.config_home, "NotifySound"), bytes([sound, 0, 0, 0]))
                self.assertEqual(len(s.calls_named("DestroyClient")), run)
                self.assertEqual(len(s.calls_named("Uninitialize")), run)
                self.assertEqual(s.diagnostics()[-1], (INFO, "exiting with code 0"))
                self.assertEqual(len([1 for line in s.diagnostics() if line == (INFO, "push broker disconnected")]), run)

    # ---- A resume and the network's return: pushes flow again within 12 s of the event ----

    def push_shown_within(self, s, client_id, since, seconds, title):
        s.publish(client_id, {"push_type": "all_push", "all_push": {"title": title, "description": "본문"}})
        wait_for(lambda: [c for c in s.calls_named("ShowNotification") if c["title"] == title],
                 timeout=seconds + 5, what="the push after the event")
        took = time.monotonic() - since
        print("figure: %s: the push shown %.1f s after the event" % (self.id().split(".")[-1], took))
        self.assertLessEqual(took, seconds)

    def test_after_a_resume_pushes_flow_again_within_12_s(self):
        s = self.stack("resume")
        log = open(os.path.join(s.dir, "system-bus.log"), "ab")
        self.addCleanup(log.close)
        system_bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                                       "--address=unix:path=" + os.path.join(s.dir, "system-bus")],
                                      stdout=subprocess.PIPE, stderr=log, text=True)
        self.addCleanup(lambda: (system_bus.kill(), system_bus.wait()))
        address = system_bus.stdout.readline().strip()
        logind = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                "logind_standin.py")],
                                  env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=log, text=True)
        self.addCleanup(lambda: (logind.kill(), logind.wait()))
        self.assertEqual(logind.stdout.readline().strip(), "ready")

        def prepare_for_sleep(word):
            logind.stdin.write(word + "\n")
            logind.stdin.flush()
            self.assertEqual(logind.stdout.readline().strip(), "sent")

        proc = s.start_notifier(env={"DBUS_SYSTEM_BUS_ADDRESS": address})
        client_id = s.wait_connected()["id"]
        time.sleep(0.5)  # the watcher's match is on the system bus
        # The machine sleeps (the process stands still) and the broker gives the connection up meanwhile.
        prepare_for_sleep("sleep")
        proc.send_signal(signal.SIGSTOP)
        self.assertTrue(s.broker({"cmd": "drop", "client": client_id})["ok"])
        time.sleep(1)
        proc.send_signal(signal.SIGCONT)
        resumed = time.monotonic()
        prepare_for_sleep("resume")
        s.wait_connected(count=2)
        self.push_shown_within(s, client_id, resumed, 12, "깨어난 뒤")
        self.assertIsNone(proc.poll())

    def test_when_a_default_route_appears_pushes_flow_again_within_12_s(self):
        s = self.stack("route")
        proc, client_id = self.running_notifier(s)
        # This test's own network namespace: only loopback, no default route yet.
        subprocess.run(["ip", "route", "flush", "table", "main", "exact", "0.0.0.0/0"], check=False)
        self.assertTrue(s.broker({"cmd": "drop", "client": client_id})["ok"])
        wait_for(lambda: (INFO, "push broker connection lost") in s.diagnostics(), what="the lost connection")
        time.sleep(1)  # the reset has discarded the client
        # A route removed and added again, as when a network comes back.
        subprocess.run(["ip", "route", "add", "default", "dev", "lo"], check=True)
        subprocess.run(["ip", "route", "del", "default"], check=True)
        subprocess.run(["ip", "route", "add", "default", "dev", "lo"], check=True)
        back = time.monotonic()
        s.wait_connected(count=2)
        self.push_shown_within(s, client_id, back, 12, "망이 돌아온 뒤")
        self.assertIsNone(proc.poll())

    def test_alarm_sound_is_silent_while_the_notification_server_is_inhibited(self):
        # The sound file is not one the sound library can decode, so what plays it is the player program on
        # PATH, a stand-in that records its arguments.
        s = self.stack(notification_args=("--modes", "expire", "--inhibited", "true"))
        sound = os.path.join(s.app, "Alarm.wav")
        with open(sound, "wb") as f:
            f.write(b"RIFF....WAVE")
        played = os.path.join(s.dir, "played.log")
        player = os.path.join(s.fakebin, "paplay")
        with open(player, "w") as f:
            # The sound comes as an inherited descriptor: recorded by the path it was opened at.
            f.write('#!/bin/sh\nfor a in "$@"; do case "$a" in /proc/self/fd/*) a="$(readlink "/proc/$$/fd/${a##*/}")";; esac; '
                    'printf "%%s\\n" "$a" >> "%s"; done\n' % played)
        os.chmod(player, 0o755)
        _, client_id = self.running_notifier(s)

        def push(n):
            s.publish(client_id, {"push_type": "all_push", "all_push": {"title": "소리 %d" % n, "description": "본문",
                                                                         "uniqMessageId": 100 + n}})
            wait_for(lambda: [c for c in s.calls_named("ShowNotification") if c["title"] == "소리 %d" % n],
                     what="push %d shown" % n)

        def asked():
            return [c for c in read_jsonl(s.notifications) if c.get("call") == "Get"]

        push(1)
        wait_for(lambda: len(asked()) == 1, what="the do-not-disturb question")
        time.sleep(0.5)
        self.assertFalse(os.path.exists(played), "a sound was played while inhibited")

        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=s.bus_address)
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                        "/org/freedesktop/Notifications", "org.freedesktop.DBus.Properties.Set",
                        "string:org.freedesktop.Notifications", "string:Inhibited", "variant:boolean:false"],
                       env=env, check=True, stdout=subprocess.DEVNULL, timeout=10)
        push(2)
        lines = wait_for(lambda: read_lines(played), what="the alarm sound")
        self.assertEqual(lines, [sound])

    # ---- Diagnostics, read back from the notifier's standard error (a file: not a journal stream) ----

    def diagnostic_stack(self, name, **kwargs):
        return self.stack(name, account=ACCOUNT_NAME, player_config={"userAgent": USER_AGENT}, **kwargs)

    def assert_lines(self, lines, expected):
        """`expected` (priority, text or text prefix ending in "…") appear in this order among `lines`."""
        at = 0
        for priority, text in expected:
            match = (lambda t: t.startswith(text[:-1])) if text.endswith("…") else (lambda t: t == text)
            found = next((i for i in range(at, len(lines)) if lines[i][0] == priority and match(lines[i][1])), None)
            self.assertIsNotNone(found, "<%d>%s not found after line %d in %r" % (priority, text, at, lines))
            at = found + 1

    def assert_nothing_private(self, stack, *texts):
        with open(stack.notifier_err, encoding="utf-8", errors="replace") as f:
            written = f.read()
        for text in PRIVATE_TEXTS + texts:
            self.assertNotIn(text, written)
        self.assertNotIn("\r\n", written)  # no header block, not even its line ends

    def test_diagnostics_tell_start_connection_registration_and_exit(self):
        s = self.diagnostic_stack("info", logged_in=True)
        proc, client_id = self.running_notifier(s)
        path = "/api/v1/app/pushclients/%s@windows" % client_id
        wait_for(lambda: [r for r in s.http_requests() if r["method"] == "PUT" and r["target"] == path][1:],
                 what="the registration")
        wait_for(lambda: (INFO, "push client registered") in s.diagnostics(), what="the registration line")
        second = s.start_notifier()
        self.assertEqual(second.wait(10), 255)
        self.assertTrue(s.broker({"cmd": "drop", "client": client_id})["ok"])
        wait_for(lambda: (INFO, "push broker connection lost") in s.diagnostics(), what="the lost line")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0)
        self.assert_lines(s.diagnostics(), [(INFO, STARTED), (INFO, "player module loaded"),
                              (INFO, "push broker connected"), (INFO, "push client registered"),
                              (INFO, STARTED), (INFO, "already running"),
                              (INFO, "exiting with code 255"),
                              (INFO, "push broker connection lost"), (INFO, "exiting with code 0")])
        for line in open(s.notifier_err, encoding="utf-8").read().splitlines():
            # One short English line each, with the local time to the millisecond and its priority.
            self.assertRegex(line, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} <[0-7]>[ -~]+$")
        self.assert_nothing_private(s)

    def check_warnings(self, module, faults, expected, damaged_settings=False, service_gone_at_exit=False,
                       faults_at_exit=None, name="warn"):
        s = self.diagnostic_stack(name, module=module, logged_in=module == "signed", service_faults=faults)
        if damaged_settings:
            os.makedirs(os.path.join(s.config_home, "QuorNotify64"))
            with open(os.path.join(s.config_home, "QuorNotify64", "registry"), "w") as f:
                f.write("not a settings file\n")
        proc, _ = self.running_notifier(s)
        if module == "signed":
            wait_for(lambda: (INFO, "push client registered") in s.diagnostics(), what="the registration")
        if service_gone_at_exit:
            s.processes[1].stop()
        if faults_at_exit is not None:
            s.set_service_faults(faults_at_exit)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(30), 0)
        self.last_lines = s.diagnostics()
        self.assert_lines(self.last_lines, expected)
        self.assert_nothing_private(s)

    def test_diagnostics_warn_of_a_refused_module_a_damaged_settings_file_and_an_http_status(self):
        # The release of a device that never registered in this run is no fault, whatever the service answers.
        self.check_warnings("tampered", [{"method": "PUT", "path": "/api/v1/app/pushclients/", "status": 500}],
                            [(WARNING, "player module refused: no accepted signature"),
                             (WARNING, "settings file refused as damaged; set aside"),
                             (INFO, "push broker connected"),
                             (INFO, "push client release failed: HTTP status 500")],
                            damaged_settings=True)

    def test_diagnostics_warn_of_a_missing_module_and_a_release_that_cannot_be_sent(self):
        self.check_warnings("absent", [],
                            [(WARNING, "player module not found"), (INFO, "push broker connected"),
                             (WARNING, "push client release failed: error 0xE0001005…")],
                            service_gone_at_exit=True)

    def test_diagnostics_warn_of_each_failed_exchange_of_a_registration(self):
        # The name request answers 503; the first update 404, as for a record that the service does not know.
        self.check_warnings("signed", [{"method": "GET", "path": "/api/v1/app/my", "status": 503}],
                            [(INFO, "player module loaded"), (INFO, "push broker connected"),
                             (WARNING, "user name request failed: HTTP status 503"),
                             (INFO, "push client update failed: HTTP status 404"),
                             (INFO, "push client registered")])
        # The first update's 404 (the service has no record of a new device yet) is no warning.
        self.assertNotIn((WARNING, "push client update failed: HTTP status 404"), self.last_lines)

    def test_diagnostics_warn_of_a_failed_release_of_a_registered_device(self):
        # Even the 404 that is no fault for a device that never registered: this one did.
        self.check_warnings("signed", [],
                            [(INFO, "push client registered"),
                             (WARNING, "push client release failed: HTTP status 404")],
                            faults_at_exit=[{"method": "PUT", "path": "/api/v1/app/pushclients/", "status": 404}])

    def test_diagnostics_name_the_reason_of_each_dropped_push(self):
        s = self.diagnostic_stack("drops")
        proc, client_id = self.running_notifier(s)
        shown = {"push_type": "all_push", "all_push": {"title": "보인 제목", "description": "보인 본문", "uniqMessageId": 5}}
        # The push over the size limit comes last: the connection is renewed after it, and pushes still on
        # their way to the connection it ends would be lost with it.
        pushes = [
            ("{\"push_type\": \"all_push\", \"all_push\": {\"title\": \"깨진 제목\"", "push dropped: bad JSON"),
            ({"push_type": "all_push", "all_push": {"title": "버전 제목", "minQuorVersion": "99.0.0"}},
             "push dropped: version bound"),
            ({"push_type": "target_push", "title": "종류 제목"}, "push dropped: push type missing"),
            (shown, None),
            ({"push_type": "all_push", "all_push": {"title": "중복 제목", "uniqMessageId": 5}}, "push dropped: duplicate id"),
            ({"push_type": "all_push", "all_push": {"link": "https://example.invalid/only-a-link"}},
             "push dropped: nothing to show"),
            ({"push_type": "all_push", "all_push": {"title": "너무 큰 제목", "description": "x" * (256 * 1024)}},
             "push dropped: too large"),
        ]
        for payload, _ in pushes:
            s.publish(client_id, payload)
        renewed = (INFO, "push broker connection renewed after a push over the size limit")
        wait_for(lambda: renewed in s.diagnostics(), what="the renewal after the last drop")
        self.assert_lines(s.diagnostics(), [(DEBUG, reason) for _, reason in pushes if reason] + [renewed])
        self.assertEqual(len([1 for p, t in s.diagnostics() if t.startswith("push dropped")]), 6)
        shown_calls = [c["title"] for c in s.calls_named("ShowNotification") if c["title"] != TITLE]
        self.assertEqual(shown_calls, ["보인 제목"])
        self.assert_nothing_private(s, "제목", "본문", "only-a-link", "xxxx", "99.0.0", "target_push")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0)

    # ---- Diagnostics through the systemd journal, with a journald of this test's own ----

    def private_journald(self):
        """A journald in this test's mount namespace, over empty /run/systemd and /var/log/journal; the
        journal's folder."""
        journald = "/lib/systemd/systemd-journald"
        if not (os.access(journald, os.X_OK) and os.path.isdir("/run/systemd") and os.path.isdir("/var/log/journal")):
            self.skipTest("no systemd-journald, /run/systemd or /var/log/journal on this machine")
        for d in ("/run/systemd", "/var/log/journal"):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", d], check=True)
        os.makedirs("/run/systemd/journal")
        os.makedirs("/run/systemd/journald.conf.d")
        with open("/run/systemd/journald.conf.d/qn-test.conf", "w") as f:
            f.write("[Journal]\nStorage=persistent\nRateLimitBurst=0\n")
        open("/run/systemd/journal/flushed", "w").close()  # write to /var/log/journal from the start
        log = open(os.path.join(WORK, "journald.log"), "ab")
        proc = subprocess.Popen([journald], stdout=log, stderr=log, stdin=subprocess.DEVNULL)

        def stop():
            proc.terminate()
            proc.wait(10)
            log.close()
        self.addCleanup(stop)
        wait_for(lambda: os.path.exists("/run/systemd/journal/stdout") and os.path.exists("/run/systemd/journal/socket"),
                 what="journald's sockets")
        return "/var/log/journal"

    @staticmethod
    def journal_entries(directory):
        out = subprocess.run(["journalctl", "-D", directory, "-t", "QuorNotify64", "-o", "json", "--no-pager"],
                             capture_output=True, text=True, check=True).stdout
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def test_diagnostics_go_to_the_journal_when_stderr_is_the_journal_stream(self):
        directory = self.private_journald()
        s = self.diagnostic_stack("journal")
        # Standard error connected to the journal as the service manager connects a unit's, and named in
        # JOURNAL_STREAM.
        stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stream.connect("/run/systemd/journal/stdout")
        stream.sendall(b"qn-test-stream\n\n6\n1\n0\n0\n0\n")
        st = os.fstat(stream.fileno())
        journal_stream = "%d:%d" % (st.st_dev, st.st_ino)
        proc = s.start_notifier(stderr=stream.fileno(), env={"JOURNAL_STREAM": journal_stream})
        stream.close()
        client_id = s.wait_connected()["id"]
        s.publish(client_id, "no JSON at all")
        wait_for(lambda: [e for e in self.journal_entries(directory) if e["MESSAGE"] == "push dropped: bad JSON"],
                 what="the drop in the journal")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0)
        entries = wait_for(lambda: (lambda e: e if e and e[-1]["MESSAGE"].startswith("exiting") else None)(
            self.journal_entries(directory)), what="the exit in the journal")
        got = [(int(e["PRIORITY"]), e["MESSAGE"]) for e in entries]
        self.assertEqual(got[0], (INFO, STARTED))
        self.assert_lines(got, [(INFO, "player module loaded"), (INFO, "push broker connected"),
                                (DEBUG, "push dropped: bad JSON"), (INFO, "exiting with code 0")])
        # Written through the journal's own protocol with the identifier, not as lines on the stream.
        self.assertEqual({e["_TRANSPORT"] for e in entries}, {"journal"})
        on_stream = subprocess.run(["journalctl", "-D", directory, "-t", "qn-test-stream", "-o", "cat", "--no-pager"],
                                   capture_output=True, text=True).stdout
        self.assertNotIn("started", on_stream)
        self.assertEqual({e["SYSLOG_IDENTIFIER"] for e in entries}, {"QuorNotify64"})
        self.assertEqual({e["_PID"] for e in entries}, {str(proc.pid)})
        self.assertFalse(os.path.exists(s.notifier_err))

        # An inherited JOURNAL_STREAM names another file than the redirected standard error: the lines go
        # to standard error, none to the journal.
        before = len(self.journal_entries(directory))
        proc = s.start_notifier(env={"JOURNAL_STREAM": journal_stream})
        s.wait_connected(count=2)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0)
        self.assertIn((INFO, "exiting with code 0"), s.diagnostics())
        time.sleep(0.3)
        self.assertEqual(len(self.journal_entries(directory)), before)
        # Standard error on /dev/null: the lines would be lost there, so they go to the journal.
        proc = s.start_notifier(stderr=subprocess.DEVNULL)
        s.wait_connected(count=3)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0)
        entries = wait_for(lambda: (lambda e: e if e[-1]["MESSAGE"].startswith("exiting") and len(e) > before else None)(
            self.journal_entries(directory)), what="the third run in the journal")
        self.assertEqual(entries[before]["MESSAGE"], STARTED)
        self.assertEqual({e["_PID"] for e in entries[before:]}, {str(proc.pid)})
        dump = subprocess.run(["journalctl", "-D", directory, "-o", "cat", "--no-pager"], capture_output=True,
                              text=True).stdout
        for text in PRIVATE_TEXTS:
            self.assertNotIn(text, dump)

    # ---- The tooltip on a desktop tray ----

    def test_tooltip_says_connected_without_a_player_and_not_connected_after_a_loss(self):
        s = self.stack("tooltip", module="absent", tray=True)
        self.running_notifier(s)
        client_id = s.broker({"cmd": "connects"})["connects"][-1]["id"]

        def tooltip():
            answer = s.tray({"cmd": "get_all", "target": "item"})
            return answer["props"]["ToolTip"][2] if "props" in answer else None
        wait_for(lambda: s.tray({"cmd": "items"})["items"], what="the tray item")
        # Connected and never registered (no player): the bare title, not "(연결 안 됨)".
        wait_for(lambda: tooltip() == TITLE, what="the connected tooltip")
        self.assertTrue(s.broker({"cmd": "drop", "client": client_id})["ok"])
        wait_for(lambda: tooltip() == NOT_CONNECTED, what="the tooltip after the loss")


    # ---- The menu as a desktop shell keeps it ----

    def test_a_tray_that_keeps_the_menu_by_item_id_stays_current(self):
        # A shell (GNOME's AppIndicator extension, say) reads an item's label and check state only when its id
        # is new, and otherwise goes by what the item announces: the program must announce every change, and
        # an id must stay with what it names. Logged in from the start: the first check names the account.
        s = self.stack("cache", logged_in=True, tray=True)
        s.start_notifier()
        wait_for(lambda: s.tray({"cmd": "items"})["items"], what="the tray item")
        self.assertEqual(s.tray({"cmd": "cache_start"}), {"ok": True})
        client_id = s.wait_connected()["id"]

        def menu():
            items = []
            for child in s.tray({"cmd": "cached"})["layout"]["children"]:
                p = child["props"]
                if p.get("type") == "separator":
                    items.append("---")
                    continue
                mark = {"": "", "checkmark": "[ ]" if p.get("toggle-state") == 0 else "[x]"}
                items.append(mark.get(p.get("toggle-type", ""), "?") + p.get("label", "<unread>"))
            return items

        def expect(recent, login, sound, what):
            want = recent + (["---"] if recent else []) + ["쿼르플레이어 실행", login, "---",
                                                           ("[x]" if sound else "[ ]") + "알림 시 소리 출력", "---", "종료"]
            try:
                wait_for(lambda: menu() == want, timeout=10, what=what)
            except AssertionError:
                self.assertEqual(menu(), want, what)

        expect([], "로그아웃(abc)", True, "the account's name after the first check")

        pushes = []
        for n in range(12):
            title, text = "제목%d" % n, "본문 %d" % n
            s.publish(client_id, {"push_type": "target_push",
                                  "target_push": {"title": title, "description": text, "uniqMessageId": 100 + n,
                                                  "link": "https://example.invalid/%d" % n}})
            pushes.append(title + " - " + text)
            # The first, a second below it, and twelve: the oldest gives way, every entry moves up.
            if n in (0, 1, 11):
                expect(pushes[-11:], "로그아웃(abc)", True, "the menu after push %d" % (n + 1))

        def click(ident):
            answer = s.tray({"cmd": "call", "target": "menu", "method": "Event", "signature": "isvu",
                             "args": [ident, "clicked", "", 0]})
            self.assertNotIn("error", answer)

        click(32778)
        expect(pushes[-11:], "로그아웃(abc)", False, "the menu after the sound was switched off")
        self.assertTrue(s.player({"cmd": "logout-request"})["ok"])
        expect(pushes[-11:], "로그인", False, "the menu after the logout")
        click(32774)
        expect(pushes[-11:], "로그아웃", False, "the menu after logging in (the name comes with the next check)")
        click(32778)
        expect(pushes[-11:], "로그아웃", True, "the menu after the sound was switched on")
        fetched = s.tray({"cmd": "cached"})["fetched"]
        self.assertEqual(len(fetched), len(set(fetched)), "no id was read twice: each stays with one item")


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def main():
    global WORK
    WORK = work_in_private_net(__file__, "qn-e2e-")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
