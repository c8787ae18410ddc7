#!/usr/bin/python3
"""A TCP proxy on loopback that injects network faults between a client and its server, for the tests.

    fault_proxy.py --target HOST:PORT [--port PORT] [--control PORT] [--mqtt]

Listens on 127.0.0.1:PORT (0, the default, lets the system choose) and forwards every connection to the
target. The first line on stdout is the listening port, the second "control <port>"; after that stdout
carries only the answers to requests read from stdin.

With --mqtt the proxy follows the MQTT packet boundaries of both directions: "cut" can aim at the middle
of a packet of a given type, and every complete PUBLISH forwarded to the client is recorded (topic, QoS,
payload), so a test can tell exactly which pushes reached the client whole.

Control: JSON lines on the control port (127.0.0.1) or on stdin; one JSON answer line per request.
"conn" selects one connection by id; without it a command applies to every open connection.
Directions: "up" is client to target, "down" target to client, "both" (the default where it applies).
  {"cmd":"drop", "how":"fin"|"rst"}          close both sides at once; data the proxy still holds is lost
  {"cmd":"stall", "direction":D}             stop forwarding (and reading) but keep the sockets open;
                                             also applies to connections accepted later
  {"cmd":"resume"}                           forward again (stall, delay and a cut's stall all end)
  {"cmd":"delay", "ms":N, "direction":D}     forward every chunk N ms after it was read (order kept);
                                             0 ends the delay; also applies to later connections
  {"cmd":"cut", "direction":D, "then":"close"|"stall", "bytes":N, "packet":TYPE, "next":true, "new":true}
                                             forward only part of the next chunk (the first N bytes, by
                                             default half of it) and then close or stall the connection;
                                             with --mqtt and "packet" ("publish", "connack", "puback",
                                             "pingresp", ... or "any") the cut falls in the middle of the
                                             next packet of that type; "next": arm it for the next
                                             connection accepted instead of the open ones; "new": for
                                             every connection accepted from now on, until resume
  {"cmd":"refuse", "how":"closed"|"reset"}   new connections fail: "closed" closes the listening socket
                                             (connection refused), "reset" accepts and resets at once
  {"cmd":"accept"}                           take new connections again (the same port)
  {"cmd":"status"}                           counters, the open connections and the faults in force
  {"cmd":"published", "since":K}             complete PUBLISH packets forwarded to clients (from the
                                             K-th on), each {"n","conn","topic","qos","payload"} with the
                                             payload as UTF-8 text (or "payloadBase64")
  {"cmd":"wait", "accepted":N | "active":N | "published":N, "timeoutMs":T}
                                             answers once the counter has reached N (active: is N),
                                             or with ok false at the time-out
  {"cmd":"stop"}                             close everything and exit
"""
import argparse
import base64
import errno
import json
import os
import selectors
import signal
import socket
import struct
import sys
import time

MAX_HELD = 1 << 20           # bytes held per direction before the proxy stops reading that side
MAX_RECORDED = 200000        # PUBLISH records kept
MQTT_TYPES = {"connect": 1, "connack": 2, "publish": 3, "puback": 4, "pubrec": 5, "pubrel": 6, "pubcomp": 7,
              "subscribe": 8, "suback": 9, "unsubscribe": 10, "unsuback": 11, "pingreq": 12, "pingresp": 13,
              "disconnect": 14, "any": 0}


def now_ms():
    return time.monotonic() * 1000.0


class MqttStream:
    """Follows packet boundaries of one direction of an MQTT byte stream."""

    def __init__(self, keep_publish):
        self.keep_publish = keep_publish
        self.state = "type"
        self.type = 0
        self.length = 0
        self.multiplier = 1
        self.left = 0
        self.body = bytearray()
        self.broken = False

    def starts_in(self, data, packet_type):
        """Offsets in data at which a packet of that type (0: any) begins, with its total length when known."""
        out = []
        probe = MqttStream(False)
        probe.__dict__.update({k: v for k, v in self.__dict__.items() if k != "body"})
        probe.body = bytearray()
        pos = 0
        while pos < len(data) and not probe.broken:
            if probe.state == "type":
                t = data[pos] >> 4
                start = pos
                probe.feed(data[pos:pos + 1], lambda *_: None)
                pos += 1
                # read the length bytes that follow, to aim at the middle of the packet
                while pos < len(data) and probe.state == "length":
                    probe.feed(data[pos:pos + 1], lambda *_: None)
                    pos += 1
                if packet_type == 0 or t == packet_type:
                    total = None if probe.state == "length" else (pos - start) + probe.left
                    out.append((start, total))
            else:
                take = min(probe.left, len(data) - pos) if probe.state == "body" else 1
                probe.feed(data[pos:pos + take], lambda *_: None)
                pos += take
        return out

    def feed(self, data, on_packet):
        pos = 0
        while pos < len(data) and not self.broken:
            if self.state == "type":
                self.type = data[pos] >> 4
                self.flags = data[pos] & 0x0F
                self.length = 0
                self.multiplier = 1
                self.state = "length"
                pos += 1
            elif self.state == "length":
                b = data[pos]
                pos += 1
                self.length += (b & 0x7F) * self.multiplier
                self.multiplier *= 128
                if self.multiplier > 128 ** 4:
                    self.broken = True
                    return
                if not b & 0x80:
                    self.left = self.length
                    self.body = bytearray()
                    if self.left == 0:
                        self.state = "type"
                        on_packet(self.type, self.flags, b"")
                    else:
                        self.state = "body"
            else:
                take = min(self.left, len(data) - pos)
                if self.keep_publish and self.type == 3:
                    self.body += data[pos:pos + take]
                self.left -= take
                pos += take
                if self.left == 0:
                    self.state = "type"
                    on_packet(self.type, self.flags, bytes(self.body))
                    self.body = bytearray()


class Pipe:
    """One direction of a connection: reads src, writes dst."""

    def __init__(self, conn, name, src, dst, proxy):
        self.conn = conn
        self.name = name
        self.src = src
        self.dst = dst
        self.held = []          # [due_ms, bytes]
        self.held_bytes = 0
        self.stalled = False
        self.delay_ms = 0
        self.eof = False        # src said end of stream
        self.shut = False       # dst shut for writing
        self.bytes_in = 0
        self.bytes_out = 0
        self.cut = None         # {"left": bytes to forward, or None until aimed; "then"; "packet"; "bytes"}
        self.cut_stalled = False  # a cut that stalls: nothing more is read, and only `allowance` bytes written
        self.allowance = None
        self.inspect = MqttStream(False) if proxy.mqtt else None
        self.record = MqttStream(name == "down") if proxy.mqtt else None
        self.proxy = proxy

    def may_read(self):
        return not self.eof and not self.stalled and not self.cut_stalled and self.held_bytes < MAX_HELD

    def may_write(self, t):
        return (bool(self.held) and not self.stalled and self.held[0][0] <= t
                and (self.allowance is None or self.allowance > 0))

    def next_due(self):
        if self.held and not self.stalled and (self.allowance is None or self.allowance > 0):
            return self.held[0][0]
        return None

    def stall_at_cut(self):
        self.cut_stalled = True
        self.allowance = self.held_bytes

    def on_data(self, data):
        self.bytes_in += len(data)
        if self.cut is not None and not self.cut_stalled:
            data = self.apply_cut(data)
            if data is None:
                return
        self.hold(data)

    def hold(self, data):
        if data:
            self.held.append([now_ms() + self.delay_ms, data])
            self.held_bytes += len(data)
        if self.inspect is not None:
            self.inspect.feed(data, lambda *_: None)

    def apply_cut(self, data):
        """Returns the part of data to forward now; arranges the close or stall at the cut."""
        c = self.cut
        if c["left"] is None:
            if c.get("packet") is not None and self.inspect is not None:
                starts = self.inspect.starts_in(data, MQTT_TYPES[c["packet"]])
                if not starts:
                    return data  # not in this chunk: forward it whole and keep looking
                start, total = starts[0]
                c["left"] = start + max(1, (total if total is not None else 2) // 2)
            elif c.get("bytes") is not None:
                c["left"] = int(c["bytes"])
            else:
                c["left"] = max(1, len(data) // 2)
        if c["left"] >= len(data):
            c["left"] -= len(data)
            if c["left"] > 0:
                return data
            keep, rest = data, b""
        else:
            keep, rest = data[:c["left"]], data[c["left"]:]
        self.hold(keep)
        self.cut = None
        self.proxy.counters["cuts"] += 1
        if c["then"] == "close":
            self.conn.close_after_flush = True
            self.eof = True
            self.conn.other(self).eof = True  # nothing more from either side
        else:
            # the rest waits until resume, as does the other direction
            self.stall_at_cut()
            self.conn.other(self).stall_at_cut()
            if rest:
                self.held.append([now_ms() + self.delay_ms, rest])
                self.held_bytes += len(rest)
                if self.inspect is not None:
                    self.inspect.feed(rest, lambda *_: None)
        return None

    def write_some(self):
        t = now_ms()
        while self.may_write(t):
            data = self.held[0][1]
            if self.allowance is not None:
                data = data[:self.allowance]
            try:
                n = self.dst.send(data)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                self.conn.close("write failed")
                return
            self.bytes_out += n
            self.held_bytes -= n
            if self.allowance is not None:
                self.allowance -= n
            if self.record is not None:
                self.record.feed(data[:n], self.on_forwarded_packet)
            if n < len(self.held[0][1]):
                self.held[0][1] = self.held[0][1][n:]
                if n < len(data):
                    return
                continue
            self.held.pop(0)

    def on_forwarded_packet(self, ptype, flags, body):
        if self.name != "down" or ptype != 3:
            return
        self.proxy.record_publish(self.conn, flags, body)


class Conn:
    def __init__(self, proxy, cid, client, upstream):
        self.proxy = proxy
        self.id = cid
        self.client = client
        self.upstream = upstream
        self.connected = False
        self.closed = False
        self.close_after_flush = False
        self.up = Pipe(self, "up", client, upstream, proxy)
        self.down = Pipe(self, "down", upstream, client, proxy)
        self.opened_ms = now_ms()

    def other(self, pipe):
        return self.down if pipe is self.up else self.up

    def pipes(self):
        return (self.up, self.down)

    def close(self, why, rst=False):
        if self.closed:
            return
        self.closed = True
        self.why = why
        for s in (self.client, self.upstream):
            try:
                self.proxy.sel.unregister(s)
            except (KeyError, ValueError):
                pass
            if rst:
                try:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            try:
                s.close()
            except OSError:
                pass

    def describe(self):
        return {"id": self.id, "up": self.up.bytes_out, "down": self.down.bytes_out,
                "stalled": any(p.stalled or p.cut_stalled for p in self.pipes()),
                "connected": self.connected, "ageMs": int(now_ms() - self.opened_ms)}


class Proxy:
    def __init__(self, args):
        self.target = args.target
        self.mqtt = args.mqtt
        self.sel = selectors.DefaultSelector()
        self.port = args.port
        self.listener = None
        self.reserved = None
        self.listen()
        self.port = self.listener.getsockname()[1]
        self.control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.control.bind(("127.0.0.1", args.control))
        self.control.listen(16)
        self.control.setblocking(False)
        self.sel.register(self.control, selectors.EVENT_READ, ("control-listen", None))
        self.conns = {}
        self.next_id = 1
        self.refuse = None
        self.stall = {"up": False, "down": False}
        self.delay = {"up": 0, "down": 0}
        self.cut_next = None
        self.cut_new = None
        self.counters = {"accepted": 0, "refused": 0, "drops": 0, "cuts": 0, "stalls": 0, "delays": 0,
                         "published": 0, "upstreamFailures": 0}
        self.published = []
        self.waits = []          # [deadline_ms, condition dict, writer]
        self.control_clients = {}
        self.running = True

    # --- listening
    # While connections are refused, a socket bound to the port but not listening holds it (the refusal
    # stays a refusal), so that no other program on the machine takes the port before it is taken back.
    def bound_socket(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("127.0.0.1", self.port))
        return s

    def listen(self):
        s, self.reserved = self.reserved or self.bound_socket(), None
        s.listen(128)
        s.setblocking(False)
        self.listener = s
        self.sel.register(s, selectors.EVENT_READ, ("listen", None))

    def unlisten(self):
        if self.listener is not None:
            if self.reserved is None:
                self.reserved = self.bound_socket()
            self.sel.unregister(self.listener)
            self.listener.close()
            self.listener = None

    def on_accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            if self.refuse == "reset":
                self.counters["refused"] += 1
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client.close()
                continue
            self.counters["accepted"] += 1
            client.setblocking(False)
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            upstream.setblocking(False)
            upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Conn(self, self.next_id, client, upstream)
            self.next_id += 1
            for p in conn.pipes():
                p.stalled = self.stall[p.name]
                p.delay_ms = self.delay[p.name]
            armed = self.cut_next or self.cut_new
            self.cut_next = None
            if armed is not None:
                for p in self.pipes_of(conn, armed.get("direction", "down")):
                    p.cut = dict(armed, left=None)
            self.conns[conn.id] = conn
            err = upstream.connect_ex(self.target)
            if err not in (0, errno.EINPROGRESS):
                self.counters["upstreamFailures"] += 1
                conn.close("upstream refused")
                del self.conns[conn.id]
                continue
            self.sel.register(client, selectors.EVENT_READ, ("client", conn))
            self.sel.register(upstream, selectors.EVENT_WRITE, ("upstream", conn))

    @staticmethod
    def pipes_of(conn, direction):
        if direction == "up":
            return [conn.up]
        if direction == "down":
            return [conn.down]
        return [conn.up, conn.down]

    # --- data
    def on_socket(self, kind, conn, events):
        if conn.closed:
            return
        if kind == "upstream" and not conn.connected:
            err = conn.upstream.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err != 0:
                self.counters["upstreamFailures"] += 1
                conn.close("upstream refused")
                return
            conn.connected = True
        src_pipe = conn.up if kind == "client" else conn.down
        if events & selectors.EVENT_READ and src_pipe.may_read():
            try:
                data = src_pipe.src.recv(65536)
            except (BlockingIOError, InterruptedError):
                data = None
            except OSError:
                conn.close("read failed")
                return
            if data is not None:
                if data == b"":
                    src_pipe.eof = True
                else:
                    src_pipe.on_data(data)
        if events & selectors.EVENT_WRITE:
            dst_pipe = conn.down if kind == "client" else conn.up
            dst_pipe.write_some()

    def settle(self, conn):
        """Half-closes and closes as the pipes drain; updates what each socket waits for."""
        if conn.closed:
            return
        for p in conn.pipes():
            if p.eof and not p.held and not p.shut and conn.connected and not p.cut_stalled:
                p.shut = True
                if not conn.close_after_flush:
                    try:
                        p.dst.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
        if conn.close_after_flush and all(not p.held for p in conn.pipes()):
            conn.close("cut")
            return
        if all(p.shut for p in conn.pipes()):
            conn.close("ended")
            return
        t = now_ms()
        for sock, kind in ((conn.client, "client"), (conn.upstream, "upstream")):
            ev = 0
            mine = conn.up if kind == "client" else conn.down      # the pipe this socket feeds
            theirs = conn.down if kind == "client" else conn.up    # the pipe that writes to it
            if kind == "upstream" and not conn.connected:
                ev = selectors.EVENT_WRITE
            else:
                if mine.may_read() and conn.connected:
                    ev |= selectors.EVENT_READ
                if theirs.may_write(t) and conn.connected:
                    ev |= selectors.EVENT_WRITE
            try:
                if ev == 0:
                    self.sel.unregister(sock)
                else:
                    try:
                        self.sel.modify(sock, ev, (kind, conn))
                    except KeyError:
                        self.sel.register(sock, ev, (kind, conn))
            except (KeyError, ValueError):
                pass

    def record_publish(self, conn, flags, body):
        self.counters["published"] += 1
        qos = (flags >> 1) & 3
        if len(body) < 2:
            return
        tlen = (body[0] << 8) | body[1]
        topic = body[2:2 + tlen].decode("utf-8", "replace")
        payload = body[2 + tlen + (2 if qos > 0 else 0):]
        rec = {"n": self.counters["published"], "conn": conn.id, "topic": topic, "qos": qos}
        try:
            rec["payload"] = payload.decode("utf-8")
        except UnicodeDecodeError:
            rec["payloadBase64"] = base64.b64encode(payload).decode("ascii")
        self.published.append(rec)
        if len(self.published) > MAX_RECORDED:
            del self.published[0]

    # --- control
    def selected(self, req):
        if "conn" in req:
            c = self.conns.get(req["conn"])
            return [c] if c is not None and not c.closed else []
        return [c for c in self.conns.values() if not c.closed]

    def handle(self, req, write):
        cmd = req.get("cmd")
        if cmd == "drop":
            rst = req.get("how", "fin") == "rst"
            conns = self.selected(req)
            for c in conns:
                c.close("dropped", rst=rst)
            self.counters["drops"] += len(conns)
            return {"ok": True, "dropped": len(conns)}
        if cmd == "stall":
            direction = req.get("direction", "both")
            n = 0
            for c in self.selected(req):
                for p in self.pipes_of(c, direction):
                    p.stalled = True
                n += 1
            if "conn" not in req:
                for d in ("up", "down"):
                    if direction in (d, "both"):
                        self.stall[d] = True
            self.counters["stalls"] += 1
            return {"ok": True, "stalled": n}
        if cmd == "resume":
            if "conn" not in req:
                self.stall = {"up": False, "down": False}
                self.delay = {"up": 0, "down": 0}
                self.cut_next = self.cut_new = None
            t = now_ms()
            for c in self.selected(req):
                for p in c.pipes():
                    p.stalled = False
                    p.cut_stalled = False
                    p.allowance = None
                    p.delay_ms = 0
                    for h in p.held:
                        h[0] = min(h[0], t)
            return {"ok": True}
        if cmd == "delay":
            ms = int(req.get("ms", 0))
            direction = req.get("direction", "both")
            for c in self.selected(req):
                for p in self.pipes_of(c, direction):
                    p.delay_ms = ms
            if "conn" not in req:
                for d in ("up", "down"):
                    if direction in (d, "both"):
                        self.delay[d] = ms
            if ms > 0:
                self.counters["delays"] += 1
            return {"ok": True}
        if cmd == "cut":
            then = req.get("then", "close")
            if then not in ("close", "stall"):
                return {"ok": False, "error": "then must be close or stall"}
            packet = req.get("packet")
            if packet is not None and (not self.mqtt or packet not in MQTT_TYPES):
                return {"ok": False, "error": "packet needs --mqtt and a known type"}
            armed = {"then": then, "packet": packet, "bytes": req.get("bytes"), "direction": req.get("direction", "down")}
            if req.get("next"):
                self.cut_next = armed
                return {"ok": True, "armed": "next"}
            if req.get("new"):
                self.cut_new = armed
                return {"ok": True, "armed": "new"}
            conns = self.selected(req)
            for c in conns:
                for p in self.pipes_of(c, armed["direction"]):
                    p.cut = dict(armed, left=None)
            return {"ok": True, "armed": len(conns)}
        if cmd == "refuse":
            how = req.get("how", "closed")
            if how not in ("closed", "reset"):
                return {"ok": False, "error": "how must be closed or reset"}
            self.refuse = how
            if how == "closed":
                self.unlisten()
            elif self.listener is None:
                self.listen()
            return {"ok": True}
        if cmd == "accept":
            self.refuse = None
            if self.listener is None:
                for _ in range(50):
                    try:
                        self.listen()
                        break
                    except OSError:
                        time.sleep(0.02)
                else:
                    return {"ok": False, "error": "the port could not be bound again"}
            return {"ok": True}
        if cmd == "status":
            return {"ok": True, "port": self.port, "counters": dict(self.counters),
                    "active": sum(1 for c in self.conns.values() if not c.closed),
                    "connections": [c.describe() for c in self.conns.values() if not c.closed],
                    "refuse": self.refuse, "stall": self.stall, "delay": self.delay}
        if cmd == "published":
            since = int(req.get("since", 0))
            return {"ok": True, "total": self.counters["published"],
                    "published": [r for r in self.published if r["n"] > since]}
        if cmd == "wait":
            deadline = now_ms() + int(req.get("timeoutMs", 10000))
            cond = {k: int(req[k]) for k in ("accepted", "active", "published") if k in req}
            if not cond:
                return {"ok": False, "error": "nothing to wait for"}
            self.waits.append([deadline, cond, write])
            return None
        if cmd == "stop":
            self.running = False
            return {"ok": True}
        return {"ok": False, "error": "unknown command"}

    def value(self, name):
        if name == "active":
            return sum(1 for c in self.conns.values() if not c.closed)
        return self.counters[name]

    def check_waits(self):
        t = now_ms()
        keep = []
        for w in self.waits:
            deadline, cond, write = w
            if all(self.value(k) == v if k == "active" else self.value(k) >= v for k, v in cond.items()):
                write({"ok": True, **{k: self.value(k) for k in cond}})
            elif t >= deadline:
                write({"ok": False, "error": "timeout", **{k: self.value(k) for k in cond}})
            else:
                keep.append(w)
        self.waits = keep

    def on_control_line(self, line, write):
        line = line.strip()
        if not line:
            return
        try:
            req = json.loads(line)
            if not isinstance(req, dict):
                raise ValueError("a request is a JSON object")
            answer = self.handle(req, write)
        except Exception as e:  # a bad request is answered, never fatal
            answer = {"ok": False, "error": str(e)}
        if answer is not None:
            write(answer)

    def add_control_client(self, sock):
        sock.setblocking(False)
        state = {"buf": b"", "out": b""}
        self.control_clients[sock] = state

        def write(answer):
            state["out"] += (json.dumps(answer) + "\n").encode()
        state["write"] = write
        self.sel.register(sock, selectors.EVENT_READ, ("control", sock))

    def on_control(self, sock):
        state = self.control_clients.get(sock)
        if state is None:
            return
        try:
            data = sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.sel.unregister(sock)
            sock.close()
            del self.control_clients[sock]
            return
        state["buf"] += data
        while b"\n" in state["buf"]:
            line, state["buf"] = state["buf"].split(b"\n", 1)
            self.on_control_line(line.decode("utf-8", "replace"), state["write"])

    def flush_control(self):
        for sock, state in list(self.control_clients.items()):
            if state["out"]:
                try:
                    n = sock.send(state["out"])
                    state["out"] = state["out"][n:]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    state["out"] = b""

    # --- loop
    def run(self, stdin_fd):
        stdin_buf = b""
        if stdin_fd is not None:
            self.sel.register(stdin_fd, selectors.EVENT_READ, ("stdin", None))

        def write_stdout(answer):
            sys.stdout.write(json.dumps(answer) + "\n")
            sys.stdout.flush()

        while self.running:
            for c in list(self.conns.values()):
                self.settle(c)
                if c.closed:
                    del self.conns[c.id]
            self.check_waits()
            self.flush_control()
            timeout = 0.2
            t = now_ms()
            for c in self.conns.values():
                for p in c.pipes():
                    due = p.next_due()
                    if due is not None:
                        timeout = min(timeout, max(0.0, (due - t) / 1000.0))
            for key, events in self.sel.select(timeout):
                kind, obj = key.data
                if kind == "listen":
                    self.on_accept()
                elif kind == "control-listen":
                    try:
                        sock, _ = self.control.accept()
                        self.add_control_client(sock)
                    except OSError:
                        pass
                elif kind == "control":
                    self.on_control(obj)
                elif kind == "stdin":
                    try:
                        data = os.read(stdin_fd, 65536)
                    except OSError:
                        data = b""
                    if not data:
                        self.sel.unregister(stdin_fd)
                        continue
                    stdin_buf += data
                    while b"\n" in stdin_buf:
                        line, stdin_buf = stdin_buf.split(b"\n", 1)
                        self.on_control_line(line.decode("utf-8", "replace"), write_stdout)
                else:
                    self.on_socket(kind, obj, events)
            # writes that became due without a socket event
            t = now_ms()
            for c in list(self.conns.values()):
                for p in c.pipes():
                    if not c.closed and c.connected and p.may_write(t):
                        p.write_some()
        for c in list(self.conns.values()):
            c.close("stopped")
        self.flush_control()


def parse_target(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError("HOST:PORT expected")
    return (host, int(port))


def main():
    ap = argparse.ArgumentParser(description="fault-injecting TCP proxy for loopback tests")
    ap.add_argument("--target", type=parse_target, required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--control", type=int, default=0)
    ap.add_argument("--mqtt", action="store_true")
    args = ap.parse_args()
    proxy = Proxy(args)
    signal.signal(signal.SIGTERM, lambda *_: setattr(proxy, "running", False))
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    sys.stdout.write("%d\ncontrol %d\n" % (proxy.port, proxy.control.getsockname()[1]))
    sys.stdout.flush()
    # stdin is a second control channel when it can be waited on (a pipe or a terminal; not /dev/null)
    stdin_fd = 0
    try:
        probe = selectors.DefaultSelector()
        probe.register(0, selectors.EVENT_READ)
        probe.close()
    except (OSError, ValueError):
        stdin_fd = None
    proxy.run(stdin_fd)


if __name__ == "__main__":
    main()
