#!/usr/bin/env python3
"""WebSocket fan-out under load, against the demo streaming twin.

Opens N clients (200 by default) on /ws, each subscribed to the notes channel
for every key, plus one client that subscribes and then never reads; posts a
burst of notes (1000 by default) as fast as one keep-alive connection can;
and checks that every reading client receives every note, in order, without
gaps, within the bound after the last note was created. Reports the time to
deliver the burst, the twin's peak RSS and its thread count.

Standard library only: the WebSocket client side is a few lines of framing.
"""
import argparse
import base64
import json
import os
import selectors
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soak import Client, TwinRun, rss_kb  # noqa: E402


def masked_frame(opcode, payload):
    """A client frame: FIN, masked (with a zero key, which leaves the bytes as they are)."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


class WsClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("handshake: connection closed")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("handshake refused: " + head.decode(errors="replace"))
        self.seqs = []
        self.last_at = None

    def send_json(self, value):
        self.sock.sendall(masked_frame(1, json.dumps(value).encode()))

    def frames(self):
        """Whole frames buffered so far, as (opcode, payload)."""
        out = []
        while len(self.buf) >= 2:
            op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
            at = 2
            if n == 126:
                if len(self.buf) < 4:
                    break
                n, at = int.from_bytes(self.buf[2:4], "big"), 4
            elif n == 127:
                if len(self.buf) < 10:
                    break
                n, at = int.from_bytes(self.buf[2:10], "big"), 10
            if len(self.buf) < at + n:
                break
            out.append((op, self.buf[at:at + n]))
            self.buf = self.buf[at + n:]
        return out

    def read_json(self):
        """Blocks for the next text frame."""
        while True:
            for op, payload in self.frames():
                if op == 1:
                    return json.loads(payload)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--twin", required=True, help="the ws-demo-twin binary")
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--events", type=int, default=1000)
    ap.add_argument("--bound", type=float, default=2.0, help="seconds after the last note")
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="ws-fanout-")
    twin = TwinRun(args.twin, workdir, events="off")
    try:
        clients = []
        for i in range(args.clients):
            c = WsClient(twin.port)
            c.send_json({"id": 1, "cmd": "subscribe", "params": {"channels": ["notes"], "keys": ["*"]}})
            reply = c.read_json()
            if reply.get("type") != "subscribed":
                raise RuntimeError(f"client {i}: subscribe answered {reply}")
            clients.append(c)
        # One client subscribes and then never reads again.
        stalled = WsClient(twin.port)
        stalled.send_json({"id": 1, "cmd": "subscribe", "params": {"channels": ["notes"], "keys": ["*"]}})

        sel = selectors.DefaultSelector()
        for c in clients:
            c.sock.setblocking(False)
            sel.register(c.sock, selectors.EVENT_READ, c)

        poster = Client(twin.port)
        start = time.monotonic()
        for i in range(args.events):
            status, body = poster.request("POST", "/notes", json.dumps({"key": f"k{i % 7}", "text": f"note {i}"}))
            if status >= 300:
                raise RuntimeError(f"POST /notes answered {status}: {body[:200]!r}")
            # Read as we go, so that the sockets' buffers never fill.
            drain(sel, 0)
        created = time.monotonic()
        deadline = created + max(args.bound, 1.0) * 5
        while time.monotonic() < deadline and any(len(c.seqs) < args.events for c in clients):
            drain(sel, 0.05)
        done = max((c.last_at or deadline) for c in clients)

        failures = []
        for i, c in enumerate(clients):
            if c.seqs != list(range(1, args.events + 1)):
                got = len(c.seqs)
                failures.append(f"client {i}: {got} envelopes, first gap or disorder at "
                                f"{next((k for k, s in enumerate(c.seqs) if s != k + 1), got)}")
        deliver = done - created
        threads = rss_kb(twin.proc.pid, "Threads")
        peak = rss_kb(twin.proc.pid, "VmHWM")
        print(f"ws fan-out: {args.clients} clients (+1 that stopped reading), {args.events} notes")
        print(f"  burst posted in {created - start:.3f} s; every envelope delivered "
              f"{deliver:.3f} s after the last note (bound {args.bound} s)")
        print(f"  twin: peak RSS {peak / 1024:.1f} MB, {threads} threads")
        for f in failures[:5]:
            print("  FAIL " + f)
        ok = not failures and deliver <= args.bound and twin.alive()
        print("  " + ("ok" if ok else "FAILED"))
        return 0 if ok else 1
    finally:
        twin.stop()


def drain(sel, timeout):
    for key, _ in sel.select(timeout):
        c = key.data
        try:
            chunk = c.sock.recv(1 << 20)
        except BlockingIOError:
            continue
        if not chunk:
            sel.unregister(c.sock)
            continue
        c.buf += chunk
        for op, payload in c.frames():
            if op != 1:
                continue
            msg = json.loads(payload)
            if msg.get("type") == "note":
                c.seqs.append(msg.get("seq"))
                c.last_at = time.monotonic()


if __name__ == "__main__":
    sys.exit(main())
