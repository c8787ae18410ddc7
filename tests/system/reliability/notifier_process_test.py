#!/usr/bin/python3
"""The notifier exactly as built, killed and ended at bad moments, with its real peers in a private
network (tools/devstack/localstack.py, as the end-to-end tests use it).

    notifier_process_test.py [unittest arguments]      (QN_BUILD_DIR and QN_SOURCE_DIR name the trees)
"""
import os
import random
import signal
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "devstack"))
from localstack import Stack, read_jsonl, wait_for, work_in_private_net  # noqa: E402

WORK = None
TABLE = "_Quor_Notify_Mem64_"
SLOTS = 1024
TABLE_BYTES = 8224


def table_slots(stack):
    with open(os.path.join(stack.runtime, TABLE), "rb") as f:
        data = f.read()
    return len(data), list(struct.unpack("<%dQ" % SLOTS, data[:8 * SLOTS]))


def damaged_settings(stack):
    d = os.path.join(stack.config_home, "QuorNotify64")
    return [n for n in os.listdir(d) if n.startswith("registry.damaged-")] if os.path.isdir(d) else []


class KilledNotifier(unittest.TestCase):
    def stack(self, **kwargs):
        s = Stack(WORK, self.id().split(".")[-1], **kwargs)
        self.addCleanup(s.close)
        return s

    def test_kills_in_a_row_leave_tables_that_every_next_start_runs_with(self):
        """kill -9 of a running notifier, six times over and at random points of start-up: each next
        start clears the dead slot, takes slot 0 and runs; the table keeps its size."""
        s = self.stack()
        rng = random.Random(7)
        connects = 0
        for round_ in range(6):
            with self.subTest(round=round_):
                proc = s.start_notifier()
                connects += 1
                s.wait_connected(count=connects)
                self.assertIsNone(proc.poll(), "the start after a kill did not run")
                size, slots = table_slots(s)
                self.assertEqual(size, TABLE_BYTES)
                live = [i for i, v in enumerate(slots) if v]
                self.assertEqual(live, [0], "one slot, the first, for the one live notifier")
                proc.kill()
                proc.wait()
        # Killed somewhere inside start-up: before, while or after the tables are mapped and the slot taken;
        # every other time in a fresh session, whose first start creates and sizes the table.
        for i, delay in enumerate(sorted(rng.uniform(0.0, 0.25) for _ in range(10))):
            if i % 2 == 0:
                try:
                    os.unlink(os.path.join(s.runtime, TABLE))
                except FileNotFoundError:
                    pass
            proc = s.start_notifier()
            time.sleep(delay)
            proc.kill()
            proc.wait()
        before = len(s.broker({"cmd": "connects"})["connects"])
        proc = s.start_notifier()
        s.wait_connected(count=before + 1)
        time.sleep(0.3)
        self.assertIsNone(proc.poll())
        size, slots = table_slots(s)
        self.assertEqual(size, TABLE_BYTES)
        self.assertEqual([i for i, v in enumerate(slots) if v], [0])
        self.assertEqual(damaged_settings(s), [])
        # and it still works: a push is shown
        client = s.broker({"cmd": "connects"})["connects"][-1]["id"]
        s.publish(client, {"push_type": "all_push", "all_push": {"title": "after kills", "uniqMessageId": 1}})
        wait_for(lambda: [c for c in s.calls_named("ShowNotification") if c["title"] == "after kills"],
                 what="the push after the kills")

    def test_exit_while_a_push_balloon_is_up_is_prompt(self):
        """Without the player a push waits in its balloon; SIGTERM then ends the program at once, through
        the normal shutdown (release sent), with the balloon withdrawn."""
        s = self.stack(module="absent")
        proc = s.start_notifier()
        client = s.wait_connected()["id"]
        s.publish(client, {"push_type": "all_push", "expireTimeMillis": 20000,
                           "all_push": {"title": "long", "description": "stays 20 s"}})
        shown = wait_for(lambda: [n for n in read_jsonl(s.notifications)
                                  if n.get("call") == "Notify" and n.get("summary") == "long"], what="the balloon")
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(15), 0)
        took = time.monotonic() - started
        print("figure: exit under a shown balloon took %.2f s" % took)
        self.assertLess(took, 3.0, "the exit waited for the balloon")
        self.assertTrue([r for r in s.http_requests() if r["method"] == "PUT"], "no release PUT")
        nid = shown[0].get("id")
        self.assertTrue([n for n in read_jsonl(s.notifications)
                         if n.get("call") == "CloseNotification" and n.get("id") == nid])

    def test_exit_during_a_trickling_exchange_is_prompt(self):
        """A push service that answers the registration a byte every 0.9 s holds the exchange; SIGTERM
        cuts it, and the program ends within a second through the normal shutdown (release sent)."""
        s = self.stack(logged_in=True, service_faults=[{"method": "POST", "path": "/api/v1/app/pushclients/",
                                        "trickle_bytes": 1, "trickle_ms": 900}])
        proc = s.start_notifier()
        wait_for(lambda: [r for r in s.http_requests() if r["method"] == "POST"], timeout=30,
                 what="the registration under way")
        time.sleep(2.0)
        self.assertIsNone(proc.poll())
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(120), 0)
        took = time.monotonic() - started
        print("figure: exit during a trickling registration took %.2f s" % took)
        self.assertLess(took, 1.0, "the exit waited for the trickling exchange")
        self.assertTrue([r for r in s.http_requests() if r["method"] == "PUT"], "no release PUT")


def main():
    global WORK
    WORK = work_in_private_net(__file__, "qn-rel-")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
