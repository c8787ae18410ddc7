#!/usr/bin/python3
"""A scripted MQTT broker for one client: it answers the CONNECT with CONNACK and the first push in the
same segment (so the push reaches the client while its connect call is still finishing), sends the second
push two seconds later (well after the connect, even under a memory checker), answers PINGREQs, and
serves one connection after the other.

    burst_broker.py FIRST_PAYLOAD SECOND_PAYLOAD      prints its port, then serves until killed
"""
import socket
import struct
import sys
import threading
import time


def remaining_length(n):
    out = b""
    while True:
        byte, n = n % 128, n // 128
        out += bytes([byte | (0x80 if n else 0)])
        if not n:
            return out


def publish(topic, payload):
    body = struct.pack("!H", len(topic)) + topic + payload
    return b"\x30" + remaining_length(len(body)) + body


def read_packet(conn):
    head = conn.recv(1)
    if not head:
        return None
    length, shift = 0, 0
    while True:
        b = conn.recv(1)
        if not b:
            return None
        length |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            break
    body = b""
    while len(body) < length:
        chunk = conn.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return head[0] >> 4, body


def serve(conn, first, second):
    with conn:
        conn.settimeout(120)
        packet = read_packet(conn)
        if not packet or packet[0] != 1:  # CONNECT
            return
        conn.sendall(b"\x20\x02\x00\x00" + publish(b"push/1", first))
        later = threading.Timer(2.0, lambda: conn.sendall(publish(b"push/2", second)))
        later.start()
        try:
            while True:
                packet = read_packet(conn)
                if not packet or packet[0] == 14:  # DISCONNECT
                    return
                if packet[0] == 12:  # PINGREQ
                    conn.sendall(b"\xd0\x00")
        except OSError:
            return
        finally:
            later.cancel()


def main():
    first, second = sys.argv[1].encode(), sys.argv[2].encode()
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, first, second), daemon=True).start()


if __name__ == "__main__":
    main()
