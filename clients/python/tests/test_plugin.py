"""The plugin as a user's test suite meets it: inner test files run by
pytest's own pytester against the real twin binary."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import twin_alive

# Inner suites write one record per test: the twin's pid and url, and the
# pid of the process that ran the test.
RECORDING_CONFTEST = """
import json, os, pathlib

import pytest

@pytest.fixture
def record(request):
    def write(twin):
        folder = pathlib.Path(os.environ["RECORD_DIR"])
        folder.mkdir(exist_ok=True)
        (folder / (request.node.name + ".json")).write_text(json.dumps({
            "twin_pid": twin.pid, "url": twin.url, "runner_pid": os.getpid(),
            "worker": os.environ.get("PYTEST_XDIST_WORKER", "main"),
        }))
    return write
"""

SEED_ADA = '{"state_address": {"adr_00000000000000aa": {"name": "ADA"}}}'


@pytest.fixture
def inner(pytester, inner_env, monkeypatch):
    """An inner project with the recording conftest; returns the folder
    the records go to."""
    pytester.makeconftest(RECORDING_CONFTEST)
    folder = pytester.path / "records"
    monkeypatch.setenv("RECORD_DIR", str(folder))
    return folder


def read_records(folder):
    if not folder.exists():
        return {}
    return {p.stem: json.loads(p.read_text()) for p in folder.glob("*.json")}


class TestWorkers:
    def test_each_xdist_worker_gets_its_own_twin_and_all_end(self, pytester, inner, wait_gone):
        pytester.makepyfile(
            test_workers="""
            import http.client, json, pytest

            @pytest.mark.parametrize("n", range(6))
            def test_serves(twin, record, n):
                record(twin)
                host, port = twin.addr.rsplit(":", 1)
                conn = http.client.HTTPConnection(host, int(port))
                conn.request("GET", "/addresses", headers={"Authorization": "Basic dGVzdF9rZXk6"})
                assert conn.getresponse().status == 200
            """
        )
        result = pytester.runpytest("-p", "xdist", "-n", "2")
        result.assert_outcomes(passed=6)
        records = read_records(inner).values()
        by_worker = {}
        for r in records:
            by_worker.setdefault(r["worker"], set()).add((r["twin_pid"], r["url"]))
        assert sorted(by_worker) == ["gw0", "gw1"]
        # One twin per worker, for all of that worker's tests.
        assert all(len(twins) == 1 for twins in by_worker.values()), by_worker
        (a,), (b,) = by_worker.values()
        assert a[0] != b[0] and a[1] != b[1]
        assert wait_gone([a[0], b[0]]) == []

    def test_a_session_shares_one_twin(self, pytester, inner):
        pytester.makepyfile(
            test_shared="""
            def test_one(twin, record): record(twin)
            def test_two(fresh_twin, record): record(fresh_twin)
            """
        )
        pytester.runpytest().assert_outcomes(passed=2)
        records = read_records(inner)
        assert records["test_one"]["twin_pid"] == records["test_two"]["twin_pid"]


class TestReset:
    def test_fresh_twin_hides_what_an_earlier_test_seeded(self, pytester, inner):
        # test_b sees test_a's seed through the plain session twin, which
        # proves the twin is shared; test_c's fresh_twin does not.
        pytester.makepyfile(
            test_reset="""
            import pytest
            from vek_twin import ControlError

            def ada(twin):
                return twin.control.inspect(register="state_address", key="adr_00000000000000aa")

            def test_a(fresh_twin):
                fresh_twin.control.seed(%r)
                assert ada(fresh_twin)

            def test_b(twin):
                assert ada(twin)

            def test_c(fresh_twin):
                with pytest.raises(ControlError) as err:
                    ada(fresh_twin)
                assert err.value.status == 404
            """
            % SEED_ADA
        )
        pytester.runpytest("-p", "no:randomly").assert_outcomes(passed=3)

    @pytest.mark.parametrize(
        "how",
        [
            pytest.param(["--twin-seed", SEED_ADA], id="option"),
            pytest.param([], id="environment"),
        ],
    )
    def test_a_boot_seed_comes_back_after_reset(self, pytester, inner, monkeypatch, how):
        if not how:
            monkeypatch.setenv("VEK_TWIN_SEED", SEED_ADA)
        pytester.makepyfile(
            test_seed="""
            def test_seed_survives_reset(fresh_twin):
                assert fresh_twin.control.inspect(register="state_address", key="adr_00000000000000aa")
            """
        )
        pytester.runpytest(*how).assert_outcomes(passed=1)


class TestBootReset:
    def test_fresh_twin_puts_back_the_network_seed_and_retention_it_booted(self, pytester, inner):
        # test_a changes what a reset of the world alone keeps; test_b, on
        # the same twin, sees them as test_boot read them.
        pytester.makepyfile(
            test_boot_state="""
            booted = {}

            def state(twin):
                network = twin.control.network()
                return {
                    "network": (network["enabled"], network["source"], network["profile_digest"]),
                    "seed": twin.control._call("GET", "/_tamsel/registers")["seed"],
                    "retain": twin.control._call("GET", "/_tamsel/version")["egress_retain"],
                }

            def test_boot(fresh_twin):
                booted.update(state(fresh_twin))

            def test_a(fresh_twin):
                fresh_twin.control.network(enabled=True, profile={"id": "slow", "default": {"in": {"base_ms": 1}}})
                fresh_twin.control._call("POST", "/_tamsel/seed-rng", {"seed": 99})
                fresh_twin.control._call("POST", "/_tamsel/egress-retain", {"retain": 3})
                assert state(fresh_twin) != booted

            def test_b(fresh_twin):
                assert state(fresh_twin) == booted
                # The reset's event says which reset it was.
                (reset,) = [e for e in fresh_twin.control.events(kind="control") if e["data"]["op"] == "reset"]
                assert reset["data"]["detail"] == {"boot": True}
            """
        )
        pytester.runpytest("-p", "no:randomly").assert_outcomes(passed=3)


class TestFailureReport:
    @pytest.mark.parametrize("workers", [[], ["-p", "xdist", "-n", "2"]], ids=["one-process", "xdist"])
    def test_a_failing_test_carries_the_console_lines(self, pytester, inner, workers):
        pytester.makepyfile(
            test_report="""
            import http.client

            def test_fails_after_a_request(twin):
                host, port = twin.addr.rsplit(":", 1)
                conn = http.client.HTTPConnection(host, int(port))
                conn.request("GET", "/letters-that-do-not-exist")
                conn.getresponse().read()
                twin.control.clock(advance_ms=1234)
                assert False, "the client got it wrong"

            def test_passes(twin):
                twin.control.clock(advance_ms=5)

            def test_fails_without_the_twin():
                assert False
            """
        )
        reports = pytester.inline_run(*workers).getreports("pytest_runtest_logreport")
        sections = {r.nodeid.split("::")[-1]: dict(r.sections) for r in reports if r.when == "call"}
        console = sections["test_fails_after_a_request"]["vek-twin console"]
        assert "GET /letters-that-do-not-exist -> 404" in console
        assert "CTL clock advance_ms=1234" in console
        assert "vek-twin console" not in sections["test_passes"]
        assert "vek-twin console" not in sections["test_fails_without_the_twin"]

    def test_a_section_holds_only_its_own_tests_lines(self, pytester, inner):
        # The second clock call of test_earlier is folded into a line the
        # twin prints only at its next event, which comes from test_later;
        # test_later's start is marked, and its section starts there.
        pytester.makepyfile(
            test_sections="""
            import http.client

            def test_earlier(twin):
                twin.control.clock(advance_ms=777)
                twin.control.clock(advance_ms=778)

            def test_later(twin):
                host, port = twin.addr.rsplit(":", 1)
                conn = http.client.HTTPConnection(host, int(port))
                conn.request("GET", "/letters-that-do-not-exist")
                conn.getresponse().read()
                assert False
            """
        )
        reports = pytester.inline_run("-p", "no:randomly").getreports("pytest_runtest_logreport")
        (failed,) = [r for r in reports if r.failed]
        lines = dict(failed.sections)["vek-twin console"].splitlines()
        assert "CTL clock advance_ms=0 test=test_sections.py::test_later test_start=1" in lines[0], lines
        assert any("GET /letters-that-do-not-exist -> 404" in line for line in lines), lines
        assert not any("advance_ms=77" in line for line in lines), lines

    def test_a_shared_twin_shows_the_marking_calls_in_its_events(self, pytester, inner):
        pytester.makepyfile(
            test_events="""
            def test_starts_the_twin(twin): pass

            def test_marked(twin, request):
                ops = [(e["data"]["op"], e["data"]["detail"]) for e in twin.control.events(kind="control")]
                retain = twin.control._call("GET", "/_tamsel/version")["egress_retain"]
                assert ops[-2:] == [
                    ("egress_retain", {"retain": retain}),
                    ("clock", {"advance_ms": 0, "test": request.node.nodeid, "test_start": 1}),
                ]
            """
        )
        pytester.runpytest("-p", "no:randomly").assert_outcomes(passed=2)

    def test_the_section_is_printed(self, pytester, inner):
        pytester.makepyfile(
            test_printed="""
            def test_fails(twin):
                twin.control.clock(advance_ms=77)
                assert False
            """
        )
        result = pytester.runpytest()
        result.stdout.fnmatch_lines(["*- vek-twin console -*", "*CTL clock advance_ms=77*"])


class TestBinaryAndBoot:
    # (name, options, environment, the one line expected or None for a run that works)
    CASES = [
        ("option-missing", ["--twin-bin", "/nonexistent/vek-twin"], {},
         "vek-twin: --twin-bin /nonexistent/vek-twin: no such executable file"),
        ("env-missing", [], {"VEK_TWIN_BIN": "/nonexistent/vek-twin"},
         "vek-twin: VEK_TWIN_BIN /nonexistent/vek-twin: no such executable file"),
        ("nothing-anywhere", [], {"VEK_TWIN_BIN": "", "PATH": "/nonexistent"},
         "vek-twin: no binary found: give --twin-bin PATH, set VEK_TWIN_BIN, or put vek-twin on PATH"),
        ("option-beats-env", ["--twin-bin", "{bin}"], {"VEK_TWIN_BIN": "/nonexistent/vek-twin"}, None),
        ("env-beats-path", [], {"VEK_TWIN_BIN": "{bin}", "PATH": "/nonexistent"}, None),
        ("found-on-path", [], {"VEK_TWIN_BIN": "", "PATH": "{dir}"}, None),
        ("boot-error", ["--twin-scenario", "no_such_world"], {},
         'vek-twin: did not start (exit status 1): * tamsel: --scenario "no_such_world": unknown scenario *'),
    ]

    @pytest.mark.parametrize("options, env, line", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
    def test_binary_lookup_and_boot_errors(self, pytester, inner, monkeypatch, twin_bin, tmp_path, options, env, line):
        # A folder where the binary is the only thing named vek-twin.
        (tmp_path / "vek-twin").symlink_to(twin_bin)
        fill = {"bin": twin_bin, "dir": str(tmp_path)}
        for name, value in env.items():
            monkeypatch.setenv(name, value.format(**fill))
        options = [o.format(**fill) for o in options]
        pytester.makepyfile(
            test_boot="""
            def test_one(twin): pass
            def test_two(twin): pass
            """
        )
        result = pytester.runpytest_subprocess(*options)
        if line is None:
            result.assert_outcomes(passed=2)
            return
        # Reported once: the first test fails, the second is skipped.
        result.assert_outcomes(errors=1, skipped=1)
        result.stdout.fnmatch_lines([line])
        # The line alone: no traceback, no chained exception.
        out = result.stdout.str()
        assert "Traceback" not in out and "During handling" not in out and "def twin" not in out

    @pytest.mark.parametrize("workers", [[], ["-p", "xdist", "-n", "3"]], ids=["one-process", "xdist"])
    def test_a_twin_that_cannot_start_is_reported_once_per_run(self, pytester, inner, monkeypatch, workers):
        monkeypatch.setenv("VEK_TWIN_BIN", "/nonexistent/vek-twin")
        pytester.makepyfile(
            test_many="""
            import pytest

            @pytest.mark.parametrize("n", range(8))
            def test_uses(twin, n): pass

            def test_without_the_twin(): pass
            """
        )
        result = pytester.runpytest_subprocess("-p", "no:randomly", *workers)
        result.assert_outcomes(errors=1, skipped=7, passed=1)
        assert result.stdout.str().count("ERROR at setup") == 1, result.stdout.str()


class TestNoTwinLeftBehind:
    def test_passing_and_failing_runs_stop_the_twin(self, pytester, inner, wait_gone):
        pytester.makepyfile(
            test_runs="""
            def test_passes(twin, record): record(twin)
            def test_fails(fresh_twin, record):
                record(fresh_twin)
                assert False
            """
        )
        result = pytester.runpytest_subprocess()
        result.assert_outcomes(passed=1, failed=1)
        pids = {r["twin_pid"] for r in read_records(inner).values()}
        assert len(pids) == 1
        assert wait_gone(pids, within=0) == []

    # (name, runner options, whether the runner starts with SIGINT ignored,
    # the signals sent to the runner, the signal it ends by)
    SIGNALS = [
        ("sigterm", [], False, [signal.SIGTERM], signal.SIGTERM),
        ("sigint", [], False, [signal.SIGINT], None),
        ("sigkill", [], False, [signal.SIGKILL], signal.SIGKILL),
        ("sigterm-xdist", ["-p", "xdist", "-n", "1"], False, [signal.SIGTERM], signal.SIGTERM),
        # As a background job of a shell: SIGINT does nothing, SIGTERM ends it.
        ("sigint-ignored", [], True, [signal.SIGINT, signal.SIGTERM], signal.SIGTERM),
    ]

    @pytest.mark.parametrize(
        "options, ignore_sigint, sigs, ends_by", [c[1:] for c in SIGNALS], ids=[c[0] for c in SIGNALS]
    )
    def test_a_runner_stopped_by_a_signal_takes_its_twin(
        self, pytester, inner, wait_gone, options, ignore_sigint, sigs, ends_by
    ):
        pytester.makepyfile(
            test_hangs="""
            import time
            def test_waits(twin, record):
                record(twin)
                time.sleep(120)
            """
        )
        # The runner's SIGINT is set, not inherited: this run may itself have
        # been started with it ignored.
        sigint = signal.SIG_IGN if ignore_sigint else signal.SIG_DFL
        runner = subprocess.Popen(
            [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *options],
            cwd=str(pytester.path),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            preexec_fn=lambda: signal.signal(signal.SIGINT, sigint),
        )
        records = {}
        try:
            deadline = time.monotonic() + 60
            while not records and time.monotonic() < deadline and runner.poll() is None:
                time.sleep(0.05)
                records = read_records(inner)
            assert records, "the inner test never started its twin"
            (record,) = records.values()
            assert twin_alive(record["twin_pid"])
            for sig in sigs:
                runner.send_signal(sig)
            runner.wait(60)
            if ends_by is not None:
                assert runner.returncode == -ends_by
            assert wait_gone([record["twin_pid"]]) == []
        finally:
            # Leave nothing behind whatever happened: the runner and, under
            # xdist, the worker that ran the test.
            if runner.poll() is None:
                runner.kill()
                runner.wait()
            for r in records.values():
                for pid in (r["runner_pid"], r["twin_pid"]):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass


def write_wrapper(folder, twin_bin, body):
    """A vek-twin that is a shell script running the real one as its child."""
    path = folder / "vek-twin-wrapper"
    path.write_text("#!/bin/sh\n" + body.replace("TWIN", twin_bin) + "\n")
    path.chmod(0o755)
    return str(path)


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


class TestWrapperScripts:
    # (name, the script's body after its first line)
    WRAPPERS = [
        ("runs the twin as its child", 'TWIN "$@"'),
        # Stays after the twin has gone, deaf to SIGTERM: the stop kills it.
        ("ignores SIGTERM", "trap '' TERM\nTWIN \"$@\"\nwhile :; do sleep 1; done"),
    ]

    @pytest.mark.parametrize("body", [w[1] for w in WRAPPERS], ids=[w[0] for w in WRAPPERS])
    def test_a_stop_ends_the_script_and_its_twin_within_its_bound(self, tmp_path, twin_bin, wait_gone, body):
        import threading

        from vek_twin import Twin

        twin = Twin(write_wrapper(tmp_path, twin_bin, body), stop_timeout=0.5)
        pids = [twin.pid] + children(twin.pid)
        assert len(pids) == 2 and all(twin_alive(p) for p in pids), pids
        stopper = threading.Thread(target=twin.stop, daemon=True)
        stopper.start()
        stopper.join(30)
        assert not stopper.is_alive(), "stop() did not return"
        assert wait_gone(pids) == []

    def test_a_run_with_a_wrapper_script_ends_and_leaves_no_twin(self, pytester, inner, twin_bin, wait_gone, tmp_path):
        wrapper = write_wrapper(tmp_path, twin_bin, 'TWIN "$@"')
        pytester.makepyfile(
            test_wrapped="""
            def test_one(twin, record):
                record(twin)
                with open("/proc/%d/task/%d/children" % (twin.pid, twin.pid)) as f:
                    open("twin-pids", "w").write(f.read())
            """
        )
        result = pytester.runpytest_subprocess("--twin-bin", wrapper, timeout=60)
        result.assert_outcomes(passed=1)
        pids = [int(p) for p in (pytester.path / "twin-pids").read_text().split()]
        pids += [r["twin_pid"] for r in read_records(inner).values()]
        assert len(pids) == 2
        assert wait_gone(pids) == []


class TestTwinThatDies:
    def test_the_next_test_says_how_it_ended_and_later_ones_the_same_line(self, pytester, inner):
        pytester.makepyfile(
            test_dies="""
            import os, signal, time

            def test_kills_it(twin):
                os.kill(twin.pid, signal.SIGSEGV)
                deadline = time.monotonic() + 30
                while twin.running() and time.monotonic() < deadline:
                    time.sleep(0.02)

            def test_next(twin): pass
            def test_later(fresh_twin): pass
            def test_without_it(): pass
            """
        )
        reports = pytester.inline_run("-p", "no:randomly").getreports("pytest_runtest_logreport")
        setups = {r.nodeid.split("::")[-1]: r for r in reports if r.when == "setup"}
        assert setups["test_kills_it"].passed and setups["test_without_it"].passed
        for name in ("test_next", "test_later"):
            assert setups[name].failed
            assert str(setups[name].longrepr).strip().endswith("vek-twin: twin exited (signal 11)"), name
        # Once with the twin's last lines; the banner is among them.
        console = dict(setups["test_next"].sections)["vek-twin console"]
        assert "listening on 127.0.0.1:" in console and console.endswith("(twin exited (signal 11))")
        assert "vek-twin console" not in dict(setups["test_later"].sections)
