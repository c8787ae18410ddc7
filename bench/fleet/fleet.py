#!/usr/bin/python3
"""The fleet: N installations of the notifier, each its own process running the program's own main window,
timers (the five-minute connection check, the 500 ms reset), push channel and push-service client
(bench/fleet/fleet_member.cpp), each with its own client id and its own phase (its start, uniform over the
first five minutes, as machines started at random times give it), against the clustered broker of the
local stack (three nodes, Redis, HAProxy) and the local push service, in a private network namespace.

The clock is compressed: every installation's timers run on a virtual clock that reads the machine's
monotonic clock times SPEED from a common epoch, so a five-minute period lasts 300/SPEED real seconds;
the network, the broker and the MQTT library run in real time (a connect of ~0.1-0.2 s real counts SPEED
times as long in virtual time). All figures are in virtual seconds.

Events, in order (virtual seconds):
    0        the fleet starts (each installation at its own phase) while the push service is down
    600      the push service is back: registration requests per second
    960      one broker node (the one with most clients) is killed
    1320     the whole cluster (every node and Redis) is killed and started again
    2100     a building's machines sleep (their clocks stop, then SIGSTOP); the nodes drop their connections
    2700     they resume over one minute; each gets the program's resume message, and the program runs its one
             connection check a random 1-10 s later

    fleet.py [--clients N] [--speed K] [--seed S] [--smoke]
"""
import argparse
import base64
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
from localstack import AUTH_HEADER, BUILD, DEVSTACK, PYTHON, SERVICE_PORT, Cluster, Process, work_in_private_net  # noqa: E402,E501

PERIOD = 300.0
SERVICE_BACK = 600.0
NODE_KILL = 960.0
CLUSTER_RESTART = 1320.0
# Long enough after the restart for an installation whose check fell into the outage: its failed connect
# is reset at the check after and connects at the one after that, up to ten minutes later.
SLEEP = CLUSTER_RESTART + 780.0
RESUME = SLEEP + 600.0
RESUME_SPREAD = 60.0
END = RESUME + RESUME_SPREAD + 10 + PERIOD + 30
BIN = 10.0


class Fleet:
    def __init__(self, work, clients, speed, seed):
        self.work = work
        self.n = clients
        self.k = speed
        self.rng = random.Random(seed)
        self.dir = os.path.join(work, "fleet")
        os.makedirs(self.dir)
        self.log = os.path.join(self.dir, "peers.log")
        self.env = dict(os.environ)
        self.cluster = Cluster(self.dir, self.env, self.log, maxconn=max(4000, 3 * clients))
        self.service = None
        self.requests = os.path.join(self.dir, "requests.jsonl")
        self.connects = []  # wall-clock seconds of every accepted connection, all nodes
        self.next = {}      # node index -> index of its next connect time to fetch
        self.lock = threading.Lock()
        self.members = []
        self.notes = []

    # --- the clock
    def virtual(self, wall):
        return (wall - self.epoch_wall) * self.k

    def now(self):
        return self.virtual(time.time())

    def wait_until(self, t):
        while self.now() < t:
            time.sleep(min(0.2, max(0.0, (t - self.now()) / self.k)))

    # --- peers
    def start_service(self):
        self.service = Process([PYTHON, os.path.join(DEVSTACK, "push_service.py"), "--port", str(SERVICE_PORT),
                                "--cert", os.path.join(self.work, "tls", "server.pem"),
                                "--key", os.path.join(self.work, "tls", "server.key"), "--log", self.requests,
                                "--auth-header", AUTH_HEADER], self.env, self.log)
        assert self.service.line() == str(SERVICE_PORT)

    def poll_connects(self):
        for i in self.cluster.live():
            try:
                r = self.cluster.request(i, {"cmd": "connectTimes", "from": self.next.get(i, 0)}, timeout=5)
            except OSError:
                continue
            self.connects.extend(t / 1000.0 for t in r["times"])
            self.next[i] = r["next"]

    def poller(self):
        while not self.stopped:
            with self.lock:
                self.poll_connects()
            time.sleep(0.25)

    # --- the fleet
    def spawn(self):
        exe = os.path.join(BUILD, "tests", "system", "cluster", "fleet_member")
        self.phases = [self.rng.uniform(0, PERIOD) for _ in range(self.n)]
        # The epoch lies after the spawn: every installation waits for its own phase from the same instant.
        spawn_real = 3.0 + self.n * 0.02  # a loaded machine starts a process in ~10 ms
        now_mono, now_wall = time.monotonic_ns(), time.time()
        epoch_mono = now_mono + int(spawn_real * 1e9)
        self.epoch_wall = now_wall + spawn_real
        for i, phase in enumerate(self.phases):
            home = os.path.join(self.dir, "m", str(i))
            os.makedirs(os.path.join(home, "run"), mode=0o700)
            env = {k: v for k, v in self.env.items() if not k.startswith(("QN_", "XDG_", "DBUS_"))}
            env.update(HOME=home, XDG_CONFIG_HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"),
                       QN_FLEET_CA_FILE=os.path.join(self.work, "tls", "ca.pem"))
            p = subprocess.Popen([exe, str(epoch_mono), repr(self.k), str(int(phase * 1000)), str(int(END * 1000))],
                                 env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.members.append(p)
        self.ids = []
        for p in self.members:
            line = p.stdout.readline().decode().split()
            assert len(line) == 2 and line[0] == "ready", "a member did not start: %r" % line
            self.ids.append(line[1])
            p.stdout.close()  # nothing more comes from it
        if len(set(self.ids)) != self.n:
            self.notes.append("only %d distinct client ids among %d installations" % (len(set(self.ids)), self.n))
        if time.time() > self.epoch_wall:
            self.notes.append("spawning took longer than planned: the first phases were late")

    def send(self, i, line):
        try:
            self.members[i].stdin.write((line + "\n").encode())
            self.members[i].stdin.flush()
        except OSError:
            pass

    def run(self):
        self.stopped = False
        self.spawn()
        threading.Thread(target=self.poller, daemon=True).start()
        events = {}

        self.wait_until(SERVICE_BACK)
        self.start_service()
        events["service"] = self.now()

        self.wait_until(NODE_KILL)
        with self.lock:
            self.poll_connects()
            counts = [(len(self.cluster.request(i, {"cmd": "clients"})["clients"]), i) for i in self.cluster.live()]
            held, node = max(counts)
            self.cluster.kill_node(node)
            self.next.pop(node, None)
        events["kill"] = (self.now(), node, held)

        self.wait_until(CLUSTER_RESTART)
        with self.lock:
            self.poll_connects()
            t0 = self.now()
            self.restart_cluster()
            self.next = {}
        events["restart"] = (t0, self.now())

        self.wait_until(SLEEP)
        for i in range(self.n):
            self.send(i, "sleep")  # its clock stops, as a suspended machine's does
        time.sleep(0.3)
        for p in self.members:
            p.send_signal(signal.SIGSTOP)
        slept = self.now()
        time.sleep(5.0 / self.k + 0.2)
        dropped = sum(self.cluster.request(i, {"cmd": "dropAll"})["dropped"] for i in self.cluster.live())
        self.wait_until(RESUME)
        order = sorted((self.rng.uniform(0, RESUME_SPREAD), i) for i in range(self.n))
        for at, i in order:
            self.wait_until(RESUME + at)
            self.members[i].send_signal(signal.SIGCONT)
            self.send(i, "resume")
        events["resume"] = (slept, dropped)

        self.wait_until(END)
        self.stopped = True
        with self.lock:
            self.poll_connects()
        return events

    def restart_cluster(self):
        """Every node and Redis killed, then Redis and the nodes started again, the nodes side by side."""
        c = self.cluster
        for i in c.live():
            c.kill_node(i)
        c.redis.proc.kill()
        c.redis.proc.wait()
        c.redis.stop()
        c.start_redis()
        starting = [threading.Thread(target=c.start_node, args=(i,)) for i in range(len(c.nodes))]
        for t in starting:
            t.start()
        for t in starting:
            t.join()

    def close(self):
        for p in self.members:
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.kill()
            p.wait()
        if self.service:
            self.service.stop()
        self.cluster.stop()


def registration_times(fleet):
    out = []
    try:
        with open(fleet.requests, encoding="ascii") as f:
            for line in f:
                r = json.loads(line)
                if "method" in r:
                    head = base64.b64decode(r["response"] or "").split(b" ", 2)
                    status = int(head[1]) if len(head) > 1 and head[1].isdigit() else 0
                    out.append((fleet.virtual(r["time"]), r["method"], r["target"], status))
    except FileNotFoundError:
        pass
    return out


def describe(title, times, start, end, model_per_s, unit="connects"):
    """One event's figures: per-second rates in BIN-second bins, the peak, and how the total spread."""
    ts = sorted(t - start for t in times if start <= t < end)
    span = end - start
    bins = [0] * int(span // BIN + (1 if span % BIN else 0))
    for t in ts:
        bins[min(int(t // BIN), len(bins) - 1)] += 1
    rates = [b / BIN for b in bins]
    print("%s" % title)
    if not ts:
        print("  no %s" % unit)
        return {}
    q = lambda f: ts[min(len(ts) - 1, int(f * len(ts)))]  # noqa: E731
    peak = max(rates)
    # Per 30 s, the mean rate of its three bins: a readable row over the window.
    row = [sum(rates[i:i + 3]) / len(rates[i:i + 3]) for i in range(0, len(rates), 3)]
    print("  %s/s, every 30 s: %s" % (unit, " ".join("%.1f" % r for r in row)))
    print("  %d %s; peak %.2f/s (a %d-s bin) against the model's %.2f/s (peak/model %.2f); "
          "half by %.0f s, 90%% by %.0f s, the last at %.0f s" % (
              len(ts), unit, peak, BIN, model_per_s, peak / model_per_s if model_per_s else 0, q(0.5), q(0.9), ts[-1]))
    return {"count": len(ts), "peak": peak, "model": model_per_s, "p50": q(0.5), "p90": q(0.9), "last": ts[-1]}


def report(fleet, events):
    """Prints the figures; returns the events after which not every installation that lost its connection
    (or its registration) came back."""
    n, k = fleet.n, fleet.k
    short = []
    connects = [fleet.virtual(t) for t in fleet.connects]
    print("fleet: %d installations, clock x%g (a period of 300 s lasts %.1f s), 3 broker nodes" % (n, k, PERIOD / k))
    for note in fleet.notes:
        print("note: " + note)
    expect = lambda name, figures, want: short.append(name) if figures.get("count", 0) < want else None  # noqa: E731
    expect("start", describe("start: every installation at its own phase (uniform over 300 s)", connects, 0,
                             SERVICE_BACK - 1, n / PERIOD), n)
    regs = registration_times(fleet)
    # A new device registers with GET (its name), PUT (404), POST, PUT: four requests at its next check.
    describe("push service back at %.0f s after 600 s down: registration requests (GET, PUT, POST, PUT)" % (
        events["service"]), [r[0] for r in regs], events["service"], NODE_KILL, 4 * n / PERIOD, unit="requests")
    posts = [r for r in regs if r[1] == "POST"]
    # Registered: the update answered 200 (with the record's identity), once per installation.
    done = {r[2] for r in regs if r[1] == "PUT" and r[3] == 200 and r[0] < NODE_KILL}
    ever = {r[2] for r in regs if r[1] == "PUT" and r[3] == 200}
    print("  registered by %.0f s: %d of %d installations (by the end %d); %d creates (POST), %d requests in all" % (
        NODE_KILL, len(done), n, len(ever), len(posts), len(regs)))
    if len(ever) < n:
        short.append("push service")
    t, node, held = events["kill"]
    expect("node killed", describe("one node killed at %.0f s (node %d, %d clients)" % (t, node + 1, held), connects,
                                   t, CLUSTER_RESTART, held / PERIOD), held)
    t0, t1 = events["restart"]
    expect("cluster restarted", describe("whole cluster restarted at %.0f s (down %.0f s of virtual time)" % (
        t0, t1 - t0), connects, t0, SLEEP, n / PERIOD), n)
    # An installation whose check fell into the outage met no broker: its unconnected client is reset at the
    # next check and it connects at the one after, a period later than the rest.
    late = [c for c in connects if t1 + PERIOD <= c < SLEEP]
    print("  of them %d a period late (their check fell into the %.0f s outage: the model says %.0f)" % (
        len(late), t1 - t0, n * (t1 - t0) / PERIOD))
    slept, dropped = events["resume"]
    expect("resume", describe("a building's machines (all %d) resume over %.0f s from %.0f s (after sleeping from %.0f "
                              "s; %d connections dropped by the nodes meanwhile), a check 1-10 s after each resume" % (
                                  n, RESUME_SPREAD, RESUME, slept, dropped), connects, RESUME, END, n / PERIOD), dropped)
    print("  model for the resume: %d over %.0f s + 1-10 s = %.1f/s" % (n, RESUME_SPREAD, n / (RESUME_SPREAD + 5.5)))
    print("fleet: " + ("every installation came back after every event" if not short else
                       "not every installation came back after: " + ", ".join(short)))
    return short


def inside(args):
    fleet = Fleet(os.environ["QN_E2E_WORK"], args.clients, args.speed, args.seed)
    try:
        events = fleet.run()
    finally:
        fleet.close()
    return 1 if report(fleet, events) else 0


def main():
    parser = argparse.ArgumentParser(description="the notifier's fleet against the clustered broker")
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--speed", type=float, default=10.0)
    parser.add_argument("--seed", type=int, default=21)
    parser.add_argument("--smoke", action="store_true", help="40 installations, clock x100 (about 40 s)")
    args = parser.parse_args()
    if args.smoke:
        args.clients, args.speed = 40, 100.0
    work_in_private_net(__file__, "qn-fleet-")
    sys.exit(inside(args))


if __name__ == "__main__":
    main()
