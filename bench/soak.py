#!/usr/bin/env python3
"""Soaks the twin: a mixed workload from many connections for a bounded time,
then checks what the world must still say.

The twin is started on 127.0.0.1:0 (its port read from the banner) and driven
by worker threads, each on a keep-alive connection of its own: address reads,
lists, creates and deletes, postcards with an inline recipient, seed documents,
and, beside them, a thread that switches a small delay-and-reject network
profile on and off and a client reading /_tamsel/events as a stream. A reset
thread ends an epoch every so often: it waits for the requests in flight,
checks the epoch, resets the world and lets the workers go on.

Checked at every reset, and once more at the end:
- every address created with a 2xx and not deleted since the last reset is
  listed (the whole list, walked through next_url), seeded ones and the
  canonical world's too, and nothing else;
- the address numbers drawn since the last reset are 1…N without the numbers
  the canonical world already holds (0x1001-0x1005, 0x100f), each once; the
  first epoch runs until N has passed them;
- the activity log holds at most 1000 events;
- no request failed that should not have: an injected reject (its own status
  and body) and a 404 for an address already deleted are expected, anything
  else is a failure.

Standard library only. All traffic goes to 127.0.0.1; the run stops by itself
after --seconds or --max-requests, whichever comes first. Memory (RSS at
start and end) is reported, never checked. Exit status: 0 when every check
held, 1 when one failed, 2 for a usage error.
"""
import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

AUTH = "Basic dGVzdF9rZXk6"
TEMPLATE_ID = "adr_0000000000001001"
RETURN_ID = "adr_000000000000100f"
CANONICAL_NUMBERS = frozenset([0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x100F])
CANONICAL_IDS = frozenset(f"adr_{n:016x}" for n in CANONICAL_NUMBERS)
SEED_BASE = 0x100000000  # seeded ids live far above anything the workers draw
ADDRESS_BODY = json.dumps({"name": "Jo Soak", "address_line1": "1 Main St", "address_city": "Portland",
                           "address_state": "ME", "address_zip": "04101", "metadata": {"run": "soak"}})
REJECT_STATUS = 503
REJECT_BODY = {"soak": "injected"}
PROFILE = {
    "enabled": True,
    "profile": {
        "id": "soak",
        "default": {"in": {"base_ms": 1, "jitter_ms": 1}},
        "endpoints": {
            "GET /addresses/{adr_id}": {"in": {"base_ms": 2, "jitter_ms": 2},
                                        "reject": {"rate": 0.2, "status": REJECT_STATUS, "body": REJECT_BODY}},
            "POST /addresses": {"out": {"base_ms": 1},
                                "reject": {"rate": 0.05, "status": REJECT_STATUS, "body": REJECT_BODY}},
        },
    },
}
BANNER = re.compile(rb"listening on \S*:(\d+) ")


def rss_kb(pid, key="VmRSS"):
    """A numeric field of /proc/PID/status (kB for Vm*), or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


# ---------------------------------------------------------------- the twin
class TwinRun:
    """The twin binary on 127.0.0.1:0; its standard error is kept in a file."""

    def __init__(self, binary, workdir, events="on"):
        self.log_path = os.path.join(workdir, "twin.stderr")
        self.proc = subprocess.Popen([binary, "--addr", "127.0.0.1:0", f"--events={events}"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.port = None
        found = threading.Event()

        def drain():
            buf = b""
            with open(self.log_path, "wb") as log:
                for line in self.proc.stderr:
                    log.write(line)
                    log.flush()
                    if self.port is None:
                        buf += line
                        m = BANNER.search(buf)
                        if m:
                            self.port = int(m.group(1))
                            found.set()
            found.set()

        self.drainer = threading.Thread(target=drain, daemon=True)
        self.drainer.start()
        found.wait(30)
        if self.port is None:
            self.stop()
            raise RuntimeError(f"the twin printed no banner; see {self.log_path}")

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=10):
        """SIGTERM; the exit status, or None when it had to be killed."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return None
        return self.proc.returncode


class Client:
    """One keep-alive connection; reconnects after a connection error."""

    def __init__(self, port, timeout=30):
        self.port = port
        self.timeout = timeout
        self.conn = None

    def request(self, method, path, body=None, headers=None):
        """(status, body bytes); raises OSError / HTTPException on a transport failure."""
        h = {"Authorization": AUTH}
        if body is not None:
            h["Content-Type"] = "application/json"
            if isinstance(body, str):
                body = body.encode()
        elif method in ("POST", "DELETE"):
            h["Content-Length"] = "0"
        h.update(headers or {})
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        try:
            self.conn.request(method, path, body=body, headers=h)
            r = self.conn.getresponse()
            data = r.read()
            if r.will_close:
                self.close()
            return r.status, data
        except Exception:
            self.close()
            raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def is_injected(status, body):
    if status != REJECT_STATUS:
        return False
    try:
        return json.loads(body) == REJECT_BODY
    except ValueError:
        return False


def number_of(address_id):
    """The sequence number of an "adr_" + 16 hex digits id, or None."""
    if isinstance(address_id, str) and re.fullmatch(r"adr_[0-9a-f]{16}", address_id):
        return int(address_id[4:], 16)
    return None


class StreamBody:
    """The body of a streamed reply read from a socket, chunked or not, until
    `done()` says to stop; `error` tells why it ended early."""

    def __init__(self, sock, done):
        self.sock = sock
        self.done = done
        self.buf = b""
        self.error = None

    def fill(self):
        while not self.done():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                self.error = "the event stream ended while the twin was serving"
                return False
            self.buf += data
            return True
        return False

    def take_line(self):
        while b"\r\n" not in self.buf:
            if not self.fill():
                return None
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def chunks(self):
        head = []
        while True:
            line = self.take_line()
            if line is None:
                return
            if not line:
                break
            head.append(line.decode("latin-1"))
        if not head or " 200 " not in head[0] + " ":
            self.error = f"the event stream answered {head[:1]}"
            return
        chunked = any(h.lower().replace(" ", "") == "transfer-encoding:chunked" for h in head[1:])
        if not chunked:
            while True:
                if self.buf:
                    data, self.buf = self.buf, b""
                    yield data
                if not self.fill():
                    return
        while True:
            size_line = self.take_line()
            if size_line is None:
                return
            size = int(size_line.split(b";")[0], 16)
            while len(self.buf) < size + 2:
                if not self.fill():
                    return
            data, self.buf = self.buf[:size], self.buf[size + 2:]
            if size == 0:
                self.error = "the event stream ended while the twin was serving"
                return
            yield data


# ---------------------------------------------------------------- coordination
class Gate:
    """Many operations at once, or one reset alone: a reset waits for the
    operations in flight and holds new ones back until it is done, so every
    operation belongs to exactly one epoch."""

    def __init__(self):
        self.cv = threading.Condition()
        self.active = 0
        self.closed = False

    def enter(self):
        with self.cv:
            while self.closed:
                self.cv.wait()
            self.active += 1

    def leave(self):
        with self.cv:
            self.active -= 1
            if self.active == 0:
                self.cv.notify_all()

    def close(self):
        with self.cv:
            while self.closed:
                self.cv.wait()
            self.closed = True
            while self.active:
                self.cv.wait()

    def open(self):
        with self.cv:
            self.closed = False
            self.cv.notify_all()


class Epoch:
    """What the world must hold since the last reset."""

    def __init__(self, number):
        self.number = number
        self.lock = threading.Lock()
        self.drawn = []       # address numbers drawn by 2xx creates
        self.live = set()     # ids created and not deleted
        self.seeded = set()   # ids seeded
        self.top = 0          # the highest number drawn

    def created(self, address_id):
        with self.lock:
            n = number_of(address_id)
            self.drawn.append(n)
            self.top = max(self.top, n)
            self.live.add(address_id)

    def deleted(self, address_id):
        with self.lock:
            self.live.discard(address_id)


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.by_op = {}
        self.injected = 0
        self.expected_404 = 0
        self.failures = []   # texts; the first few are printed
        self.failure_count = 0

    def count(self, op):
        with self.lock:
            self.requests += 1
            self.by_op[op] = self.by_op.get(op, 0) + 1
            return self.requests

    def fail(self, what):
        with self.lock:
            self.failure_count += 1
            if len(self.failures) < 20:
                self.failures.append(what)
        print(f"soak: FAIL: {what}", file=sys.stderr, flush=True)


class Soak:
    def __init__(self, port, seconds, max_requests, workers, rng_seed, first_epoch_min=None):
        self.port = port
        self.deadline = time.monotonic() + seconds
        self.max_requests = max_requests
        self.workers = workers
        self.rng = random.Random(rng_seed)
        self.gate = Gate()
        self.epoch = Epoch(1)
        self.stats = Stats()
        self.stop = threading.Event()
        self.seed_counter = 0
        self.seed_lock = threading.Lock()
        self.template = None
        self.resets = 0
        self.max_drawn = 0
        self.largest_world = 0
        self.sse_events = 0
        self.sse_error = None
        # The first epoch runs until the numbers drawn have passed the
        # canonical world's, unless the run ends first.
        self.first_epoch_min = 0x1010 if first_epoch_min is None else first_epoch_min
        self.checks = 0

    # -- helpers
    def out_of_budget(self):
        return (self.stop.is_set() or time.monotonic() >= self.deadline
                or self.stats.requests >= self.max_requests)

    def expect(self, op, status, body, ok, what):
        """Counts the request; a failure unless status is in ok or an injected reject."""
        self.stats.count(op)
        if status in ok:
            return True
        if is_injected(status, body):
            with self.stats.lock:
                self.stats.injected += 1
            return False
        self.stats.fail(f"{what} answered {status}: {body[:200]!r}")
        return False

    # -- worker
    def worker(self, index):
        rng = random.Random(self.rng.random() + index)
        client = Client(self.port)
        mine = []          # (epoch number, id) created by this worker, live
        gone = []          # ids this worker deleted in the current epoch
        epoch_seen = 0
        ops = [("create", 30), ("get_own", 12), ("get_canonical", 10), ("list", 12), ("delete", 10),
               ("get_deleted", 3), ("postcard", 6), ("list_postcards", 4), ("seed", 2), ("version", 1)]
        names = [o for o, _ in ops]
        weights = [w for _, w in ops]
        # Until the numbers drawn have passed the canonical world's, creates
        # take most of the turns, so that even a slow run gets there.
        climb = [w * (8 if o in ("create", "postcard") else 1) for o, w in ops]
        try:
            while not self.out_of_budget():
                self.gate.enter()
                try:
                    epoch = self.epoch
                    if epoch.number != epoch_seen:
                        mine, gone, epoch_seen = [], [], epoch.number
                    climbing = epoch.number == 1 and epoch.top < self.first_epoch_min
                    op = rng.choices(names, climb if climbing else weights)[0]
                    self.one(client, rng, op, epoch, mine, gone)
                except (OSError, http.client.HTTPException) as e:
                    self.stats.count("transport")
                    self.stats.fail(f"worker {index}: {type(e).__name__}: {e}")
                except (ValueError, KeyError, AttributeError, TypeError) as e:  # a reply of the wrong shape
                    self.stats.fail(f"worker {index}: {type(e).__name__}: {e}")
                finally:
                    self.gate.leave()
        finally:
            client.close()

    def one(self, client, rng, op, epoch, mine, gone):
        if op == "create":
            status, body = client.request("POST", "/addresses", ADDRESS_BODY)
            if self.expect(op, status, body, (200,), "POST /addresses"):
                address_id = json.loads(body).get("id")
                if number_of(address_id) is None:
                    self.stats.fail(f"POST /addresses gave the id {address_id!r}")
                    return
                epoch.created(address_id)
                mine.append(address_id)
        elif op == "get_own" and mine:
            address_id = rng.choice(mine)
            status, body = client.request("GET", f"/addresses/{address_id}")
            self.expect(op, status, body, (200,), f"GET /addresses/{address_id}")
        elif op == "get_canonical":
            address_id = rng.choice(sorted(CANONICAL_IDS))
            status, body = client.request("GET", f"/addresses/{address_id}")
            self.expect(op, status, body, (200,), f"GET /addresses/{address_id}")
        elif op == "list":
            status, body = client.request("GET", f"/addresses?limit={rng.randint(1, 100)}")
            self.expect(op, status, body, (200,), "GET /addresses")
        elif op == "delete" and mine:
            address_id = mine.pop(rng.randrange(len(mine)))
            status, body = client.request("DELETE", f"/addresses/{address_id}")
            if self.expect(op, status, body, (200,), f"DELETE /addresses/{address_id}"):
                epoch.deleted(address_id)
                gone.append(address_id)
        elif op == "get_deleted" and gone:
            address_id = rng.choice(gone)
            method = rng.choice(("GET", "DELETE"))
            status, body = client.request(method, f"/addresses/{address_id}")
            if self.expect(op, status, body, (404,), f"{method} /addresses/{address_id} after its delete"):
                with self.stats.lock:
                    self.stats.expected_404 += 1
        elif op == "postcard":
            # The inline recipient draws from the same number series as
            # POST /addresses and is listed like any address.
            card = {"to": {"name": "Ava Soak", "address_line1": "2 Main St", "address_city": "Portland",
                           "address_state": "ME", "address_zip": "04101", "address_country": "US"},
                    "from": RETURN_ID, "front": "tmpl_front", "back": "tmpl_back", "use_type": "operational"}
            status, body = client.request("POST", "/postcards", json.dumps(card))
            if self.expect(op, status, body, (200,), "POST /postcards"):
                to = json.loads(body).get("to")
                address_id = to.get("id") if isinstance(to, dict) else None
                if number_of(address_id) is None:
                    self.stats.fail(f"POST /postcards gave the recipient id {address_id!r}")
                    return
                epoch.created(address_id)
        elif op == "list_postcards":
            status, body = client.request("GET", f"/postcards?limit={rng.randint(1, 20)}")
            self.expect(op, status, body, (200,), "GET /postcards")
        elif op == "seed" and self.template is not None:
            with self.seed_lock:
                first = self.seed_counter
                self.seed_counter += 5
            ids = [f"adr_{SEED_BASE + i:016x}" for i in range(first, first + 5)]
            doc = {"state_address": {k: dict(self.template, id=k) for k in ids}}
            status, body = client.request("POST", "/_tamsel/seed", json.dumps(doc))
            if self.expect(op, status, body, (200,), "POST /_tamsel/seed"):
                with epoch.lock:
                    epoch.seeded.update(ids)
        elif op == "version":
            status, body = client.request("GET", "/_tamsel/version")
            self.expect(op, status, body, (200,), "GET /_tamsel/version")

    # -- network changes
    def network(self):
        client = Client(self.port)
        on = False
        try:
            while not self.out_of_budget():
                time.sleep(0.5 + random.random() * 1.5)
                body = PROFILE if not on else {"enabled": False}
                try:
                    status, reply = client.request("POST", "/_tamsel/network", json.dumps(body))
                    self.expect("network", status, reply, (200,), "POST /_tamsel/network")
                    on = not on
                except (OSError, http.client.HTTPException) as e:
                    self.stats.fail(f"network: {type(e).__name__}: {e}")
            if on:
                status, reply = client.request("POST", "/_tamsel/network", json.dumps({"enabled": False}))
                self.expect("network", status, reply, (200,), "POST /_tamsel/network")
        finally:
            client.close()

    # -- an SSE reader
    def sse(self):
        """Reads /_tamsel/events as a stream; event numbers only ever grow."""
        last = 0
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                s.sendall(b"GET /_tamsel/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Accept: text/event-stream\r\n\r\n")
                body = StreamBody(s, self.out_of_budget)
                text = b""
                for data in body.chunks():
                    text += data
                    cut = text.rfind(b"\n")
                    for m in re.finditer(rb"(?m)^id: (\d+)$", text[:cut + 1]):
                        n = int(m.group(1))
                        if n <= last:
                            self.sse_error = f"event {n} came after event {last}"
                            return
                        last = n
                        self.sse_events += 1
                    text = text[cut + 1:]
                if body.error:
                    self.sse_error = body.error
        except OSError as e:
            self.sse_error = f"{type(e).__name__}: {e}"

    # -- checks and resets
    def list_all(self, client):
        ids = []
        path = "/addresses?limit=100"
        for _ in range(100000):
            status, body = client.request("GET", path)
            if status != 200:
                self.stats.fail(f"GET {path} answered {status} while checking: {body[:200]!r}")
                return None
            page = json.loads(body)
            ids.extend(item.get("id") for item in page["data"])
            nxt = page.get("next_url")
            if not nxt:
                return ids
            query = urllib.parse.urlsplit(nxt).query
            path = "/addresses?" + query
        self.stats.fail("the address list did not end")
        return None

    def check(self, client, epoch):
        """The invariants of one epoch; the gate is closed (nothing in flight)."""
        self.checks += 1
        listed = self.list_all(client)
        if listed is None:
            return
        where = f"epoch {epoch.number}"
        self.largest_world = max(self.largest_world, len(listed))
        dupes = len(listed) - len(set(listed))
        if dupes:
            self.stats.fail(f"{where}: {dupes} addresses are listed twice")
        want = set(CANONICAL_IDS) | epoch.live | epoch.seeded
        missing = want - set(listed)
        extra = set(listed) - want
        if missing:
            self.stats.fail(f"{where}: {len(missing)} addresses are not listed, e.g. {sorted(missing)[:5]}")
        if extra:
            self.stats.fail(f"{where}: {len(extra)} addresses listed that should not be, e.g. {sorted(extra)[:5]}")
        drawn = sorted(epoch.drawn)
        if drawn:
            top = drawn[-1]
            self.max_drawn = max(self.max_drawn, top)
            expected = [n for n in range(1, top + 1) if n not in CANONICAL_NUMBERS]
            if drawn != expected:
                seen, twice = set(), set()
                for n in drawn:
                    (twice if n in seen else seen).add(n)
                holes = sorted(set(expected) - seen)
                taken = sorted(seen & CANONICAL_NUMBERS)
                self.stats.fail(f"{where}: numbers drawn are not 1…{top} without the canonical ones: "
                                f"twice {sorted(twice)[:5]}, missing {holes[:5]}, canonical {taken}")
        status, body = client.request("GET", "/_tamsel/events")
        if status != 200:
            self.stats.fail(f"GET /_tamsel/events answered {status}")
        else:
            n = len(json.loads(body)["events"])
            if n > 1000:
                self.stats.fail(f"{where}: the activity log holds {n} events")

    def resetter(self):
        client = Client(self.port)
        try:
            while True:
                first = self.epoch.number == 1
                until = time.monotonic() + (0 if first else 0.5 + random.random() * 2.5)
                while not self.out_of_budget():
                    if first and self.epoch.top >= self.first_epoch_min:
                        break
                    if not first and time.monotonic() >= until:
                        break
                    time.sleep(0.05)
                if self.out_of_budget():
                    return
                self.gate.close()
                try:
                    self.check(client, self.epoch)
                    status, body = client.request("POST", "/_tamsel/reset")
                    self.stats.count("reset")
                    if status != 204:
                        self.stats.fail(f"POST /_tamsel/reset answered {status}: {body[:200]!r}")
                    self.resets += 1
                    self.epoch = Epoch(self.epoch.number + 1)
                except (OSError, http.client.HTTPException) as e:
                    self.stats.fail(f"reset: {type(e).__name__}: {e}")
                finally:
                    self.gate.open()
        finally:
            client.close()

    def run(self):
        client = Client(self.port)
        status, body = client.request("GET", f"/addresses/{TEMPLATE_ID}")
        if status != 200:
            raise RuntimeError(f"GET /addresses/{TEMPLATE_ID} answered {status}")
        self.template = json.loads(body)
        threads = [threading.Thread(target=self.worker, args=(i,), daemon=True) for i in range(self.workers)]
        threads += [threading.Thread(target=t, daemon=True) for t in (self.network, self.sse, self.resetter)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # The last epoch is checked too.
        self.gate.close()
        self.check(client, self.epoch)
        self.gate.open()
        client.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--twin", required=True, help="the vek-twin binary")
    ap.add_argument("--seconds", type=float, default=60, help="how long to drive the twin (default 60)")
    ap.add_argument("--max-requests", type=int, default=5_000_000, help="stop after this many requests")
    ap.add_argument("--workers", type=int, default=16, help="worker connections (default 16)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the workload's choices")
    args = ap.parse_args(argv)
    if not os.access(args.twin, os.X_OK) or args.seconds <= 0 or args.workers < 1:
        print(f"soak: no twin binary at {args.twin}" if not os.access(args.twin, os.X_OK)
              else "soak: --seconds and --workers must be positive", file=sys.stderr)
        return 2

    work = tempfile.mkdtemp(prefix="vek-soak-")
    twin = TwinRun(os.path.abspath(args.twin), work)
    print(f"soak: twin pid {twin.proc.pid} on 127.0.0.1:{twin.port}; {args.workers} workers for "
          f"{args.seconds:g} s (at most {args.max_requests} requests)", flush=True)
    time.sleep(0.2)
    rss_start = rss_kb(twin.proc.pid)
    soak = Soak(twin.port, args.seconds, args.max_requests, args.workers, args.seed)
    t0 = time.monotonic()
    try:
        soak.run()
    except (OSError, http.client.HTTPException, RuntimeError, ValueError) as e:
        soak.stats.fail(f"{type(e).__name__}: {e}")
    elapsed = time.monotonic() - t0
    rss_end = rss_kb(twin.proc.pid)
    hwm = rss_kb(twin.proc.pid, "VmHWM")
    if soak.sse_error:
        soak.stats.fail(f"event stream: {soak.sse_error}")
    if not twin.alive():
        soak.stats.fail(f"the twin died (status {twin.proc.returncode}); see {twin.log_path}")
    status = twin.stop()
    if status != 0:
        soak.stats.fail(f"the twin ended with status {status} after SIGTERM")

    s = soak.stats
    mb = lambda kb: "n/a" if kb is None else f"{kb / 1024:.1f} MB"
    ops = ", ".join(f"{k} {v}" for k, v in sorted(s.by_op.items()))
    print(f"soak: {s.requests} requests in {elapsed:.1f} s ({s.requests / max(elapsed, 1e-9):.0f}/s): {ops}")
    print(f"soak: {soak.resets} resets, {soak.checks} epoch checks; largest world listed {soak.largest_world} "
          f"addresses; highest address number drawn {soak.max_drawn:#x}")
    print(f"soak: {s.injected} injected rejects, {s.expected_404} expected 404s after deletes, "
          f"{soak.sse_events} events read from the stream")
    print(f"soak: RSS start {mb(rss_start)}, end {mb(rss_end)}, peak {mb(hwm)}")
    if soak.max_drawn < 0x1010:
        print("soak: note: the run ended before the numbers drawn passed the canonical world's", flush=True)
    if s.failure_count:
        print(f"soak: {s.failure_count} failure(s); first: {s.failures[0]}", file=sys.stderr)
        print(f"soak: the twin's log is kept in {work}", file=sys.stderr)
        return 1
    print("soak: every check held")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
