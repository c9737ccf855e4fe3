#!/usr/bin/env python3
"""Runs the twin and a reference nginx side by side and prints one table.

nginx serves the twin's own reply bodies, captured at the start of the run,
as fixed files (GETs) or fixed `return` texts (POSTs), so both servers write
the same number of bytes per answer. Every wrk workload runs on both servers,
alternately, `--runs` times; the table shows the run with the higher request
rate for each server.

Standard library only. Exit status: 0 when every workload ran without errors
(timing never fails the run), 1 when a workload errored (non-2xx answers,
socket errors, a server that died), 2 for a usage error. With --smoke and no
wrk or nginx on the machine, it says so and exits 0.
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
def request(port, method, path, body=None, headers=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        h = dict(AUTH)
        if body is not None:
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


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
        self.proc = subprocess.Popen(self.argv(), stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        t1 = wait_200(self.port, self.ready_path, t0 + 10, self.proc)
        return None if t1 is None else t1 - t0


class Twin(Server):
    name = "twin"
    ready_path = "/_tamsel/version"

    def __init__(self, binary, workdir):
        super().__init__()
        self.binary = binary
        self.log = os.path.join(workdir, "twin.log")

    def argv(self):
        return [self.binary, "--addr", f"127.0.0.1:{self.port}", "--events=off"]

    def stderr(self):
        return open(self.log, "ab")

    def reset(self):
        status, _ = request(self.port, "POST", "/_tamsel/reset")
        if status != 204:
            fail(f"POST /_tamsel/reset answered {status}")


class Nginx(Server):
    name = "nginx"
    ready_path = "/_tamsel/version"

    def __init__(self, binary, workdir):
        super().__init__()
        self.binary = binary
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(self.dir, "root"), exist_ok=True)
        for sub in ("logs", "tmp"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.conf = os.path.join(self.dir, "nginx.conf")

    def argv(self):
        return [self.binary, "-p", self.dir, "-c", self.conf, "-e", os.path.join(self.dir, "logs", "error.log")]

    def stderr(self):
        return open(os.path.join(self.dir, "logs", "stderr.log"), "ab")

    def configure(self, replies):
        """replies: {(method, path-with-query): (status, body bytes)} captured from the twin."""
        root = os.path.join(self.dir, "root")
        files = {}
        for i, ((method, path), (status, body)) in enumerate(sorted(replies.items())):
            if method == "GET":
                name = f"r{i}.json"
                with open(os.path.join(root, name), "wb") as f:
                    f.write(body)
                files[path] = name
        with open(os.path.join(HERE, "nginx.conf.in")) as f:
            conf = f.read()
        # GET routes: the query string picks the file (map on the request URI).
        get_map = "\n".join(f'        "{p}" /{n};' for p, n in sorted(files.items()))
        posts = []
        for (method, path), (status, body) in sorted(replies.items()):
            if method != "POST":
                continue
            text = body.decode("utf-8").replace("\\", "\\\\").replace("'", "\\'")
            reply = f"return {status} '{text}';" if body else f"return {status};"
            get = f"try_files $reply_file =404; " if ("GET", path) in replies else "return 405; "
            posts.append(f"        location = {path} {{ if ($request_method = POST) {{ {reply} }} {get}}}")
        conf = (conf.replace("@PREFIX@", self.dir).replace("@PORT@", str(self.port))
                .replace("@GET_MAP@", get_map).replace("@POST_LOCATIONS@", "\n".join(posts)))
        with open(self.conf, "w") as f:
            f.write(conf)
        test = subprocess.run(self.argv() + ["-t"], capture_output=True, text=True)
        if test.returncode != 0:
            raise RuntimeError("nginx -t: " + test.stderr.strip())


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


def seed_addresses(port, count, template, first=0):
    """Seeds `count` addresses (copies of template under fresh ids), 1000 per
    seed request, so the figure is the stored records' and not the transient
    parse of one huge seed document."""
    batch = 1000
    for start in range(first, first + count, batch):
        doc = {"state_address": {}}
        for i in range(start, min(first + count, start + batch)):
            key = f"adr_{0x10000000 + i:016x}"
            rec = dict(template, id=key)
            doc["state_address"][key] = rec
        status, body = request(port, "POST", "/_tamsel/seed", json.dumps(doc).encode())
        if status != 200:
            fail(f"seed of {count} addresses answered {status}: {body[:200]!r}")
            return False
    return True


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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--twin", required=True, help="the vek-twin binary")
    ap.add_argument("--smoke", action="store_true", help="CI size: 2 s per workload, one run, fewer samples")
    ap.add_argument("--seconds", type=int, help="seconds per wrk run (default 8, smoke 2)")
    ap.add_argument("--runs", type=int, help="runs per workload and server (default 2, smoke 1)")
    ap.add_argument("--rounds", type=int, default=6,
                    help="equal soak rounds, each ending in a reset, for the memory figure (full run only; default 6)")
    ap.add_argument("--round-requests", type=int, default=20000, help="requests per memory round (default 20000)")
    ap.add_argument("--write", metavar="FILE", help="also write the machine, table and verdicts to FILE (Markdown)")
    args = ap.parse_args()
    seconds = args.seconds or (2 if args.smoke else 8)
    runs = args.runs or (1 if args.smoke else 2)
    starts = 5 if args.smoke else 20
    big = 20000 if args.smoke else 100000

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
    ng = Nginx(nginx_bin, work)
    info = machine()
    print(f"bench: {'smoke' if args.smoke else 'full'} run, {seconds} s × {runs} per workload; "
          f"{info['nproc']} CPUs ({info['cpu']}), load {info['load']}", flush=True)
    rows = []   # (label, twin result, nginx result)
    extra = {}  # other figures
    try:
        # -- start-up (nginx's needs its configuration, written after the capture below;
        #    a first twin start captures the replies)
        t = twin.start_timed()
        if t is None:
            raise RuntimeError(f"the twin did not start; see {twin.log}")
        # Capture the replies nginx will serve.
        replies = {}
        for path in ["/_tamsel/version", ADDRESS, "/addresses", "/addresses?limit=10"]:
            status, body = request(twin.port, "GET", path)
            if status != 200:
                fail(f"twin GET {path} answered {status}")
            replies[("GET", path)] = (200, body)
        replies[("POST", "/_tamsel/reset")] = (204, b"")
        address_body = lua_body("post_address.lua")
        status, body = request(twin.port, "POST", "/addresses", address_body)
        if status != 200:
            fail(f"twin POST /addresses answered {status}: {body[:200]!r}")
        replies[("POST", "/addresses")] = (200, body)
        status, body = request(twin.port, "POST", "/postcards", lua_body("post_postcard.lua"))
        postcards = status == 200
        if status == 501:
            print("bench: POST /postcards answers 501 (not implemented yet): n/a", flush=True)
        elif status != 200:
            fail(f"twin POST /postcards answered {status}: {body[:200]!r}")
        replies[("POST", "/postcards")] = (200, body)
        twin.reset()
        twin.stop()

        ng.port = free_port()
        ng.configure(replies)

        extra["start"] = median_starts((twin, ng), starts)

        # -- long-lived servers for the workloads
        if twin.start_timed() is None:
            raise RuntimeError(f"the twin did not start; see {twin.log}")
        if ng.start_timed() is None:
            raise RuntimeError("nginx did not start; see " + os.path.join(ng.dir, "logs"))
        time.sleep(0.2)
        idle = (proc_status(twin.proc.pid, "VmRSS"),
                sum(proc_status(p, "VmRSS") or 0 for p in ng.pids()))
        extra["idle_rss"] = idle

        def both(label, script, conns, env_extra=None):
            best = {}
            for _ in range(runs):
                for srv in (twin, ng):
                    if srv is twin:
                        twin.reset()
                    r = run_workload(srv, script, conns, seconds, env_extra)
                    if srv.name not in best or r["rps"] > best[srv.name]["rps"]:
                        best[srv.name] = r
            twin.reset()
            rows.append((label, best["twin"], best["nginx"]))
            print(f"bench: {label}: twin {best['twin']['rps']:.0f}/s, nginx {best['nginx']['rps']:.0f}/s", flush=True)

        both("GET one address, 1 conn", "get_address.lua", 1)
        both("GET one address, 64 conns", "get_address.lua", 64)
        both("GET /addresses, 64 conns", "list_addresses.lua", 64)
        extra["peak_read"] = (proc_status(twin.proc.pid, "VmHWM"),
                              sum(proc_status(p, "VmHWM") or 0 for p in ng.pids()))
        both("POST /addresses, 64 conns", "post_address.lua", 64)
        if postcards:
            both("POST /postcards, 64 conns", "post_postcard.lua", 64)
        else:
            rows.append(("POST /postcards, 64 conns", None, None))
        both("mixed 6 get/3 list/1 post, 64 conns", "mixed.lua", 64)
        extra["peak_all"] = (proc_status(twin.proc.pid, "VmHWM"),
                             sum(proc_status(p, "VmHWM") or 0 for p in ng.pids()))

        # -- resets
        twin.reset()
        extra["resets"] = (sequential_resets(twin.port, 1000), sequential_resets(ng.port, 1000))

        # -- listing latency over big worlds, in a fresh twin so that its RSS
        #    is the stored records' and not what the workloads above left in
        #    the allocator
        status, body = request(twin.port, "GET", ADDRESS)
        template = json.loads(body)
        rn = run_workload(ng, "list_addresses.lua", 1, seconds, {"BENCH_PATH": "/addresses?limit=10"})
        fresh = Twin(twin.binary, work)
        fresh.port = free_port()
        listing = {}
        try:
            if fresh.start_timed() is None:
                raise RuntimeError(f"the twin did not start; see {fresh.log}")
            time.sleep(0.2)
            fresh_idle = proc_status(fresh.proc.pid, "VmRSS")
            seeded = 0
            for count in (10000, big):
                if not seed_addresses(fresh.port, count - seeded, template, first=seeded):
                    break
                seeded = count
                if count == big:
                    rss = proc_status(fresh.proc.pid, "VmRSS")
                    extra["per_address"] = ((rss - fresh_idle) * 1024 / count, count, rss)
                listing[count] = run_workload(fresh, "list_addresses.lua", 1, seconds,
                                              {"BENCH_PATH": "/addresses?limit=10"})
        finally:
            fresh.stop()
        extra["listing"] = (listing, rn)

        # -- 1000 concurrent delayed requests
        profile = {"enabled": True, "profile": {"id": "d", "endpoints": {"GET /addresses": {"in": {"base_ms": 200}}}}}
        status, body = request(twin.port, "POST", "/_tamsel/network", json.dumps(profile).encode())
        if status == 200:
            wall, threads, ok = asyncio.run(delayed_burst(twin.port, twin.proc.pid, 1000, "/addresses"))
            if ok != 1000:
                fail(f"delayed burst: {ok} of 1000 answered 200")
            base, _, base_ok = asyncio.run(delayed_burst(ng.port, ng.proc.pid, 1000, "/addresses"))
            if base_ok != 1000:
                fail(f"burst on nginx: {base_ok} of 1000 answered 200")
            extra["delayed"] = (wall, threads, base)
            request(twin.port, "POST", "/_tamsel/network", json.dumps({"enabled": False}).encode())
        else:
            print(f"bench: POST /_tamsel/network answered {status}: delayed workload n/a", flush=True)
            extra["delayed"] = None
        twin.reset()
        if not twin.alive():
            fail("the twin died")

        # -- memory over equal rounds, each ending in a reset: what a reset
        #    gives back (full run only)
        if not args.smoke and args.rounds >= 2:
            first, last = memory_rounds(twin.binary, work, args.rounds, args.round_requests)
            extra["rounds"] = (first, last, args.rounds, args.round_requests)
    except Exception as e:  # report, clean up, fail
        fail(f"{type(e).__name__}: {e}")
    finally:
        twin.stop()
        ng.stop()

    table = render(rows, extra, big) + "\n\n" + verdicts(rows, extra, big)
    print()
    print(table)
    if args.write:
        write_results(args.write, info, table, seconds, runs)
    if failures:
        print(f"bench: {len(failures)} workload error(s); first: {failures[0]}", file=sys.stderr)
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


def render(rows, extra, big):
    out = ["| Workload | twin req/s | nginx req/s | twin/nginx | twin p50 / p99 | nginx p50 / p99 | "
           "p99 twin/nginx | twin CPU/req | nginx CPU/req | CPU twin/nginx |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for label, t, n in rows:
        if t is None:
            out.append(f"| {label} | n/a | n/a | n/a | n/a | n/a | n/a | n/a | n/a | n/a |")
            continue
        out.append(f"| {label} | {t['rps']:.0f} | {n['rps']:.0f} | {ratio(t['rps'], n['rps'])} | "
                   f"{fmt_us(t['p50_us'])} / {fmt_us(t['p99_us'])} | {fmt_us(n['p50_us'])} / {fmt_us(n['p99_us'])} | "
                   f"{ratio(t['p99_us'], n['p99_us'])} | {fmt_us(t['cpu_us_per_req'])} | {fmt_us(n['cpu_us_per_req'])} | "
                   f"{ratio(t['cpu_us_per_req'], n['cpu_us_per_req'])} |")
    out.append("")
    out.append("| Measure | twin | nginx | twin/nginx |")
    out.append("|---|---:|---:|---:|")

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
        line("1000 sequential POST /_tamsel/reset", *extra["resets"], ms)
    if "listing" in extra:
        listing, rn = extra["listing"]
        for count, r in sorted(listing.items()):
            out.append(f"| GET /addresses?limit=10 over {count} addresses, p50 / p99 | "
                       f"{fmt_us(r['p50_us'])} / {fmt_us(r['p99_us'])} | "
                       f"{fmt_us(rn['p50_us'])} / {fmt_us(rn['p99_us'])} | {ratio(r['p50_us'], rn['p50_us'])} (p50) |")
    if extra.get("per_address"):
        per, count, rss = extra["per_address"]
        out.append(f"| memory per stored address ({count} seeded, RSS {rss / 1024:.1f} MB) | {per:.0f} B | n/a | n/a |")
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
    return "\n".join(out)


def verdicts(rows, extra, big):
    """The targets, each met / missed / n/a from this run's figures."""
    by = {label: (t, n) for label, t, n in rows}
    out = ["| Target | this run | verdict |", "|---|---|---|"]

    def add(name, figure, ok):
        out.append(f"| {name} | {figure} | {'n/a' if ok is None else ('met' if ok else 'MISSED')} |")

    def rps_ratio(label, least):
        t, n = by.get(label, (None, None))
        if t is None:
            add(f"{label}: req/s ≥ {least}× nginx", "n/a", None)
            return
        add(f"{label}: req/s ≥ {least}× nginx", ratio(t["rps"], n["rps"]), t["rps"] >= least * n["rps"])

    one64 = "GET one address, 64 conns"
    rps_ratio(one64, 0.7)
    t, n = by.get(one64, (None, None))
    if t is not None:
        add(f"{one64}: CPU/request ≤ 2× nginx", ratio(t["cpu_us_per_req"], n["cpu_us_per_req"]),
            t["cpu_us_per_req"] <= 2 * n["cpu_us_per_req"])
        add(f"{one64}: p99 ≤ nginx's", f"{fmt_us(t['p99_us'])} vs {fmt_us(n['p99_us'])}", t["p99_us"] <= n["p99_us"])
    t, n = by.get("GET one address, 1 conn", (None, None))
    if t is not None:
        add("GET one address, 1 conn: p50 ≤ 2× nginx", ratio(t["p50_us"], n["p50_us"]), t["p50_us"] <= 2 * n["p50_us"])
    rps_ratio("POST /addresses, 64 conns", 0.5)
    rps_ratio("POST /postcards, 64 conns", 0.5)
    st = extra.get("start")
    if st and None not in st:
        add("start-up ≤ nginx's", f"{st[0] * 1000:.1f} ms vs {st[1] * 1000:.1f} ms", st[0] <= st[1])
    if extra.get("idle_rss"):
        add("idle RSS ≤ 10 MB", f"{extra['idle_rss'][0] / 1024:.1f} MB", extra["idle_rss"][0] <= 10 * 1024)
    if extra.get("peak_read"):
        add("peak RSS over the read workloads ≤ 15 MB", f"{extra['peak_read'][0] / 1024:.1f} MB",
            extra["peak_read"][0] <= 15 * 1024)
    if extra.get("per_address"):
        per, count, _ = extra["per_address"]
        add(f"memory per stored address ≤ 2 kB ({count} seeded)", f"{per:.0f} B", per <= 2048)
    if extra.get("rounds"):
        first, last, k, _ = extra["rounds"]
        add(f"RSS after the last of {k} rounds ending in a reset ≤ 1.5× after the first", ratio(last, first),
            last <= 1.5 * first)
    if extra.get("resets"):
        add("1000 resets < 1 s", f"{extra['resets'][0] * 1000:.0f} ms", extra["resets"][0] < 1.0)
    if extra.get("listing"):
        for count, r in sorted(extra["listing"][0].items()):
            limit_ms = 10 if count <= 10000 else 100 * count / 100000
            add(f"listing page over {count} addresses ≤ {limit_ms:.0f} ms (p50)", fmt_us(r["p50_us"]),
                r["p50_us"] <= limit_ms * 1000)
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
