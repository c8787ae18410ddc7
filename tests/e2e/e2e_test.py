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
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
from localstack import Stack, read_jsonl, registry_value, wait_for, work_in_private_net  # noqa: E402

MODULE_NOT_LOADED = "쿼르플레이어 모듈을 로딩 할 수 없습니다."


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
        self.assertEqual((notes[0]["summary"], notes[0]["body"]), ("va vir", MODULE_NOT_LOADED))
        client_id = s.broker({"cmd": "connects"})["connects"][-1]["id"]
        s.publish(client_id, {"push_type": "target_push",
                              "target_push": {"title": "알림", "description": "내용", "link": "https://example.invalid/b"}})
        shown = wait_for(lambda: [n for n in read_jsonl(s.notifications) if n.get("call") == "Notify"][1:],
                         what="the push as a desktop notification")
        self.assertEqual((shown[0]["summary"], shown[0]["body"]), ("알림", "내용"))
        self.assertEqual(s.calls_named("ShowNotification"), [])

    def test_without_player_module_pushes_become_desktop_notifications(self):
        self.check_balloons_without_player("absent")

    def test_tampered_player_module_is_not_loaded(self):
        self.check_balloons_without_player("tampered")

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
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % played)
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
