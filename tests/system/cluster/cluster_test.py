#!/usr/bin/python3
"""The notifier exactly as built against the clustered broker of the local stack: three broker nodes
sharing one Redis server behind a TCP load balancer on the built-in 127.0.0.1:1883, with the push
service and the signed dev player module, in a private network namespace of the test's own.

The notifier's checks keep their five-minute cadence (3 s after start, then every 300 s): a case that waits
for the next check waits for it in real time, bounded by that cadence.

    cluster_test.py [unittest arguments]      (QN_BUILD_DIR and QN_SOURCE_DIR name the trees)
"""
import functools
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "devstack"))
from localstack import Stack, print_ends, wait_for, work_in_private_net  # noqa: E402

WORK = None
FIRST_CHECK_S = 3
PERIOD_S = 300
# How long after its check a notifier may take to be connected and seen by a node (the connect itself
# takes 0.1-0.3 s on loopback; the rest is slack for a loaded machine).
CONNECT_SLACK_S = 25


def push(title, id):
    return {"push_type": "all_push", "all_push": {"title": title, "description": "본문", "uniqMessageId": id}}


def reported(case):
    """A case that, after a failed check, prints what each live node holds and the ends of the notifier's
    journal and of the peers' log before the failure is raised."""
    @functools.wraps(case)
    def run(self):
        try:
            case(self)
        except Exception:
            for s in self.stacks:
                try:
                    for i in s.cluster.live():
                        print("node %d: clients %s" % (i + 1, [c.get("id") for c in
                                                              s.cluster.request(i, {"cmd": "clients"})["clients"]]))
                        print("node %d: connects of %s" % (i + 1, [c.get("id") for c in
                                                                  s.cluster.request(i, {"cmd": "connects"})["connects"]]))
                except Exception as e:  # noqa: BLE001 - the failure itself is what counts
                    print("no report of the nodes:", e)
                print_ends([s.notifier_err, os.path.join(s.dir, "peers.log")], 8000)
            raise
    return run


class Cluster(unittest.TestCase):
    def setUp(self):
        self.stacks = []

    def stack(self):
        s = Stack(WORK, self.id().split(".")[-1][:24], logged_in=True, cluster=True)
        self.addCleanup(s.close)
        self.stacks.append(s)
        return s

    def start(self, s, k):
        """The k-th notifier of the stack, once a node holds its connection: (process, client id, start time)."""
        before = {c["id"] for c in s.cluster.connects()}
        started = time.monotonic()
        proc = s.start_notifier(env=s.instance_env(k))
        client_id = wait_for(lambda: next((c["id"] for c in s.cluster.connects() if c["id"] not in before), None),
                             timeout=FIRST_CHECK_S + CONNECT_SLACK_S, what="the connect of notifier %d" % k)
        self.ready(s, client_id)
        self.assertIsNone(proc.poll(), "notifier %d ended" % k)
        return proc, client_id, started

    def ready(self, s, client_id, timeout=CONNECT_SLACK_S):
        # As a one-element list: node 0 is a node too.
        node = wait_for(lambda: [n for n in [s.cluster.node_of(client_id)] if n is not None], timeout=timeout,
                        what="the node of " + client_id)[0]
        self.assertTrue(s.cluster.request(node, {"cmd": "waitClient", "client": client_id, "timeoutMs": 20000},
                                          timeout=25)["ok"])
        time.sleep(0.5)  # the notifier's connect call ends a moment after the CONNACK
        return node

    def shown(self, s, k, title):
        return [c for c in s.instance_calls(k, "ShowNotification") if c["title"] == title]

    @reported
    def test_a_push_published_on_one_node_reaches_a_notifier_connected_through_another(self):
        s = self.stack()
        _, client_id, _ = self.start(s, 0)
        held = s.cluster.node_of(client_id)
        for other in (i for i in s.cluster.live() if i != held):
            title = "다른 노드 %d" % other
            answer = s.cluster.request(other, {"cmd": "publish", "client": client_id, "payload": push(title, 10 + other),
                                               "qos": 1})
            self.assertTrue(answer["ok"], answer)
            n = wait_for(lambda: self.shown(s, 0, title), what="the push published on node %d" % (other + 1))[0]
            self.assertEqual(n["deviceId"], client_id + "@windows")
        # And to everyone, from a node that does not hold the connection.
        other = next(i for i in s.cluster.live() if i != held)
        self.assertTrue(s.cluster.request(other, {"cmd": "publish", "topic": "push/all",
                                                  "payload": push("모두에게", 20)})["ok"])
        wait_for(lambda: self.shown(s, 0, "모두에게"), what="the push to everyone")
        self.assertEqual(len(s.cluster.connects()), 1, "one connection, made once")

    @reported
    def test_a_node_killed_under_a_notifier_is_left_for_a_live_one_at_the_next_check(self):
        s = self.stack()
        proc, client_id, started = self.start(s, 0)
        held = s.cluster.node_of(client_id)
        s.cluster.kill_node(held)
        killed_at = time.monotonic()
        # The balancer closes the connection with the node; the notifier discards its client 500 ms later
        # and stays without one until its next check.
        next_check = started + FIRST_CHECK_S + PERIOD_S
        time.sleep(max(0.0, next_check - 10 - time.monotonic()))
        self.assertIsNone(s.cluster.node_of(client_id), "reconnected before the next check")
        self.assertEqual(sum(1 for c in s.cluster.connects() if c["id"] == client_id), 0)
        node = self.ready(s, client_id, timeout=10 + CONNECT_SLACK_S)
        back = time.monotonic()
        self.assertNotEqual(node, held)
        self.assertGreater(back, next_check - 1, "back before its next check")
        print("figure: node killed %.1f s after the start; back through node %d %.1f s after the kill" % (
            killed_at - started, node + 1, back - killed_at))
        for i in s.cluster.live():
            title = "살아난 연결 %d" % i
            self.assertTrue(s.cluster.request(i, {"cmd": "publish", "client": client_id, "payload": push(title, 30 + i),
                                                  "qos": 1})["ok"])
            wait_for(lambda: self.shown(s, 0, title), what="a push after the reconnect, from node %d" % (i + 1))
        self.assertIsNone(proc.poll())

    @reported
    def test_after_the_whole_cluster_restarts_every_notifier_comes_back(self):
        s = self.stack()
        notifiers = [self.start(s, k) for k in range(3)]
        ids = [n[1] for n in notifiers]
        self.assertEqual(len(set(ids)), 3, "three installations, three client ids")
        s.cluster.restart()
        restarted = time.monotonic()
        self.assertEqual([s.cluster.node_of(i) for i in ids], [None] * 3)
        # Each comes back at its own next check, in the order they started.
        last_check = max(n[2] for n in notifiers) + FIRST_CHECK_S + PERIOD_S
        for _, client_id, started in notifiers:
            self.ready(s, client_id, timeout=max(0.0, started + FIRST_CHECK_S + PERIOD_S - time.monotonic())
                       + CONNECT_SLACK_S)
        print("figure: every notifier back %.1f s after the restart (the last check due %.1f s after it)" % (
            time.monotonic() - restarted, last_check - restarted))
        self.assertTrue(s.broker({"cmd": "publish", "topic": "push/all", "payload": push("재시작 후", 40)})["ok"])
        for k in range(3):
            wait_for(lambda: self.shown(s, k, "재시작 후"), what="the push to everyone at notifier %d" % k)
        self.assertTrue(all(n[0].poll() is None for n in notifiers))


def main():
    global WORK
    WORK = work_in_private_net(__file__, "qn-cluster-")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
