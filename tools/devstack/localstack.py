"""The local stack of the notifier: the broker, the push service, a private session bus with a
notification server, and an install folder with the notifier one level below the signed dev player
module and the stand-in player program. Used by the end-to-end tests and by the local run.

Everything runs inside in-private-net.sh, whose trust store holds the roots that make_roots() made.
"""
import base64
import contextlib
import http.client
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

DEVSTACK = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QN_SOURCE_DIR", os.path.abspath(os.path.join(DEVSTACK, "..", "..")))
BUILD = os.environ.get("QN_BUILD_DIR", os.path.join(SRC, "build"))
PYTHON = "/usr/bin/python3"  # Debian's, which has the dbus and gi modules
BROKER_PORT = 1883
SERVICE_PORT = 8443
ACCOUNT = "abc"
AUTH_HEADER = "Authorization: Bearer dev-token"
# The start-up balloon of a notifier that found no player module it may load (title, text).
MODULE_NOT_LOADED = ("va vir", "쿼르플레이어 모듈을 로딩 할 수 없습니다.")


def wait_for(predicate, timeout=20.0, step=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def print_ends(paths, size):
    """The last `size` bytes of each of these files that exists, under its path."""
    for path in paths:
        if os.path.exists(path):
            with open(path, "rb") as f:
                print("--- %s ---\n%s" % (path, f.read()[-size:].decode("utf-8", "replace")))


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
        self.buffered = b""
        self.proc = subprocess.Popen(argv, env=env, stdout=stdout, stderr=self.log, stdin=subprocess.DEVNULL)

    def line(self, timeout=15.0):
        import select
        deadline = time.monotonic() + timeout
        poll = select.poll()  # not select(): a caller with many children has descriptors above 1023
        poll.register(self.proc.stdout, select.POLLIN)
        while b"\n" not in self.buffered:
            left = deadline - time.monotonic()
            if not poll.poll(max(left, 0) * 1000):
                raise AssertionError("no output from %s" % self.proc.args[0])
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("%s ended" % self.proc.args[0])
            self.buffered += chunk
        line, _, self.buffered = self.buffered.partition(b"\n")
        return line.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def wait_port(port, timeout=15.0, what="a listener"):
    def up():
        with socket.socket() as s:
            s.settimeout(0.5)
            return s.connect_ex(("127.0.0.1", port)) == 0
    wait_for(up, timeout=timeout, step=0.05, what="%s on port %d" % (what, port))


HAPROXY_CONFIG = """global
    maxconn {maxconn}
defaults
    mode tcp
    timeout connect 2s
    # Well above the MQTT keep-alive (60 s): the balancer never ends a quiet connection itself.
    timeout client 3m
    timeout server 3m
    retries 3
    option redispatch
frontend mqtt
    bind 127.0.0.1:{port}
    default_backend nodes
backend nodes
    balance roundrobin
{servers}
"""


class Cluster:
    """Three (or `nodes`) broker nodes sharing one Redis server behind a TCP load balancer on the notifier's
    built-in broker port. Every piece is a child process of the caller, ended by its pid."""

    NODE_PORTS = (18831, 18832, 18833, 18834, 18835)
    REDIS_PORT = 6379

    def __init__(self, dir, env, log, nodes=3, port=BROKER_PORT, maxconn=4000):
        assert 1 <= nodes <= len(self.NODE_PORTS)
        self.dir = dir
        self.env = env
        self.log = log
        self.port = port
        self.ports = self.NODE_PORTS[:nodes]
        self.nodes = [None] * nodes     # Process of each live node, or None
        self.controls = [None] * nodes  # control port of each live node
        self.redis = None
        self.start_redis()
        for i in range(nodes):
            self.start_node(i)
        servers = "\n".join("    server n%d 127.0.0.1:%d check inter 500ms fall 1 rise 1" % (i + 1, p)
                            for i, p in enumerate(self.ports))
        config = os.path.join(dir, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(HAPROXY_CONFIG.format(maxconn=maxconn, port=port, servers=servers))
        # -db: in the foreground, so that the pid is the balancer's own.
        self.balancer = Process(["haproxy", "-db", "-f", config], env, log, stdout=subprocess.DEVNULL)
        wait_port(port, what="the load balancer")

    def start_redis(self):
        self.redis = Process(["redis-server", "--port", str(self.REDIS_PORT), "--bind", "127.0.0.1", "--save", "",
                              "--appendonly", "no", "--dir", self.dir], self.env, self.log,
                             stdout=subprocess.DEVNULL)
        wait_port(self.REDIS_PORT, what="redis-server")

    def start_node(self, i):
        node = Process(["node", os.path.join(DEVSTACK, "broker.js"), str(self.ports[i]), "--control", "0",
                        "--redis", str(self.REDIS_PORT), "--node", "n%d" % (i + 1)], self.env, self.log)
        line = node.line(timeout=30)
        assert line == str(self.ports[i]), "node %d said %r" % (i + 1, line)
        self.controls[i] = int(node.line().split()[1])
        self.nodes[i] = node

    def kill_node(self, i):
        """SIGKILL, as a crash: no DISCONNECT, no clean-up in Redis."""
        node = self.nodes[i]
        node.proc.kill()
        node.proc.wait()
        node.stop()
        self.nodes[i] = None
        self.controls[i] = None

    def restart(self):
        """Every node and the Redis server killed, then started again on the same ports."""
        for i, node in enumerate(self.nodes):
            if node:
                self.kill_node(i)
        self.redis.proc.kill()
        self.redis.proc.wait()
        self.redis.stop()
        self.start_redis()
        for i in range(len(self.nodes)):
            self.start_node(i)

    def live(self):
        return [i for i, n in enumerate(self.nodes) if n]

    def request(self, i, request, timeout=15.0):
        return json_line_request(socket.AF_INET, ("127.0.0.1", self.controls[i]), request, timeout=timeout)

    def node_of(self, client_id):
        """The index of the live node that holds the client's connection, or None."""
        for i in self.live():
            if any(c.get("id") == client_id for c in self.request(i, {"cmd": "clients"})["clients"]):
                return i
        return None

    def connects(self):
        """Every CONNECT the live nodes have seen (the last 1000 of each)."""
        return [c for i in self.live() for c in self.request(i, {"cmd": "connects"})["connects"]]

    def processes(self):
        return [p for p in [self.balancer] + self.nodes + [self.redis] if p]

    def stop(self):
        for p in self.processes():  # the balancer first, Redis last
            p.stop()


class Stack:
    """The peers and the install folder of one test. notification_args=None starts no recording notification
    server (the caller brings one); program= runs that notifier (an installed one) instead of the build's;
    cluster=True puts the clustered broker (Cluster) where the single broker would be."""

    def __init__(self, work, name, module="signed", logged_in=False, notification_args=("--modes", "expire",
                                                                                         "--default-expire", "200"),
                 program=None, session_bus=None, player_instance=True, player_dir=None, account=ACCOUNT,
                 player_config=None, service_faults=(), tray=False, cluster=False):
        self.work = work
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.home = os.path.join(self.dir, "home")
        self.config_home = os.path.join(self.home, ".config")
        self.runtime = os.path.join(self.dir, "run")
        for d in (self.home, self.config_home, self.runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.processes = []
        self.notifiers = []
        self.cluster = None
        self.use_cluster = cluster
        # session_bus: the address of a bus of the caller's (a desktop's), used instead of a private one
        # with the recording notification server.
        self.bus_address = session_bus
        self.player_instance = player_instance
        self._install(work, module, logged_in, program, player_dir or os.path.join(self.dir, "app"),
                      player_config or {})
        self._start_peers(None if notification_args is None else list(notification_args), account, service_faults,
                          tray)

    # --- install folder: app/bin/QuorNotify64 below app/QuorPlayer64.dll, app/QuorPlayer64.exe; with
    # `program` (an installed notifier, say) that one runs where it is instead, and the player's files go to
    # `player`.
    def _install(self, work, module, logged_in, program, player, player_config):
        self.app = os.path.join(self.dir, "app")
        os.makedirs(os.path.join(self.app, "bin"))
        self.exe = program or os.path.join(self.app, "bin", "QuorNotify64")
        if not program:
            shutil.copy2(os.path.join(BUILD, "QuorNotify64"), self.exe)
        devplayer = os.path.join(BUILD, "tools", "devplayer")
        self.player_dir = player
        self.player_config = dict(player_config, loggedIn=logged_in, instance=self.player_instance)
        shutil.copy2(os.path.join(devplayer, "QuorPlayer64.exe"), os.path.join(player, "QuorPlayer64.exe"))
        self.module = os.path.join(player, "QuorPlayer64.dll")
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
                json.dump(dict(player_config, loggedIn=logged_in, callLog=self.calls, control=self.control,
                               instance=self.player_instance), f)
        self.fakebin = os.path.join(self.dir, "fakebin")
        os.makedirs(self.fakebin)
        self.opened_log = os.path.join(self.dir, "opened.log")
        with open(os.path.join(self.fakebin, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % self.opened_log)
        os.chmod(os.path.join(self.fakebin, "xdg-open"), 0o755)

    def _start_peers(self, notification_args, account, service_faults, tray):
        env = dict(os.environ)
        log = os.path.join(self.dir, "peers.log")
        if self.use_cluster:
            self.cluster = Cluster(self.dir, env, log)
        else:
            broker = Process(["node", os.path.join(DEVSTACK, "broker.js"), str(BROKER_PORT), "--control", "0"], env,
                             log)
            self.processes.append(broker)
            line = broker.line()
            assert line == str(BROKER_PORT), "broker said %r" % line
            self.broker_control = int(broker.line().split()[1])
        self.requests = os.path.join(self.dir, "requests.jsonl")
        service = Process([PYTHON, os.path.join(DEVSTACK, "push_service.py"), "--port", str(SERVICE_PORT),
                           "--cert", os.path.join(self.work, "tls", "server.pem"),
                           "--key", os.path.join(self.work, "tls", "server.key"), "--log", self.requests,
                           "--auth-header", AUTH_HEADER, "--account-name", account, "--control-port", "0"]
                          + [a for fault in service_faults for a in ("--fault", json.dumps(fault))], env, log)
        self.processes.append(service)
        assert service.line() == str(SERVICE_PORT)
        self.service_control = int(service.line().split()[1])
        self.notifications = os.path.join(self.dir, "notifications.jsonl")
        self.tray_control = None
        if self.bus_address:  # a desktop's own bus: its notification server and tray are the desktop's
            return
        bus = Process(["dbus-daemon", "--session", "--nofork", "--print-address",
                       "--address=unix:path=" + os.path.join(self.dir, "bus")], env, log)
        self.processes.append(bus)
        self.bus_process = bus
        self.bus_address = bus.line()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        if notification_args is not None:  # None: the caller brings a notification server of its own
            server = Process([PYTHON, os.path.join(SRC, "tests", "notify", "notification_server.py"),
                              self.notifications] + notification_args, env, log)
            self.processes.append(server)
            assert server.line() == "ready"
        # A desktop tray (StatusNotifierWatcher and host) on the same bus, driven through its control socket.
        if tray:
            self.tray_control = os.path.join(self.dir, "tray.sock")
            host = Process([PYTHON, os.path.join(SRC, "tests", "platform", "sni", "tray_host.py"), self.tray_control],
                           env, log)
            self.processes.append(host)
            assert host.line() == "ready"

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QN_", "XDG_", "DBUS_"))}
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.config_home, XDG_RUNTIME_DIR=self.runtime,
                   DBUS_SESSION_BUS_ADDRESS=self.bus_address, QN_STANDIN_LOG=self.standin_log,
                   PATH=self.fakebin + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        if self.player_dir != self.app:
            # The dev player finds its config beside the module only in the folders from the notifier's own
            # upwards; one in an installed player's folder is named.
            env["QN_DEVPLAYER_CONFIG"] = self.module + ".json"
        return env

    def instance_env(self, k):
        """The environment of the k-th of several notifiers of this stack: a user of its own (home, settings,
        runtime folder, so its own device id and single-instance tables), with its own player record."""
        d = os.path.join(self.dir, "n%d" % k)
        home = os.path.join(d, "home")
        for sub in (home, os.path.join(home, ".config"), os.path.join(d, "run")):
            os.makedirs(sub, mode=0o700, exist_ok=True)
        config = os.path.join(d, "player.json")
        with open(config, "w") as f:
            json.dump(dict(self.player_config, callLog=os.path.join(d, "calls.jsonl"),
                           control=os.path.join(d, "player.sock")), f)
        return dict(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=os.path.join(d, "run"),
                    QN_DEVPLAYER_CONFIG=config)

    def instance_calls(self, k, name):
        return [c for c in read_jsonl(os.path.join(self.dir, "n%d" % k, "calls.jsonl")) if c.get("call") == name]

    def start_notifier(self, stderr=None, env=None):
        # QN_E2E_WRAPPER: a command the notifier runs under (a memory checker, say), split as a shell splits
        # it. With one, a notifier still running at the end of a test is ended with SIGTERM, so that it shuts
        # down normally and the wrapper can report, and it must then exit with 0.
        wrapper = shlex.split(os.environ.get("QN_E2E_WRAPPER", ""))
        # Standard error goes to notifier.err unless the test gives its own (a file descriptor or file).
        if stderr is None:
            stderr = open(self.notifier_err, "ab")
        proc = subprocess.Popen(wrapper + [self.exe], env=dict(self.env(), **(env or {})), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=stderr)
        self.notifiers.append(proc)
        return proc

    @property
    def notifier_err(self):
        return os.path.join(self.dir, "notifier.err")

    def diagnostics(self):
        """The notifier's diagnostic lines on its standard error, as (priority, text)."""
        try:
            with open(self.notifier_err, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        # Each line: the local time to the millisecond, the priority, the text.
        return [(int(m.group(1)), m.group(2))
                for m in re.finditer(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} <([0-7])>(.*)$", text, re.M)]

    def tray(self, request):
        return json_line_request(socket.AF_UNIX, self.tray_control, request)

    def broker(self, request):
        if self.cluster:  # any live node: the cluster shares what it publishes
            return self.cluster.request(self.cluster.live()[0], request)
        return json_line_request(socket.AF_INET, ("127.0.0.1", self.broker_control), request)

    def player(self, request):
        return json_line_request(socket.AF_UNIX, self.control, request)

    def wait_connected(self, count=1):
        """The CONNECTs the broker has seen, once there are `count`; returns the last one."""
        seen = (lambda: self.cluster.connects()) if self.cluster else (lambda: self.broker({"cmd": "connects"})["connects"])
        connects = wait_for(lambda: (lambda c: c if len(c) >= count else None)(seen()),
                            timeout=20, what="%d broker connection(s)" % count)
        request = {"cmd": "waitClient", "client": connects[-1]["id"], "timeoutMs": 20000}
        if self.cluster:
            node = wait_for(lambda: [n for n in [self.cluster.node_of(connects[-1]["id"])] if n is not None],
                            what="the node of the connection")[0]
            ready = self.cluster.request(node, request, timeout=25)
        else:
            ready = self.broker(request)
        if not ready.get("ok"):
            raise AssertionError("the broker did not make the client ready: %r" % ready)
        # The notifier's connect call ends a moment after the broker's CONNACK, and a push that reaches the
        # client before then is dropped by the MQTT library when it clears the new clean session; give the
        # call time to end (longer under a wrapper, or on a slow machine) before the test publishes.
        time.sleep(float(os.environ.get("QN_E2E_SETTLE", "0.5")))
        return connects[-1]

    def publish(self, client_id, payload):
        answer = self.broker({"cmd": "publish", "client": client_id, "payload": payload})
        assert answer["ok"], answer

    def set_service_faults(self, faults):
        """Replaces the push service's faults from now on."""
        conn = http.client.HTTPConnection("127.0.0.1", self.service_control, timeout=10)
        try:
            conn.request("PUT", "/faults", json.dumps(faults), {"Content-Type": "application/json"})
            answer = conn.getresponse()
            answer.read()
            assert answer.status == 200, answer.status
        finally:
            conn.close()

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
        failed = []
        wrapped = bool(os.environ.get("QN_E2E_WRAPPER", "").strip())
        for proc in self.notifiers:
            if proc.poll() is None and wrapped:
                proc.terminate()
                try:
                    code = proc.wait(120)
                except subprocess.TimeoutExpired:
                    code = "no exit within 120 s"
                if code != 0:
                    failed.append("notifier %d ended with %s under %s" % (proc.pid, code, os.environ["QN_E2E_WRAPPER"]))
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for p in reversed(self.processes):
            p.stop()
        if self.cluster:
            self.cluster.stop()
        if failed:
            with open(self.notifier_err, "rb") as f:
                tail = f.read()[-20000:].decode("utf-8", "replace")
            raise AssertionError("; ".join(failed) + "\n--- notifier.err ---\n" + tail)


def _mount(*argv):
    p = subprocess.run(["mount"] + list(argv), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        raise AssertionError("mount %s: %s" % (" ".join(argv), p.stderr.strip()))


@contextlib.contextmanager
def private_folder(path, scratch):
    """An empty folder at the absolute `path` (root's, mode 0755, on a tmpfs of its own) that only this mount
    namespace sees, over whatever the machine has there; unmounted at the end. Where the machine has no such
    folder, the one above it is overlaid first with changes kept in a tmpfs at `scratch` (a new folder),
    so the machine's folders stay as they are; the overlay stays until the namespace ends. Only inside
    work_in_private_net's namespace."""
    if os.environ.get("QN_HOST_MNT_NS") in (None, os.readlink("/proc/self/ns/mnt")):
        raise AssertionError("private_folder(%s) outside the private mount namespace" % path)
    if not os.path.isdir(path):
        parent = os.path.dirname(path)
        os.makedirs(scratch)
        _mount("-t", "tmpfs", "-o", "mode=0700", "qn-scratch", scratch)
        for d in ("upper", "work"):
            os.mkdir(os.path.join(scratch, d))
        _mount("-t", "overlay", "-o", "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (parent, scratch, scratch),
               "qn-overlay", parent)
        os.mkdir(path)
    _mount("-t", "tmpfs", "-o", "mode=0755,size=64m", "qn-private", path)
    try:
        yield path
    finally:
        # Lazily: a file there that a process of the run still holds must not keep the folder mounted.
        subprocess.run(["umount", "--lazy", path], check=False)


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


def call_in_private_net(work, script, env, args=()):
    """Makes the test roots in `work` and runs the Python `script` under in-private-net.sh, whose trust
    store then holds them; returns its exit status."""
    roots = make_roots(work)
    return subprocess.call([os.path.join(DEVSTACK, "in-private-net.sh"), roots, PYTHON, os.path.abspath(script)]
                           + list(args), env=env)


def work_in_private_net(script, prefix):
    """The work folder of `script` once it runs inside the private network. Before that (the first call in
    the process that was started), makes a fresh work folder, runs `script` with this process's arguments
    again in there, removes the folder unless QN_KEEP_TEMP is set and ends this process with the exit
    status."""
    inside = os.environ.get("QN_E2E_WORK")
    if inside is not None:
        return inside
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        env = dict(os.environ, QN_E2E_WORK=work, QN_SOURCE_DIR=SRC, QN_BUILD_DIR=BUILD,
                   QN_HOST_MNT_NS=os.readlink("/proc/self/ns/mnt"))
        code = call_in_private_net(work, script, env, sys.argv[1:])
    finally:
        if not os.environ.get("QN_KEEP_TEMP"):
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(code)
