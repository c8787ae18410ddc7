#!/usr/bin/python3
"""The fault proxy itself, against plain loopback sockets: each fault does to the bytes what it says, so
the notifier's fault tests stand on faults that really happen."""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY = os.path.join(HERE, "..", "..", "..", "tools", "devstack", "fault_proxy.py")


class Server:
    """A loopback server: each accepted connection gets `greeting`, then everything it sends is echoed."""

    def __init__(self, greeting=b""):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.greeting = greeting
        self.accepted = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(c)
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        try:
            if self.greeting:
                c.sendall(self.greeting)
            while True:
                d = c.recv(65536)
                if not d:
                    c.shutdown(socket.SHUT_WR)
                    return
                c.sendall(d)
        except OSError:
            return

    def send_to_all(self, data):
        for c in self.accepted:
            c.sendall(data)

    def close(self):
        self.sock.close()
        for c in self.accepted:
            try:
                c.close()
            except OSError:
                pass


class Proxy:
    def __init__(self, target_port, mqtt=False):
        argv = [sys.executable, PROXY, "--target", "127.0.0.1:%d" % target_port]
        if mqtt:
            argv.append("--mqtt")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline())
        self.control = int(self.proc.stdout.readline().split()[1])
        self.ctl = socket.create_connection(("127.0.0.1", self.control))
        self.ctl_file = self.ctl.makefile("rb")

    def __call__(self, **req):
        self.ctl.sendall((json.dumps(req) + "\n").encode())
        return json.loads(self.ctl_file.readline())

    def close(self):
        self.ctl.close()
        self.proc.terminate()
        self.proc.wait(5)


def recv_exactly(s, n, timeout=5.0):
    s.settimeout(timeout)
    out = b""
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d:
            break
        out += d
    return out


def recv_until_end(s, timeout=5.0):
    """Everything until end of stream, and how it ended: "eof", "reset" or "timeout"."""
    s.settimeout(timeout)
    out = b""
    while True:
        try:
            d = s.recv(65536)
        except ConnectionResetError:
            return out, "reset"
        except socket.timeout:
            return out, "timeout"
        if not d:
            return out, "eof"
        out += d


def quiet_for(s, seconds):
    """True when nothing arrives for that long (and the connection stays open)."""
    s.settimeout(seconds)
    try:
        d = s.recv(1)
    except socket.timeout:
        return True
    return False if d or d == b"" else True


def mqtt_publish(topic, payload, qos=0, pid=1):
    body = struct.pack(">H", len(topic)) + topic.encode() + (struct.pack(">H", pid) if qos else b"") + payload
    return bytes([0x30 | (qos << 1)]) + encode_length(len(body)) + body


def encode_length(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


class FaultProxyTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.close)
        self.proxy = Proxy(self.server.port)
        self.addCleanup(self.proxy.close)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=5)
        self.addCleanup(s.close)
        self.assertTrue(self.proxy(cmd="wait", accepted=self.proxy(cmd="status")["counters"]["accepted"])["ok"])
        return s

    def close_and_settle(self, s):
        s.close()
        self.assertTrue(self.proxy(cmd="wait", active=0, timeoutMs=5000)["ok"])

    def echo(self, s, data):
        s.sendall(data)
        return recv_exactly(s, len(data))

    def test_forwards_both_ways_and_counts(self):
        s = self.connect()
        data = os.urandom(300000)
        threading.Thread(target=s.sendall, args=(data,), daemon=True).start()
        self.assertEqual(recv_exactly(s, len(data)), data)
        st = self.proxy(cmd="status")
        self.assertEqual(st["active"], 1)
        self.assertEqual(st["connections"][0]["up"], len(data))
        self.assertEqual(st["connections"][0]["down"], len(data))
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(recv_until_end(s), (b"", "eof"))

    def test_drop_ends_the_connection_as_each_way_says(self):
        for how, ending in (("fin", "eof"), ("rst", "reset")):
            with self.subTest(how=how):
                s = self.connect()
                self.assertEqual(self.echo(s, b"before"), b"before")
                self.assertEqual(self.proxy(cmd="drop", how=how)["dropped"], 1)
                self.assertEqual(recv_until_end(s), (b"", ending))
                self.assertTrue(self.proxy(cmd="wait", active=0, timeoutMs=5000)["ok"])

    def test_stall_holds_the_bytes_until_resume_and_keeps_the_connection(self):
        for direction in ("up", "down", "both"):
            with self.subTest(direction=direction):
                s = self.connect()
                self.proxy(cmd="stall", direction=direction)
                s.sendall(b"held")
                self.assertTrue(quiet_for(s, 0.4), "nothing passes while stalled")
                self.assertEqual(self.proxy(cmd="status")["active"], 1)
                self.proxy(cmd="resume")
                self.assertEqual(recv_exactly(s, 4), b"held")
                self.assertEqual(self.echo(s, b"after"), b"after")
                self.close_and_settle(s)

    def test_stall_applies_to_connections_made_later(self):
        self.proxy(cmd="stall")
        s = self.connect()
        s.sendall(b"x")
        self.assertTrue(quiet_for(s, 0.4))
        self.proxy(cmd="resume")
        self.assertEqual(recv_exactly(s, 1), b"x")

    def test_delay_holds_every_chunk_that_long_in_order(self):
        s = self.connect()
        self.proxy(cmd="delay", ms=300, direction="down")
        t0 = time.monotonic()
        s.sendall(b"one")
        s.sendall(b"two")
        self.assertEqual(recv_exactly(s, 6), b"onetwo")
        self.assertGreaterEqual(time.monotonic() - t0, 0.29)
        self.proxy(cmd="delay", ms=0)
        t0 = time.monotonic()
        self.assertEqual(self.echo(s, b"fast"), b"fast")
        self.assertLess(time.monotonic() - t0, 0.25)

    def test_cut_forwards_a_prefix_and_then_closes_or_stalls(self):
        data = bytes(range(200))
        cases = [  # then, bytes, expected prefix
            ("close", None, data[:100]),
            ("close", 7, data[:7]),
            ("stall", None, data[:100]),
            ("stall", 1, data[:1]),
        ]
        for then, nbytes, prefix in cases:
            with self.subTest(then=then, bytes=nbytes):
                s = self.connect()
                req = dict(cmd="cut", direction="down", then=then)
                if nbytes is not None:
                    req["bytes"] = nbytes
                self.assertEqual(self.proxy(**req)["armed"], 1)
                s.sendall(data)
                if then == "close":
                    self.assertEqual(recv_until_end(s), (prefix, "eof"))
                else:
                    self.assertEqual(recv_exactly(s, len(prefix)), prefix)
                    self.assertTrue(quiet_for(s, 0.4), "the rest waits")
                    self.proxy(cmd="resume", conn=self.proxy(cmd="status")["connections"][-1]["id"])
                    self.assertEqual(recv_exactly(s, len(data) - len(prefix)), data[len(prefix):])
                self.close_and_settle(s)

    def test_cut_armed_for_the_next_connection_leaves_the_open_ones(self):
        s1 = self.connect()
        self.assertEqual(self.proxy(cmd="cut", then="close", bytes=2, next=True)["armed"], "next")
        self.assertEqual(self.echo(s1, b"whole"), b"whole")
        s2 = self.connect()
        s2.sendall(b"abcdef")
        self.assertEqual(recv_until_end(s2), (b"ab", "eof"))
        self.assertEqual(self.echo(s1, b"still"), b"still")

    def test_cut_armed_for_new_connections_cuts_each_until_resume(self):
        self.assertEqual(self.proxy(cmd="cut", then="close", bytes=3, new=True)["armed"], "new")
        for _ in range(3):
            s = self.connect()
            s.sendall(b"abcdef")
            self.assertEqual(recv_until_end(s), (b"abc", "eof"))
        self.proxy(cmd="resume")
        s = self.connect()
        self.assertEqual(self.echo(s, b"abcdef"), b"abcdef")

    def test_refused_connections_fail_until_accepted_again(self):
        self.proxy(cmd="refuse", how="closed")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.proxy.port), timeout=5)
        self.proxy(cmd="refuse", how="reset")
        try:
            c = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=5)
        except ConnectionResetError:
            pass  # the reset came while the connect was still being confirmed
        else:
            self.assertIn(recv_until_end(c)[1], ("reset", "eof"))
            c.close()
        self.assertGreaterEqual(self.proxy(cmd="status")["counters"]["refused"], 1)
        self.proxy(cmd="accept")
        s = self.connect()
        self.assertEqual(self.echo(s, b"back"), b"back")

    def test_a_closed_target_closes_the_client(self):
        self.server.close()
        c = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=5)
        self.assertEqual(recv_until_end(c)[0], b"")
        c.close()

    def test_bad_requests_are_answered_and_change_nothing(self):
        for req in ({"cmd": "nonsense"}, {"cmd": "cut", "then": "explode"}, {"cmd": "refuse", "how": "maybe"},
                    {"cmd": "wait"}, {"cmd": "cut", "packet": "publish"}):
            with self.subTest(req=req):
                self.assertFalse(self.proxy(**req)["ok"])
        self.proxy.ctl.sendall(b"not json\n")
        self.assertFalse(json.loads(self.proxy.ctl_file.readline())["ok"])
        s = self.connect()
        self.assertEqual(self.echo(s, b"fine"), b"fine")


class MqttAwareTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.close)
        self.proxy = Proxy(self.server.port, mqtt=True)
        self.addCleanup(self.proxy.close)
        self.s = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=5)
        self.addCleanup(self.s.close)
        self.assertTrue(self.proxy(cmd="wait", accepted=1)["ok"])
        deadline = time.monotonic() + 5
        while not self.server.accepted and time.monotonic() < deadline:
            time.sleep(0.01)

    def test_records_only_the_publish_packets_that_went_through_whole(self):
        packets = [mqtt_publish("push/a", b'{"n":1}'), mqtt_publish("push/b", b'{"n":2}', qos=1, pid=9),
                   b"\xd0\x00", mqtt_publish("push/c", b"\xff\xfe", qos=0)]
        self.server.send_to_all(b"".join(packets))
        wire = b"".join(packets)
        self.assertEqual(recv_exactly(self.s, len(wire)), wire)
        got = self.proxy(cmd="published")
        self.assertEqual(got["total"], 3)
        self.assertEqual([(r["topic"], r["qos"], r.get("payload")) for r in got["published"]],
                         [("push/a", 0, '{"n":1}'), ("push/b", 1, '{"n":2}'), ("push/c", 0, None)])
        self.assertEqual(got["published"][2]["payloadBase64"], "//4=")
        self.assertEqual([r["n"] for r in self.proxy(cmd="published", since=2)["published"]], [3])

    def test_cut_in_the_middle_of_a_publish_records_only_the_whole_ones(self):
        first = mqtt_publish("push/a", b'{"n":1}')
        second = mqtt_publish("push/a", b'{"n":2,"pad":"' + b"x" * 100 + b'"}')
        ping = b"\xd0\x00"
        self.assertEqual(self.proxy(cmd="cut", packet="publish", then="close")["armed"], 1)
        # Other packets pass untouched; the first PUBLISH that comes is the one cut.
        self.server.send_to_all(ping)
        self.assertEqual(recv_exactly(self.s, 2), ping)
        self.server.send_to_all(first + second)
        got, ending = recv_until_end(self.s)
        self.assertEqual(ending, "eof")
        self.assertEqual(got, first[:len(first) // 2])
        self.assertEqual(self.proxy(cmd="published")["total"], 0)

    def test_cut_aims_at_the_packet_type_asked_for(self):
        publish = mqtt_publish("push/a", b'{"n":1}')
        ping = b"\xd0\x00"
        self.assertEqual(self.proxy(cmd="cut", packet="pingresp", then="stall")["armed"], 1)
        self.server.send_to_all(publish + ping + publish)
        self.assertEqual(recv_exactly(self.s, len(publish) + 1), publish + ping[:1])
        self.assertTrue(quiet_for(self.s, 0.3))
        self.assertEqual(self.proxy(cmd="published")["total"], 1)
        self.proxy(cmd="resume")
        self.assertEqual(recv_exactly(self.s, 1 + len(publish)), ping[1:] + publish)
        self.assertEqual(self.proxy(cmd="wait", published=2, timeoutMs=2000)["published"], 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
