#!/usr/bin/env python3
"""Runs the twin and two reference nginx configurations side by side and
prints one table.

Both references answer with the twin's own replies, captured at the start of
the run, so that all three servers write the same bytes per answer: nginx
"memory" returns each reply as a literal text (the limit), nginx "files"
serves GET bodies from files (POSTs as literal texts). Every reply is checked
on all three before anything is timed. Every wrk workload runs on the three
servers, alternately, `--runs` times; the table shows the run with the higher
request rate for each server. Then measures over big worlds, front threads,
resets and memory, on the twin alone.

Standard library only. Exit status: 0 when every reply was right and every
workload ran without errors (timing never fails the run), 1 when a reply
differed or a workload errored (non-2xx answers, socket errors, a server that
died), 2 for a usage error. With --smoke and no wrk or nginx on the machine,
it says so and exits 0.
"""
import argparse
import asyncio
import http.client
import json
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the tree for the import below
import soak  # noqa: E402  (bench/soak.py: the mixed workload of the memory rounds)

HERE = os.path.dirname(os.path.abspath(__file__))
AUTH = {"Authorization": "Basic dGVzdF9rZXk6"}
CLK_TCK = os.sysconf("SC_CLK_TCK")
ADDRESS = "/addresses/adr_0000000000001001"
NOTES_MARK = "<!-- notes: everything below this line is kept when the runner rewrites the file -->"

failures = []


def fail(what):
    failures.append(what)
    print(f"bench: ERROR: {what}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- /proc readers
# A numeric field of /proc/PID/status (kB for Vm*), or None.
proc_status = soak.rss_kb


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


# ---------------------------------------------------------------- HTTP helpers
def request(port, method, path, body=None, headers=None, timeout=60, full=False):
    """(status, body), or with full (status, body, [(header, value)...])."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        h = dict(AUTH)
        if body is not None:
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        data = r.read()
        return (r.status, data, r.getheaders()) if full else (r.status, data)
    finally:
        conn.close()


def pipelined(port, method, path, body, n, batch=64):
    """Sends the same request n times on one connection, `batch` at a time
    without waiting for answers; returns {status: count}."""
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {AUTH['Authorization']}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    one = head + body
    statuses = {}
    buf = b""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sent = 0
        while sent < n:
            k = min(batch, n - sent)
            sock.sendall(one * k)
            sent += k
            while k:
                end = buf.find(b"\r\n\r\n")
                if end >= 0:
                    lines = buf[:end].split(b"\r\n")
                    length = 0
                    for line in lines[1:]:
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            length = int(value)
                    if len(buf) >= end + 4 + length:
                        status = int(lines[0].split()[1])
                        statuses[status] = statuses.get(status, 0) + 1
                        buf = buf[end + 4 + length:]
                        k -= 1
                        continue
                data = sock.recv(1 << 20)
                if not data:
                    raise RuntimeError(f"{method} {path}: connection closed after {sent - k} answers")
                buf += data
    return statuses


def wait_200(port, path, deadline, proc=None):
    """Polls until GET path answers 200; returns the time it did, or None."""
    req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()
    while time.perf_counter() < deadline:
        if proc is not None and proc.poll() is not None:
            return None
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(req)
                head = s.recv(64)
                if head.startswith(b"HTTP/1.1 200"):
                    return time.perf_counter()
        except OSError:
            time.sleep(0.0002)
    return None


# ---------------------------------------------------------------- servers
class Server:
    name = ""

    def __init__(self):
        self.proc = None
        self.port = None

    def env(self):
        return None

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def start_timed(self):
        """Starts the server; returns seconds from exec to the first 200, or None."""
        self.port = self.port or free_port()
        t0 = time.perf_counter()
        err = self.stderr()
        self.proc = subprocess.Popen(self.argv(), stdout=subprocess.DEVNULL, stderr=err, env=self.env())
        err.close()
        t1 = wait_200(self.port, self.ready_path, t0 + 10, self.proc)
        return None if t1 is None else t1 - t0


class Twin(Server):
    name = "twin"
    ready_path = "/_tamsel/version"

    def __init__(self, binary, workdir, threads=None):
        super().__init__()
        self.binary = binary
        self.threads = threads
        self.log = os.path.join(workdir, "twin.log")

    def argv(self):
        return [self.binary, "--addr", f"127.0.0.1:{self.port}", "--events=off"]

    def env(self):
        env = dict(os.environ)
        env.pop("TAMSEL_THREADS", None)
        if self.threads is not None:
            env["TAMSEL_THREADS"] = str(self.threads)
        return env

    def stderr(self):
        return open(self.log, "ab")

    def reset(self):
        status, _ = request(self.port, "POST", "/_tamsel/reset")
        if status != 204:
            fail(f"POST /_tamsel/reset answered {status}")


# Headers nginx writes itself (Content-Type through default_type); the
# twin's other reply headers are added to nginx's replies with add_header.
OWN_HEADERS = {"date", "server", "content-length", "connection", "keep-alive", "transfer-encoding",
               "content-type"}
# nginx's static module also writes these for a file; they are not the twin's.
FILE_HEADERS = {"last-modified", "accept-ranges", "etag"}
# The longest text nginx's configuration parser takes as one parameter is
# 4096 bytes; a longer reply is pieced together from variables.
CONF_TOKEN_MAX = 4000


def extra_headers(headers):
    """The reply's headers other than those nginx writes itself, in order."""
    return [(k, v) for k, v in headers if k.lower() not in OWN_HEADERS]


def nginx_quoted(text):
    """text inside a single-quoted nginx string: backslash and quote escaped,
    "$" through the geo variable (a bare "$" starts a variable name)."""
    return text.replace("\\", "\\\\").replace("'", "\\'").replace("$", "${bench_dollar}")


def nginx_pieces(body):
    """The body as quoted pieces, each short enough for the parser."""
    pieces, cur, size = [], [], 0
    for ch in body.decode("utf-8"):
        q = nginx_quoted(ch)
        n = len(q.encode("utf-8"))
        if size + n > CONF_TOKEN_MAX:
            pieces.append("".join(cur))
            cur, size = [], 0
        cur.append(q)
        size += n
    pieces.append("".join(cur))
    return pieces


def nginx_reply(reply, name, indent):
    """add_header lines and a return of the reply's status and body."""
    status, body, headers = reply
    pad = " " * indent
    lines = []
    for k, v in extra_headers(headers):
        value = v.replace("\\", "\\\\").replace('"', '\\"').replace("$", "${bench_dollar}")
        lines.append(f'{pad}add_header {k} "{value}";')
    if not body:
        lines.append(f"{pad}return {status};")
        return lines
    pieces = nginx_pieces(body)
    if len(pieces) == 1:
        lines.append(f"{pad}return {status} '{pieces[0]}';")
    else:
        # Variables are copied into every reply: dearer than a literal.
        for k, piece in enumerate(pieces):
            lines.append(f"{pad}set ${name}_{k} '{piece}';")
        lines.append(f'{pad}return {status} "' + "".join(f"${{{name}_{k}}}" for k in range(len(pieces))) + '";')
    return lines


class Nginx(Server):
    """One reference nginx; mode "memory" answers every request with a
    literal `return`, mode "files" serves GET bodies from files."""
    ready_path = "/_tamsel/version"

    def __init__(self, binary, workdir, mode):
        super().__init__()
        self.binary = binary
        self.mode = mode
        self.name = f"nginx-{mode}"
        self.dir = os.path.join(workdir, self.name)
        os.makedirs(os.path.join(self.dir, "root"), exist_ok=True)
        for sub in ("logs", "tmp"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.conf = os.path.join(self.dir, "nginx.conf")

    def argv(self):
        return [self.binary, "-p", self.dir, "-c", self.conf, "-e", os.path.join(self.dir, "logs", "error.log")]

    def stderr(self):
        return open(os.path.join(self.dir, "logs", "stderr.log"), "ab")

    def configure(self, replies):
        """replies: {(method, path-with-query): (status, body bytes, headers)}
        captured from the twin; every path gets one exact location."""
        by_path = {}
        for (method, uri), reply in sorted(replies.items()):
            by_path.setdefault(uri.split("?", 1)[0], []).append((method, uri, reply))
        maps, routes = [], []
        if self.mode == "files":
            files = {}
            for i, ((method, uri), (status, body, headers)) in enumerate(sorted(replies.items())):
                if method == "GET":
                    name = f"r{i}.json"
                    with open(os.path.join(self.dir, "root", name), "wb") as f:
                        f.write(body)
                    files[uri] = name
            maps = ["    # GET: the request URI (path and query) picks one captured reply file.",
                    "    map $request_uri $reply_file {", '        default "";']
            maps += [f'        "{u}" /{n};' for u, n in sorted(files.items())]
            maps.append("    }")
        for n, (path, entries) in enumerate(sorted(by_path.items())):
            routes.append(f"        location = {path} {{")
            posts = [e for e in entries if e[0] == "POST"]
            gets = [e for e in entries if e[0] == "GET"]
            get_headers = {tuple(extra_headers(r[2])) for _, _, r in gets}
            if self.mode == "files" and len(get_headers) > 1:
                raise RuntimeError(f"the GET replies under {path} differ in headers; files cannot serve them")
            # An if block without add_header of its own takes the location's:
            # an empty value (never sent) stops that.
            blank = ['add_header X-Bench-None "";'] if get_headers and get_headers != {()} else []
            for k, (method, uri, reply) in enumerate(posts):
                routes.append("            if ($request_method = POST) {")
                body = nginx_reply(reply, f"bench_p{n}_{k}", 16)
                if not extra_headers(reply[2]) and self.mode == "files":
                    body = [" " * 16 + b for b in blank] + body
                routes += body + ["            }"]
            if self.mode == "files":
                if gets:
                    routes += nginx_reply((200, b"", list(next(iter(get_headers)))), "", 12)[:-1]
                    routes.append('            if ($reply_file = "") { return 404; }')
                    routes.append("            try_files $reply_file =404;")
                else:
                    routes.append("            return 405;")
            elif not posts and len(gets) == 1 and gets[0][1] == path:
                # The plainest form: one literal answer for the location.
                routes += nginx_reply(gets[0][2], f"bench_g{n}", 12)
            else:
                for k, (method, uri, reply) in enumerate(gets):
                    routes.append(f'            if ($request_uri = "{uri}") {{')
                    routes += nginx_reply(reply, f"bench_g{n}_{k}", 16) + ["            }"]
                routes.append(f"            return {404 if gets else 405};")
            routes.append("        }")
        with open(os.path.join(HERE, "nginx.conf.in")) as f:
            conf = f.read()
        conf = (conf.replace("@PREFIX@", self.dir).replace("@PORT@", str(self.port))
                .replace("@MAPS@", "\n".join(maps)).replace("@ROUTES@", "\n".join(routes)))
        with open(self.conf, "w") as f:
            f.write(conf)
        test = subprocess.run(self.argv() + ["-t"], capture_output=True, text=True)
        if test.returncode != 0:
            raise RuntimeError(f"{self.name} -t: " + test.stderr.strip())


# ---------------------------------------------------------------- wrk
def wrk(port, script, conns, seconds, env_extra=None):
    threads = 1 if conns == 1 else 2
    env = dict(os.environ, **(env_extra or {}))
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--timeout", "5s", "-s", script,
           f"http://127.0.0.1:{port}"]
    out = subprocess.run(cmd, cwd=HERE, capture_output=True, text=True, env=env, timeout=seconds + 60)
    m = re.search(r"^BENCH (\{.*\})$", out.stdout, re.M)
    if not m:
        raise RuntimeError(f"wrk {script}: no summary (rc {out.returncode}): {out.stderr.strip()[:300]}")
    r = json.loads(m.group(1))
    r["rps"] = r["requests"] / (r["duration_us"] / 1e6) if r["duration_us"] else 0.0
    r["errors"] = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
    return r


def run_workload(server, script, conns, seconds, env_extra=None):
    pids = server.pids()
    ticks0 = cpu_ticks(pids)
    r = wrk(server.port, script, conns, seconds, env_extra)
    ticks = cpu_ticks(pids) - ticks0
    r["cpu_us_per_req"] = (ticks / CLK_TCK * 1e6 / r["requests"]) if r["requests"] else float("nan")
    if not server.alive():
        fail(f"{server.name} died during {script}")
    elif r["errors"] - r["timeout"]:
        fail(f"{server.name} {script} c{conns}: {r['status']} error statuses, "
             f"{r['errors'] - r['status'] - r['timeout']} socket errors of {r['requests']} requests")
    elif r["timeout"]:  # a matter of timing on a loaded machine: reported, not failed
        print(f"bench: warning: {server.name} {script} c{conns}: {r['timeout']} requests timed out (5 s)",
              flush=True)
    return r


# ---------------------------------------------------------------- measurements
def median_starts(servers, times):
    """Median seconds from exec to the first 200 per server, the servers
    started alternately so that both see the same machine load."""
    samples = {srv.name: [] for srv in servers}
    for _ in range(times):
        for srv in servers:
            t = srv.start_timed()
            srv.stop()
            if t is None:
                fail(f"{srv.name} did not answer 200 within 10 s of exec")
            else:
                samples[srv.name].append(t)
    return tuple(statistics.median(samples[srv.name]) if samples[srv.name] else None for srv in servers)


def sequential_resets(port, n):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    t0 = time.perf_counter()
    for _ in range(n):
        conn.request("POST", "/_tamsel/reset", body=b"", headers={"Content-Length": "0"})
        r = conn.getresponse()
        r.read()
        if r.status not in (200, 204):
            fail(f"reset answered {r.status}")
            break
    t = time.perf_counter() - t0
    conn.close()
    return t


def seed(port, register, count, make, batch=10000):
    """Seeds `count` records make(i) -> (id, JSON text) under `register`,
    `batch` per POST /_tamsel/seed; False (and a failure) when refused."""
    for start in range(0, count, batch):
        records = (make(i) for i in range(start, min(count, start + batch)))
        doc = '{"%s":{%s}}' % (register, ",".join(f'"{key}":{text}' for key, text in records))
        status, body = request(port, "POST", "/_tamsel/seed", doc.encode())
        if status != 200:
            fail(f"seed of {register} records {start}… answered {status}: {body[:200]!r}")
            return False
    return True


def canonical_world():
    with open(os.path.join(HERE, "..", "src", "models", "vek", "scenarios", "vek_mailroom.json")) as f:
        return json.load(f)["seed"]


def stamp(i):
    """A distinct date_created per seeded record, one second apart."""
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(1748736000 + i))


def text_maker(record, fill):
    """make(i) -> (id, JSON text of record with the "@ID@"-style marks
    replaced by fill(i)'s values): text, not a dict per record, so that
    writing a big seed costs the runner little."""
    text = json.dumps(record, separators=(",", ":"))
    parts = re.split(r'"(@[A-Z0-9_]+@)"', text)

    def make(i):
        values = fill(i)
        out = [json.dumps(values[p]) if k % 2 else p for k, p in enumerate(parts)]
        return values["@ID@"], "".join(out)
    return make


def address_maker(template):
    """Copies of an address under fresh ids and times; one in 100 has
    metadata tier "gold" (the filter's matches), the others "standard"."""
    record = dict(template, id="@ID@", date_created="@T@", date_modified="@T@",
                  metadata={"customer_id": "@C@", "tier": "@TIER@"})
    return text_maker(record, lambda i: {"@ID@": f"adr_{0x10000000 + i:016x}", "@T@": stamp(i),
                                         "@C@": f"cus_{i}", "@TIER@": "gold" if i % 100 == 0 else "standard"})


def postcard_maker(world):
    """Copies of the canonical world's first postcard with both addresses
    inline (as a create with inline addresses stores them)."""
    postcard = world["state_postcard"]["psc_0000000000002001"]
    to, sender = world["state_address"][postcard["to"]], world["state_address"][postcard["from"]]
    record = dict(postcard, id="@ID@", date_created="@T@", date_modified="@T@",
                  to=dict(to, id="@TO@"), **{"from": dict(sender, id="@FROM@")})
    return text_maker(record, lambda i: {"@ID@": f"psc_{0x10000000 + i:016x}", "@T@": stamp(i),
                                         "@TO@": f"adr_{0x20000000 + 2 * i:016x}",
                                         "@FROM@": f"adr_{0x20000000 + 2 * i + 1:016x}"})


def fresh_twin(binary, work):
    twin = Twin(binary, work)
    twin.port = free_port()
    if twin.start_timed() is None:
        raise RuntimeError(f"the twin did not start; see {twin.log}")
    return twin


def settled_rss(twin):
    time.sleep(0.3)
    return proc_status(twin.proc.pid, "VmRSS")


def expect_page(port, path, check):
    """GET path must answer 200 with a list whose data passes check(reply)."""
    status, body = request(port, "GET", path)
    try:
        reply = json.loads(body) if status == 200 else None
        ok = reply is not None and check(reply)
    except (ValueError, TypeError, KeyError):
        ok = False
    if not ok:
        fail(f"twin GET {path} answered {status}: {body[:200]!r}")


LISTINGS = [  # label, path: the page of 10 over the big world
    ("unfiltered", "/addresses?limit=10"),
    ("metadata filter (1 in 100 match)", "/addresses?limit=10&metadata%5Btier%5D=gold"),
    ("include=total_count", "/addresses?limit=10&include=total_count"),
]


def big_worlds(binary, work, big, seconds, template, world, extra):
    """The measures over big worlds, each in a fresh twin so that its RSS is
    the stored records' and not what earlier workloads left in the allocator."""
    canonical = len(world["state_address"])
    twin = fresh_twin(binary, work)
    try:
        twin.reset()
        base = settled_rss(twin)
        if not seed(twin.port, "state_address", big, address_maker(template)):
            return
        rss = settled_rss(twin)
        extra["per_address"] = ((rss - base) * 1024 / big, big, rss)
        print(f"bench: {big} addresses seeded: {extra['per_address'][0]:.0f} B each", flush=True)
        expect_page(twin.port, LISTINGS[0][1], lambda r: len(r["data"]) == 10)
        expect_page(twin.port, LISTINGS[1][1],
                    lambda r: len(r["data"]) == 10 and all(a["metadata"]["tier"] == "gold" for a in r["data"]))
        expect_page(twin.port, LISTINGS[2][1], lambda r: len(r["data"]) == 10 and r["total_count"] == big + canonical)
        extra["listing"] = [(label, run_workload(twin, "list_addresses.lua", 1, seconds, {"BENCH_PATH": path}))
                            for label, path in LISTINGS]
        t0 = time.perf_counter()
        twin.reset()
        extra["reset_big"] = time.perf_counter() - t0
        print(f"bench: listings timed; the reset of {big} addresses took {extra['reset_big'] * 1000:.1f} ms",
              flush=True)
        expect_page(twin.port, "/addresses?include=total_count", lambda r: r["total_count"] == canonical)
    finally:
        twin.stop()

    twin = fresh_twin(binary, work)
    try:
        twin.reset()
        base = settled_rss(twin)
        make = postcard_maker(world)
        if seed(twin.port, "state_postcard", big, make):
            rss = settled_rss(twin)
            extra["per_postcard"] = ((rss - base) * 1024 / big, big, rss)
            print(f"bench: {big} postcards seeded: {extra['per_postcard'][0]:.0f} B each", flush=True)
            status, _ = request(twin.port, "GET", f"/postcards/{make(big - 1)[0]}")
            if status != 200:
                fail(f"twin GET of a seeded postcard answered {status}")
    finally:
        twin.stop()

    twin = fresh_twin(binary, work)
    try:
        idle = settled_rss(twin)
        statuses = pipelined(twin.port, "POST", "/addresses", lua_body("post_address.lua"), big)
        if statuses != {200: big}:
            fail(f"{big} creates answered {statuses}")
        peak = proc_status(twin.proc.pid, "VmHWM")
        twin.reset()
        extra["after_creates"] = (idle, peak, settled_rss(twin), big)
        print(f"bench: {big} creates, then a reset: RSS {extra['after_creates'][2] / 1024:.1f} MB "
              f"(idle {idle / 1024:.1f} MB)", flush=True)
    finally:
        twin.stop()


def thread_table(binary, work, counts, seconds):
    """POST /addresses and GET one address, 64 connections, on a twin with
    each front thread count: [(threads, process threads, post, get)]."""
    out = []
    for n in counts:
        twin = Twin(binary, work, threads=n)
        twin.port = free_port()
        if twin.start_timed() is None:
            raise RuntimeError(f"the twin did not start with TAMSEL_THREADS={n}; see {twin.log}")
        try:
            seen = proc_status(twin.proc.pid, "Threads")
            post = run_workload(twin, "post_address.lua", 64, seconds)
            twin.reset()
            get = run_workload(twin, "get_address.lua", 64, seconds)
            out.append((n, seen, post, get))
            print(f"bench: TAMSEL_THREADS={n}: POST /addresses {post['rps']:.0f}/s, "
                  f"GET one address {get['rps']:.0f}/s", flush=True)
        finally:
            twin.stop()
    return out


async def delayed_burst(port, pid, n, path):
    """n concurrent GETs on n connections; returns (wall s, max Threads while waiting, ok count)."""
    req = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {AUTH['Authorization']}\r\n"
           "Connection: close\r\n\r\n").encode()

    async def one():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(req)
        await writer.drain()
        data = await reader.read()
        writer.close()
        return data.startswith(b"HTTP/1.1 200")

    max_threads = 0

    async def watch():
        nonlocal max_threads
        while True:
            max_threads = max(max_threads, proc_status(pid, "Threads") or 0)
            await asyncio.sleep(0.02)

    t0 = time.perf_counter()
    watcher = asyncio.ensure_future(watch())
    results = await asyncio.gather(*(one() for _ in range(n)), return_exceptions=True)
    wall = time.perf_counter() - t0
    watcher.cancel()
    ok = sum(1 for r in results if r is True)
    return wall, max_threads, ok


def memory_rounds(binary, work, rounds, per_round):
    """RSS of a fresh twin after the first and the last of `rounds` equal
    rounds, each `per_round` requests of the soak's mixed workload (same
    choices every round) ending in a reset: (first kB, last kB)."""
    fresh = Twin(binary, work)
    fresh.port = free_port()
    rss = []
    try:
        if fresh.start_timed() is None:
            raise RuntimeError(f"the twin did not start; see {fresh.log}")
        for k in range(rounds):
            run = soak.Soak(fresh.port, seconds=3600, max_requests=per_round, workers=16, rng_seed=1)
            run.run()
            if run.stats.failure_count or run.sse_error:
                first = run.stats.failures[0] if run.stats.failures else run.sse_error
                fail(f"memory round {k + 1}: {run.stats.failure_count} soak failure(s); first: {first}")
            fresh.reset()
            time.sleep(0.2)
            rss.append(proc_status(fresh.proc.pid, "VmRSS"))
            print(f"bench: memory round {k + 1} of {rounds}: RSS {rss[-1] / 1024:.1f} MB after the reset",
                  flush=True)
    finally:
        fresh.stop()
    return rss[0], rss[-1]


# ---------------------------------------------------------------- report
def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = "?"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem = f"{int(line.split()[1]) / 1048576:.1f} GiB"
    load = open("/proc/loadavg").read().split()[:3]
    return {"nproc": os.cpu_count(), "cpu": cpu, "kernel": platform.release(), "memory": mem,
            "load": " ".join(load)}


def fmt_us(us):
    if us is None:
        return "n/a"
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.0f} µs"


def ratio(a, b):
    if a is None or b is None or not b:
        return "n/a"
    return f"{a / b:.2f}×"


# The workloads run on the twin and on both references: label, wrk script, connections.
WORKLOADS = [
    ("GET one address, 1 conn", "get_address.lua", 1),
    ("GET one address, 64 conns", "get_address.lua", 64),
    ("GET /addresses, 64 conns", "list_addresses.lua", 64),
    ("POST /addresses, 64 conns", "post_address.lua", 64),
    ("POST /postcards, 64 conns", "post_postcard.lua", 64),
    ("mixed 6 get/3 list/1 post, 64 conns", "mixed.lua", 64),
]
GETS = ["/_tamsel/version", ADDRESS, "/addresses", "/addresses?limit=10"]


def json_reply(body):
    try:
        return json.loads(body)
    except ValueError:
        return None


def is_page(r, least):
    return (isinstance(r, dict) and isinstance(r.get("data"), list) and len(r["data"]) >= least
            and all(a.get("object") == "address" for a in r["data"]))


# What each captured reply of the twin must be, beyond its status: a wrong
# reply fails the run before anything is timed.
EXPECT = {
    ("GET", "/_tamsel/version"): lambda r: isinstance(r, dict),
    ("GET", ADDRESS): lambda r: isinstance(r, dict) and r.get("id") == ADDRESS.rsplit("/", 1)[1]
    and r.get("object") == "address",
    ("GET", "/addresses"): lambda r: is_page(r, 1),
    ("GET", "/addresses?limit=10"): lambda r: is_page(r, 1),
    ("POST", "/addresses"): lambda r: isinstance(r, dict) and r.get("object") == "address"
    and r.get("name") == "JO BENCH" and str(r.get("id", "")).startswith("adr_"),
    ("POST", "/postcards"): lambda r: isinstance(r, dict) and r.get("object") == "postcard"
    and isinstance(r.get("to"), dict) and isinstance(r.get("from"), dict),
}


def capture(twin, bodies):
    """The twin's replies to every request the workloads send, each POST
    right after a reset: {(method, uri): (status, body, headers)}."""
    replies = {}
    twin.reset()
    for path in GETS:
        replies[("GET", path)] = request(twin.port, "GET", path, full=True)
    twin.reset()
    replies[("POST", "/_tamsel/reset")] = request(twin.port, "POST", "/_tamsel/reset", full=True)
    for path, body in bodies.items():
        twin.reset()
        replies[("POST", path)] = request(twin.port, "POST", path, body, full=True)
    twin.reset()
    for (method, path), (status, body, _) in sorted(replies.items()):
        want = 204 if path == "/_tamsel/reset" else 200
        if status != want:
            fail(f"twin {method} {path} answered {status}: {body[:200]!r}")
        elif (method, path) in EXPECT and not EXPECT[(method, path)](json_reply(body)):
            fail(f"twin {method} {path}: unexpected reply {body[:200]!r}")
    return replies


def check_replies(server, replies, bodies):
    """Every request the workloads send must get the captured reply: status,
    body and the headers beyond nginx's own, byte for byte; the twin is
    reset before each POST so that it answers as when captured."""
    ignore = OWN_HEADERS | (FILE_HEADERS if getattr(server, "mode", "") == "files" else set())

    def norm(headers):
        return sorted((k.lower(), v) for k, v in headers if k.lower() not in ignore)

    def ctype(headers):
        return [v for k, v in headers if k.lower() == "content-type"]

    for (method, path), (status, body, headers) in sorted(replies.items()):
        if isinstance(server, Twin) and method == "POST":
            server.reset()
        got = request(server.port, method, path, bodies.get(path) if method == "POST" else None, full=True)
        what = f"{server.name} {method} {path}"
        if got[0] != status:
            fail(f"{what} answered {got[0]}, the twin {status}")
        elif got[1] != body:
            fail(f"{what}: body differs from the twin's: {got[1][:120]!r} vs {body[:120]!r}")
        elif norm(got[2]) != norm(headers) or (body and ctype(got[2]) != ctype(headers)):
            fail(f"{what}: headers {norm(got[2]) + ctype(got[2])} vs the twin's {norm(headers) + ctype(headers)}")
    if isinstance(server, Twin):
        server.reset()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--twin", required=True, help="the vek-twin binary")
    ap.add_argument("--smoke", action="store_true",
                    help="CI size: 1 s per workload, one run, 3000-record worlds, fewer samples, "
                         "the files reference checked but not timed")
    ap.add_argument("--seconds", type=int, help="seconds per wrk run (default 8, smoke 1)")
    ap.add_argument("--runs", type=int, help="runs per workload and server (default 2, smoke 1)")
    ap.add_argument("--records", type=int, help="records in the big worlds (default 100000, smoke 3000)")
    ap.add_argument("--threads", help="front thread counts of the threads table (default 1,2,4, smoke 1,2)")
    ap.add_argument("--rounds", type=int, default=6,
                    help="equal soak rounds, each ending in a reset, for the memory figure (full run only; default 6)")
    ap.add_argument("--round-requests", type=int, default=20000, help="requests per memory round (default 20000)")
    ap.add_argument("--write", metavar="FILE", help="also write the machine, table and verdicts to FILE (Markdown)")
    args = ap.parse_args()
    seconds = args.seconds or (1 if args.smoke else 8)
    runs = args.runs or (1 if args.smoke else 2)
    starts = 5 if args.smoke else 20
    big = args.records or (3000 if args.smoke else 100000)
    try:
        thread_counts = [int(n) for n in (args.threads or ("1,2" if args.smoke else "1,2,4")).split(",") if n]
    except ValueError:
        print(f"bench: --threads wants numbers separated by commas, not {args.threads!r}", file=sys.stderr)
        return 2

    nginx_bin = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
    if not shutil.which("wrk") or not nginx_bin:
        msg = "bench: wrk or nginx is not installed (run bench/install.sh); benchmark skipped"
        print(msg, flush=True)
        return 0 if args.smoke else 1
    if not os.access(args.twin, os.X_OK):
        print(f"bench: no twin binary at {args.twin}", file=sys.stderr)
        return 2

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    work = tempfile.mkdtemp(prefix="vek-bench-")
    os.chmod(work, 0o755)  # nginx's workers drop to an unprivileged user when started by root
    twin = Twin(os.path.abspath(args.twin), work)
    mem = Nginx(nginx_bin, work, "memory")
    files = Nginx(nginx_bin, work, "files")
    servers = (twin, mem, files)
    # The smoke run checks the files reference's replies but times only the
    # twin and the in-memory reference.
    timed = (twin, mem) if args.smoke else servers
    info = machine()
    print(f"bench: {'smoke' if args.smoke else 'full'} run, {seconds} s × {runs} per workload; "
          f"{info['nproc']} CPUs ({info['cpu']}), load {info['load']}", flush=True)
    rows = []   # (label, {server name: wrk result}), or (label, None) when n/a
    extra = {}  # other figures
    began = time.perf_counter()
    try:
        # -- capture the replies both references serve (a first twin start)
        if twin.start_timed() is None:
            raise RuntimeError(f"the twin did not start; see {twin.log}")
        bodies = {"/addresses": lua_body("post_address.lua"), "/postcards": lua_body("post_postcard.lua")}
        status, _ = request(twin.port, "POST", "/postcards", bodies["/postcards"])
        postcards = status != 501
        if not postcards:
            print("bench: POST /postcards answers 501 (not implemented yet): n/a", flush=True)
            del bodies["/postcards"]
        replies = capture(twin, bodies)
        world = canonical_world()
        template = json.loads(replies[("GET", ADDRESS)][1])
        twin.stop()
        for ng in (mem, files):
            ng.port = free_port()
            ng.configure(replies)

        extra["start"] = median_starts((twin, mem), starts)

        # -- long-lived servers for the workloads, each checked before it is timed
        if twin.start_timed() is None:
            raise RuntimeError(f"the twin did not start; see {twin.log}")
        for ng in (mem, files):
            if ng.start_timed() is None:
                raise RuntimeError(f"{ng.name} did not start; see " + os.path.join(ng.dir, "logs"))
        for srv in servers:
            check_replies(srv, replies, bodies)
        if failures:
            raise RuntimeError("a reply differs; nothing timed")
        time.sleep(0.2)
        extra["idle_rss"] = (proc_status(twin.proc.pid, "VmRSS"),
                             sum(proc_status(p, "VmRSS") or 0 for p in mem.pids()))

        def both(label, script, conns, env_extra=None):
            best = {}
            for _ in range(runs):
                for srv in timed:
                    if srv is twin:
                        twin.reset()
                    r = run_workload(srv, script, conns, seconds, env_extra)
                    if srv.name not in best or r["rps"] > best[srv.name]["rps"]:
                        best[srv.name] = r
            twin.reset()
            rows.append((label, best))
            print(f"bench: {label}: " + ", ".join(f"{s.name} {best[s.name]['rps']:.0f}/s" for s in timed),
                  flush=True)

        for label, script, conns in WORKLOADS:
            if script == "post_postcard.lua" and not postcards:
                rows.append((label, None))
            else:
                both(label, script, conns)
            if script == "list_addresses.lua":
                extra["peak_read"] = (proc_status(twin.proc.pid, "VmHWM"),
                                      sum(proc_status(p, "VmHWM") or 0 for p in mem.pids()))
        extra["peak_all"] = (proc_status(twin.proc.pid, "VmHWM"),
                             sum(proc_status(p, "VmHWM") or 0 for p in mem.pids()))

        # -- resets of the canonical world
        twin.reset()
        extra["resets"] = (sequential_resets(twin.port, 1000), sequential_resets(mem.port, 1000))
        print(f"bench: 1000 resets: twin {extra['resets'][0] * 1000:.0f} ms", flush=True)

        # -- the reference's page of 10, then the big worlds
        extra["listing_ref"] = run_workload(mem, "list_addresses.lua", 1, seconds,
                                            {"BENCH_PATH": "/addresses?limit=10"})
        big_worlds(twin.binary, work, big, seconds, template, world, extra)

        # -- 1000 concurrent delayed requests
        profile = {"enabled": True, "profile": {"id": "d", "endpoints": {"GET /addresses": {"in": {"base_ms": 200}}}}}
        status, body = request(twin.port, "POST", "/_tamsel/network", json.dumps(profile).encode())
        if status == 200:
            wall, threads, ok = asyncio.run(delayed_burst(twin.port, twin.proc.pid, 1000, "/addresses"))
            if ok != 1000:
                fail(f"delayed burst: {ok} of 1000 answered 200")
            base, _, base_ok = asyncio.run(delayed_burst(mem.port, mem.proc.pid, 1000, "/addresses"))
            if base_ok != 1000:
                fail(f"burst on nginx: {base_ok} of 1000 answered 200")
            extra["delayed"] = (wall, threads, base)
            print(f"bench: 1000 delayed requests: {wall * 1000:.0f} ms", flush=True)
            request(twin.port, "POST", "/_tamsel/network", json.dumps({"enabled": False}).encode())
        else:
            print(f"bench: POST /_tamsel/network answered {status}: delayed workload n/a", flush=True)
            extra["delayed"] = None
        twin.reset()
        if not twin.alive():
            fail("the twin died")
        for srv in servers:
            srv.stop()

        # -- front threads, one twin per count
        extra["threads"] = thread_table(twin.binary, work, thread_counts, seconds)

        # -- memory over equal rounds, each ending in a reset: what a reset
        #    gives back (full run only)
        if not args.smoke and args.rounds >= 2:
            first, last = memory_rounds(twin.binary, work, args.rounds, args.round_requests)
            extra["rounds"] = (first, last, args.rounds, args.round_requests)
    except Exception as e:  # report, clean up, fail
        fail(f"{type(e).__name__}: {e}")
    finally:
        for srv in servers:
            srv.stop()

    table = render(rows, extra) + "\n\n" + verdicts(rows, extra)
    print()
    print(table)
    print(f"\nbench: {time.perf_counter() - began:.0f} s", flush=True)
    if args.write:
        write_results(args.write, info, table, seconds, runs)
    if failures:
        print(f"bench: {len(failures)} error(s); first: {failures[0]}", file=sys.stderr)
        print(f"bench: logs kept in {work}", file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


def lua_body(script):
    """The JSON body a wrk script sends (its wrk.body concatenation), as bytes."""
    src = open(os.path.join(HERE, script)).read()
    m = re.search(r"wrk\.body = (.*?)\n(?!\s+')", src, re.S)
    parts = re.findall(r"'([^']*)'", m.group(1))
    return "".join(parts).encode()


UNTIMED = {"rps": None, "p50_us": None, "p99_us": None, "cpu_us_per_req": None}


def num(v):
    return "n/a" if v is None else f"{v:.0f}"


def render(rows, extra):
    out = ["| Workload | twin req/s | nginx memory req/s | twin/memory | nginx files req/s | twin/files |",
           "|---|---:|---:|---:|---:|---:|"]
    for label, r in rows:
        if r is None:
            out.append(f"| {label} | n/a | n/a | n/a | n/a | n/a |")
            continue
        t, m, f = r["twin"], r["nginx-memory"], r.get("nginx-files", UNTIMED)
        out.append(f"| {label} | {t['rps']:.0f} | {m['rps']:.0f} | {ratio(t['rps'], m['rps'])} | "
                   f"{num(f['rps'])} | {ratio(t['rps'], f['rps'])} |")
    out += ["", "| Workload | twin p50 / p99 | memory p50 / p99 | p99 twin/memory | files p50 / p99 | "
            "twin CPU/req | memory CPU/req | CPU twin/memory | files CPU/req |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for label, r in rows:
        if r is None:
            out.append(f"| {label} | n/a | n/a | n/a | n/a | n/a | n/a | n/a | n/a |")
            continue
        t, m, f = r["twin"], r["nginx-memory"], r.get("nginx-files", UNTIMED)
        out.append(f"| {label} | {fmt_us(t['p50_us'])} / {fmt_us(t['p99_us'])} | "
                   f"{fmt_us(m['p50_us'])} / {fmt_us(m['p99_us'])} | {ratio(t['p99_us'], m['p99_us'])} | "
                   f"{fmt_us(f['p50_us'])} / {fmt_us(f['p99_us'])} | {fmt_us(t['cpu_us_per_req'])} | "
                   f"{fmt_us(m['cpu_us_per_req'])} | {ratio(t['cpu_us_per_req'], m['cpu_us_per_req'])} | "
                   f"{fmt_us(f['cpu_us_per_req'])} |")
    out += ["", "| Measure | twin | nginx memory | twin/nginx |", "|---|---:|---:|---:|"]

    def kb(v):
        return "n/a" if v is None else f"{v / 1024:.1f} MB"

    def line(label, t, n, f):
        out.append(f"| {label} | {f(t)} | {f(n) if n is not None else 'n/a'} | "
                   f"{ratio(t, n) if n is not None else 'n/a'} |")

    ms = lambda s: "n/a" if s is None else f"{s * 1000:.2f} ms"
    if "start" in extra:
        line("start-up, exec → first 200 (median)", *extra["start"], ms)
    if extra.get("idle_rss"):
        line("idle RSS (nginx: master + workers)", *extra["idle_rss"], kb)
    if "peak_read" in extra:
        line("peak RSS after the read workloads", *extra["peak_read"], kb)
    if "peak_all" in extra:
        line("peak RSS after all workloads", *extra["peak_all"], kb)
    if "resets" in extra:
        line("1000 sequential POST /_tamsel/reset (canonical world)", *extra["resets"], ms)
    rn = extra.get("listing_ref")
    for label, r in extra.get("listing", []):
        count = extra["per_address"][1]
        out.append(f"| GET /addresses?limit=10 over {count} addresses, {label}, p50 / p99 | "
                   f"{fmt_us(r['p50_us'])} / {fmt_us(r['p99_us'])} | "
                   f"{fmt_us(rn['p50_us'])} / {fmt_us(rn['p99_us'])} | {ratio(r['p50_us'], rn['p50_us'])} (p50) |")
    if "reset_big" in extra:
        out.append(f"| one POST /_tamsel/reset of a world of {extra['per_address'][1]} addresses | "
                   f"{ms(extra['reset_big'])} | n/a | n/a |")
    for key, what in (("per_address", "address"), ("per_postcard", "postcard, addresses inline")):
        if extra.get(key):
            per, count, rss = extra[key]
            out.append(f"| memory per stored {what} ({count} seeded, RSS {rss / 1024:.1f} MB) | {per:.0f} B | n/a | n/a |")
    if extra.get("after_creates"):
        idle, peak, after, count = extra["after_creates"]
        out.append(f"| RSS idle / peak / after a reset following {count} creates | "
                   f"{kb(idle)} / {kb(peak)} / {kb(after)} | n/a | {ratio(after, idle)} (after/idle) |")
    if "delayed" in extra:
        d = extra["delayed"]
        if d is None:
            out.append("| 1000 concurrent GETs delayed 200 ms: wall / max threads | n/a | n/a | n/a |")
        else:
            out.append(f"| 1000 concurrent GETs delayed 200 ms: wall / max threads (nginx: undelayed) | "
                       f"{d[0] * 1000:.0f} ms / {d[1]} | {d[2] * 1000:.0f} ms | {ratio(d[0], d[2])} |")
    if extra.get("rounds"):
        first, last, k, n = extra["rounds"]
        out.append(f"| RSS after round 1 / round {k} of {k} equal rounds ({n} soak requests each, ending in a reset) | "
                   f"{kb(first)} / {kb(last)} | n/a | {ratio(last, first)} (last/first) |")
    if extra.get("threads"):
        out += ["", "| TAMSEL_THREADS (threads in the process) | POST /addresses req/s | CPU/req | "
                "GET one address req/s | CPU/req |", "|---|---:|---:|---:|---:|"]
        for n, seen, post, get in extra["threads"]:
            out.append(f"| {n} ({seen}) | {post['rps']:.0f} | {fmt_us(post['cpu_us_per_req'])} | "
                       f"{get['rps']:.0f} | {fmt_us(get['cpu_us_per_req'])} |")
    return "\n".join(out)


def verdicts(rows, extra):
    """The targets, each met / missed / n/a from this run's figures, against
    the in-memory reference."""
    by = {label: r for label, r in rows}
    out = ["| Target | this run | verdict |", "|---|---|---|"]

    def add(name, figure, ok):
        out.append(f"| {name} | {figure} | {'n/a' if ok is None else ('met' if ok else 'MISSED')} |")

    def pair(label):
        r = by.get(label)
        return (None, None) if r is None else (r["twin"], r["nginx-memory"])

    def rps_ratio(label, least):
        t, n = pair(label)
        if t is None:
            add(f"{label}: req/s ≥ {least}× nginx", "n/a", None)
            return
        add(f"{label}: req/s ≥ {least}× nginx", ratio(t["rps"], n["rps"]), t["rps"] >= least * n["rps"])

    one64 = "GET one address, 64 conns"
    rps_ratio(one64, 0.7)
    t, n = pair(one64)
    if t is not None:
        add(f"{one64}: CPU/request ≤ 1.5× nginx", ratio(t["cpu_us_per_req"], n["cpu_us_per_req"]),
            t["cpu_us_per_req"] <= 1.5 * n["cpu_us_per_req"])
        add(f"{one64}: p99 ≤ nginx's", f"{fmt_us(t['p99_us'])} vs {fmt_us(n['p99_us'])}", t["p99_us"] <= n["p99_us"])
    t, n = pair("GET one address, 1 conn")
    if t is not None:
        add("GET one address, 1 conn: p50 ≤ 2× nginx", ratio(t["p50_us"], n["p50_us"]), t["p50_us"] <= 2 * n["p50_us"])
    rps_ratio("GET /addresses, 64 conns", 0.5)
    rps_ratio("POST /addresses, 64 conns", 0.5)
    rps_ratio("POST /postcards, 64 conns", 0.3)
    rps_ratio("mixed 6 get/3 list/1 post, 64 conns", 0.4)
    listing = dict(extra.get("listing", []))
    if listing:
        count = extra["per_address"][1]
        p50 = {label: r["p50_us"] for label, r in listing.items()}
        plain, filtered, total = (p50[label] for label, _ in LISTINGS)
        add(f"page of 10 over {count} addresses, unfiltered: p50 ≤ 1 ms", fmt_us(plain), plain <= 1000)
        add(f"page of 10 over {count} addresses, metadata filter: p50 ≤ 15 ms", fmt_us(filtered), filtered <= 15000)
        add(f"page of 10 over {count} addresses: include=total_count adds ≤ 10% to p50",
            f"{fmt_us(total)} vs {fmt_us(plain)}", total <= 1.1 * plain)
    if extra.get("resets"):
        add("1000 resets of the canonical world < 300 ms", f"{extra['resets'][0] * 1000:.0f} ms",
            extra["resets"][0] < 0.3)
    if "reset_big" in extra:
        add(f"one reset of a world of {extra['per_address'][1]} addresses ≤ 50 ms",
            f"{extra['reset_big'] * 1000:.1f} ms", extra["reset_big"] <= 0.05)
    if extra.get("per_address"):
        per, count, _ = extra["per_address"]
        add(f"memory per stored address ≤ 500 B ({count} seeded)", f"{per:.0f} B", per <= 500)
    if extra.get("per_postcard"):
        per, count, _ = extra["per_postcard"]
        add(f"memory per stored postcard, addresses inline, ≤ 3 kB ({count} seeded)", f"{per:.0f} B", per <= 3000)
    if extra.get("after_creates"):
        idle, _, after, count = extra["after_creates"]
        add(f"RSS after a reset following {count} creates ≤ 2× idle", ratio(after, idle), after <= 2 * idle)
    st = extra.get("start")
    if st and None not in st:
        add("start-up ≤ nginx's", f"{st[0] * 1000:.1f} ms vs {st[1] * 1000:.1f} ms", st[0] <= st[1])
    if extra.get("idle_rss"):
        add("idle RSS ≤ 10 MB", f"{extra['idle_rss'][0] / 1024:.1f} MB", extra["idle_rss"][0] <= 10 * 1024)
    if extra.get("peak_read"):
        add("peak RSS over the read workloads ≤ 15 MB", f"{extra['peak_read'][0] / 1024:.1f} MB",
            extra["peak_read"][0] <= 15 * 1024)
    if extra.get("rounds"):
        first, last, k, _ = extra["rounds"]
        add(f"RSS after the last of {k} rounds ending in a reset ≤ 1.5× after the first", ratio(last, first),
            last <= 1.5 * first)
    if "delayed" in extra:
        d = extra["delayed"]
        if d is None:
            add("1000 delayed requests ≈ 200 ms + a fraction of a second, no thread per request", "n/a", None)
        else:
            add("1000 delayed requests ≈ 200 ms + a fraction of a second, no thread per request",
                f"{d[0] * 1000:.0f} ms ({d[2] * 1000:.0f} ms for the same burst on nginx undelayed), "
                f"{d[1]} threads", d[0] < 0.2 + d[2] + 0.5 and d[1] < 50)
    return "\n".join(out)


def write_results(path, info, table, seconds, runs):
    notes = ""
    if os.path.exists(path):
        old = open(path).read()
        if NOTES_MARK in old:
            notes = old.split(NOTES_MARK, 1)[1]
    with open(path, "w") as f:
        f.write("# Benchmark results\n\n")
        f.write("Written by `make bench` (bench/bench.py); the notes at the end are kept between runs.\n\n")
        f.write(f"- Machine: {info['nproc']} CPUs, {info['cpu']}, kernel {info['kernel']}, {info['memory']} memory\n")
        f.write(f"- Load average when the run started: {info['load']}\n")
        f.write(f"- Run finished: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {seconds} s per wrk run, "
                f"{runs} runs per workload and server (the better run shown), wrk and both servers on the same cores\n\n")
        f.write(table + "\n\n")
        f.write(NOTES_MARK + notes if notes else NOTES_MARK + "\n")


if __name__ == "__main__":
    sys.exit(main())
