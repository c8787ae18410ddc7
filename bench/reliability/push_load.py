#!/usr/bin/python3
"""Pushes through the real broker to the built notifier, as fast as the broker takes them, in a private
network with the notifier's real peers (tools/devstack/localstack.py). Prints the rates, what was shown
(each push once, none lost) and the notifier process's memory, descriptors and threads before and after.

    push_load.py [PUSHES] [--path balloon|player]      (QN_BUILD_DIR names the build tree)

balloon: no player module, so every push becomes a desktop notification on the private bus, which the
         recording service closes at once; the notifier's process holds nothing but its own state.
player:  through the signed development player module, which keeps a copy of the last 1000 notifications
         it was shown (its own memory, inside the notifier's process).
"""
import argparse
import json
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
from localstack import Stack, wait_for, work_in_private_net  # noqa: E402

BATCH = 1000
WARMUP = 2000  # past both lists' bounds (11 recent, 1024 pending)


def figures(pid):
    rss = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return {"rssKb": rss, "fds": len(os.listdir("/proc/%d/fd" % pid)), "threads": len(os.listdir("/proc/%d/task" % pid))}


class Tail:
    """Counts the shown pushes in a growing JSON-lines file, reading each line once."""

    def __init__(self, path, accept):
        self.path = path
        self.accept = accept
        self.offset = 0
        self.partial = b""
        self.titles = []

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return len(self.titles)
        self.offset += len(data)
        data = self.partial + data
        lines = data.split(b"\n")
        self.partial = lines.pop()
        for line in lines:
            if not line.strip():
                continue
            entry = json.loads(line)
            title = self.accept(entry)
            if title is not None:
                self.titles.append(title)
        return len(self.titles)


def payload(n):
    return json.dumps({"push_type": "all_push", "expireTimeMillis": 1000,
                       "all_push": {"title": "push %d" % n, "description": "load %d" % n,
                                    "link": "https://example.invalid/%d" % n, "uniqMessageId": n}})


class Control:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.file = self.sock.makefile("rb")

    def publish_batch(self, client, first, count):
        lines = "".join(json.dumps({"cmd": "publish", "client": client, "payload": payload(n)}) + "\n"
                        for n in range(first, first + count))
        self.sock.sendall(lines.encode())
        ok = 0
        for _ in range(count):
            ok += 1 if json.loads(self.file.readline()).get("ok") else 0
        return ok


def run(work, path, pushes):
    if path == "balloon":
        s = Stack(work, "load-balloon", module="absent", notification_args=["--modes", "close", "--delay", "0"])
        tail = Tail(s.notifications, lambda e: e.get("summary") if e.get("call") == "Notify" and
                    str(e.get("summary", "")).startswith("push ") else None)
    else:
        s = Stack(work, "load-player")
        tail = Tail(s.calls, lambda e: e.get("title") if e.get("call") == "ShowNotification" and
                    str(e.get("title", "")).startswith("push ") else None)
    try:
        proc = s.start_notifier()
        client = s.wait_connected()["id"]
        ctl = Control(s.broker_control)
        start_figures = figures(proc.pid)
        ctl.publish_batch(client, 1, WARMUP)
        wait_for(lambda: tail.poll() >= WARMUP, timeout=120, what="the warm-up pushes")
        before = figures(proc.pid)

        total = WARMUP + pushes
        t0 = time.monotonic()
        accepted = 0
        next_id = WARMUP + 1
        while next_id <= total:
            n = min(BATCH, total - next_id + 1)
            accepted += ctl.publish_batch(client, next_id, n)
            next_id += n
        t_broker = time.monotonic() - t0
        wait_for(lambda: tail.poll() >= total, timeout=max(120, pushes / 100), step=0.2, what="every push shown")
        t_shown = time.monotonic() - t0
        time.sleep(1.0)
        tail.poll()
        after = figures(proc.pid)
        alive = proc.poll() is None

        ids = [int(t.split()[1]) for t in tail.titles]
        unique = set(ids)
        print("load (%s path): %d pushes after %d to fill the lists" % (path, pushes, WARMUP))
        print("load: broker took them at %8.0f pushes/s (%.1f s, %d accepted)" % (pushes / t_broker, t_broker, accepted))
        print("load: notifier showed at  %8.0f pushes/s (%.1f s from the first publish to the last shown)"
              % (pushes / t_shown, t_shown))
        print("load: shown %d, distinct %d, shown twice %d, missing %d; notifier still running: %s"
              % (len(ids), len(unique), len(ids) - len(unique), len(set(range(1, total + 1)) - unique), alive))
        print("load: notifier RSS %d KiB at connect, %d KiB with full lists, %d KiB after; growth %+d KiB"
              % (start_figures["rssKb"], before["rssKb"], after["rssKb"], after["rssKb"] - before["rssKb"]))
        print("load: notifier fds %d -> %d, threads %d -> %d" % (before["fds"], after["fds"], before["threads"],
                                                                 after["threads"]))
        ok = (alive and len(ids) == total and len(unique) == total and after["fds"] == before["fds"]
              and after["threads"] == before["threads"])
        return ok
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pushes", type=int, nargs="?", default=100000)
    ap.add_argument("--path", choices=("balloon", "player"), default="balloon")
    args = ap.parse_args()
    work = work_in_private_net(__file__, "qn-load-")
    sys.exit(0 if run(work, args.path, args.pushes) else 1)


if __name__ == "__main__":
    main()
