#!/usr/bin/env python3
"""Starts and ends the Linux peers of the Windows tests on their behalf: a Windows program under Wine can
start a Linux process but gets no handle of it, so it cannot end it by its pid. The Windows tests ask this
launcher over loopback instead.

    peer_launcher.py SOURCE_DIR        prints its control port as its first line

JSON lines on the control port (127.0.0.1), one answer line per request:
    {"cmd":"start","argv":[...]}   starts one of the known peers (the argv must be exactly one of them), reads
                                   the two lines it prints ("<port>", "control <port>"); answers
                                   {"ok":true,"id":N,"lines":[first,second]}
    {"cmd":"kill","id":N}          ends that peer as a crash would (SIGKILL, by its pid) and reaps it
Every peer it started is ended, by its pid, when the launcher ends (SIGTERM or SIGINT).
Only the known peers can be started: nothing that a request says becomes a command of its own.
"""
import json
import os
import selectors
import signal
import socket
import subprocess
import sys
import threading


def known_commands(source_dir):
    return [["node", os.path.join(source_dir, "tools/devstack/broker.js"), "0", "--control", "0"]]


class Launcher:
    def __init__(self, source_dir):
        self.commands = known_commands(source_dir)
        self.children = {}
        self.next_id = 1
        self.lock = threading.Lock()

    def start(self, argv):
        if argv not in self.commands:
            return {"ok": False, "error": "not a known peer"}
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines = []
        sel = selectors.DefaultSelector()
        sel.register(child.stdout, selectors.EVENT_READ)
        buf = b""
        while len(lines) < 2:
            if not sel.select(timeout=15):
                break
            chunk = os.read(child.stdout.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf and len(lines) < 2:
                line, buf = buf.split(b"\n", 1)
                lines.append(line.decode("utf-8", "replace"))
        sel.close()
        if len(lines) < 2:
            self.end(child)
            return {"ok": False, "error": "printed no ports"}
        # The rest of its stdout is never read again: the broker writes there only for its stdin channel,
        # which is /dev/null here.
        with self.lock:
            peer_id = self.next_id
            self.next_id += 1
            self.children[peer_id] = child
        return {"ok": True, "id": peer_id, "lines": lines}

    @staticmethod
    def end(child):
        if child.poll() is None:
            child.kill()
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass

    def kill(self, peer_id):
        with self.lock:
            child = self.children.pop(peer_id, None)
        if child is None:
            return {"ok": False, "error": "no such peer"}
        self.end(child)
        return {"ok": True}

    def end_all(self):
        with self.lock:
            children = list(self.children.values())
            self.children.clear()
        for child in children:
            self.end(child)

    def handle(self, line):
        try:
            req = json.loads(line)
            if req.get("cmd") == "start" and isinstance(req.get("argv"), list):
                return self.start([str(a) for a in req["argv"]])
            if req.get("cmd") == "kill" and isinstance(req.get("id"), int):
                return self.kill(req["id"])
            return {"ok": False, "error": "unknown request"}
        except Exception as err:  # one bad request ends nothing
            return {"ok": False, "error": str(err)}

    def serve_connection(self, conn):
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            buf = b""
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    if line.strip():
                        answer = json.dumps(self.handle(line.decode("utf-8", "replace"))) + "\n"
                        try:
                            conn.sendall(answer.encode())
                        except OSError:
                            return


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: peer_launcher.py SOURCE_DIR\n")
        return 2
    launcher = Launcher(os.path.abspath(sys.argv[1]))
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())

    def accept_loop():
        while not done.is_set():
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=launcher.serve_connection, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()

    print(server.getsockname()[1], flush=True)
    while not done.wait(0.5):
        pass
    server.close()
    launcher.end_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
