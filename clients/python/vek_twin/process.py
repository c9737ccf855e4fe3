"""Starts and stops one vek-twin process.

A twin listens on a port the system picks (127.0.0.1:0); the port is read
from the banner the twin logs on standard error. Both of the twin's streams
are read on background threads into one short ring of console lines, which
a test harness shows when a test fails.

The twin runs in a process group of its own, and a stop signals the whole
group, so that a binary that is a wrapper script (a shell that runs the
twin as its child) is stopped with the twin it started. Every stop is
bounded: SIGTERM, then SIGKILL after a grace period.

Every twin is stopped on every way out of the process that can be caught:
an explicit stop(), garbage collection, interpreter exit and SIGTERM. On
Linux the twin is also told to get SIGTERM when the thread that started it
dies, which covers a parent killed outright.
"""

import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import weakref

from .control import Control

BINARY_NAME = "vek-twin"
BIN_ENV = "VEK_TWIN_BIN"

# How many console lines a twin keeps.
CONSOLE_KEEP = 500

# How long a stop waits for the twin once it has been killed outright, and
# for its output to end.
KILL_WAIT = 2.0

# "2026/12/16 06:40:00 tamsel: vek-twin 0.0.2 listening on 127.0.0.1:41235 (model ...)"
_BANNER = re.compile(r"\blistening on (\S+)")


class TwinError(Exception):
    """The twin could not be found or did not start. The message is one line."""


def find_binary(explicit=None, environ=None):
    """The twin's executable: `explicit` when given, else $VEK_TWIN_BIN,
    else vek-twin on PATH. Raises TwinError naming what was tried."""
    environ = os.environ if environ is None else environ
    if explicit:
        return _executable(explicit, "--twin-bin")
    from_env = environ.get(BIN_ENV, "")
    if from_env:
        return _executable(from_env, BIN_ENV)
    found = shutil.which(BINARY_NAME, path=environ.get("PATH"))
    if found:
        return found
    raise TwinError(
        "vek-twin: no binary found: give --twin-bin PATH, set %s, or put %s on PATH" % (BIN_ENV, BINARY_NAME)
    )


def _executable(path, source):
    # A bare name (no slash) is looked up on PATH, as a shell would.
    if os.sep not in path:
        found = shutil.which(path)
        if found:
            return found
    elif os.path.isfile(path) and os.access(path, os.X_OK):
        return os.path.abspath(path)
    raise TwinError("vek-twin: %s %s: no such executable file" % (source, path))


def child_environment(environ=None):
    """The twin's environment: the caller's, with usage reports off unless
    the caller chose otherwise."""
    env = dict(os.environ if environ is None else environ)
    if "TAMSEL_USAGE_REPORT" not in env:
        env["TAMSEL_USAGE_REPORT"] = "off"
    return env


class Console:
    """A ring of the latest console lines from both of the twin's streams,
    each numbered, so that a caller can ask for the lines after a mark."""

    def __init__(self, keep=CONSOLE_KEEP):
        self._lines = collections.deque(maxlen=keep)
        self._count = 0
        self._changed = threading.Condition()

    def add(self, line):
        with self._changed:
            self._count += 1
            self._lines.append((self._count, line))
            self._changed.notify_all()

    def mark(self):
        """A position: lines(since=mark) returns only lines added after it."""
        with self._changed:
            return self._count

    def lines(self, since=0, last=None):
        with self._changed:
            out = [line for n, line in self._lines if n > since]
        return out if last is None else out[-last:]

    def settle(self, quiet=0.1, limit=1.0):
        """Waits until no line has arrived for `quiet` seconds, at most
        `limit` seconds: the twin prints its event lines a moment after it
        answers, and a report made right after a failure wants them."""
        deadline = time.monotonic() + limit
        with self._changed:
            while True:
                before = self._count
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self._changed.wait(min(quiet, left))
                if self._count == before:
                    return


# Twins not yet stopped, for the SIGTERM handler.
_live = weakref.WeakSet()
_live_lock = threading.Lock()
_sigterm_installed = False


def _stop_all_live():
    with _live_lock:
        twins = list(_live)
    for twin in twins:
        twin.stop()


def _on_sigterm(signum, frame):
    # Stop the twins, then die of the signal as the process would have.
    _stop_all_live()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _install_sigterm_handler():
    # Only the main thread may set handlers, and a handler someone else set
    # is left alone (their handler decides how the process ends; atexit and
    # the finalizers still stop the twins when it exits normally).
    global _sigterm_installed
    if _sigterm_installed or threading.current_thread() is not threading.main_thread():
        return
    if signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
        return
    signal.signal(signal.SIGTERM, _on_sigterm)
    _sigterm_installed = True


def _death_signal_hook():
    """A preexec function that asks Linux to send the child SIGTERM when the
    thread that forks it ends, or None where that cannot be had. The death
    signal follows the forking thread, not the process, so it is only asked
    for from the main thread."""
    if not sys.platform.startswith("linux") or threading.current_thread() is not threading.main_thread():
        return None
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (OSError, AttributeError):
        return None
    PR_SET_PDEATHSIG = 1
    parent = os.getpid()
    sigterm = int(signal.SIGTERM)

    def hook():
        prctl(PR_SET_PDEATHSIG, sigterm, 0, 0, 0)
        # The parent may have died before the call above took effect.
        if os.getppid() != parent:
            os._exit(1)

    return hook


def _group_running(pgid):
    """Whether a process of the group still runs. A member that has ended
    but was never reaped (an orphan whose new parent does not reap, as in
    some containers) has ended; where /proc cannot tell, any member counts."""
    try:
        names = os.listdir("/proc")
    except OSError:
        return _signal_group(pgid, 0)
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
            return True
    return False


def _signal_group(pgid, sig):
    """Sends `sig` to the process group; false when none of it is left.
    The twin leads its group, so the group's id is the twin's pid."""
    try:
        os.killpg(pgid, sig)
        return True
    except OSError:
        return False


def _group_gone(proc, timeout):
    """Waits up to `timeout` seconds for the group to end: its leader
    reaped, and no other member running; true when it has."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            proc.wait(max(0.0, min(0.05, deadline - time.monotonic())))
        except subprocess.TimeoutExpired:
            pass
        if proc.returncode is not None and not _group_running(proc.pid):
            return True
        if time.monotonic() >= deadline:
            return False


def _terminate(proc, readers, timeout):
    """Stops the twin's process group: SIGTERM, then SIGKILL if anything of
    it is left after `timeout` seconds. Safe to call more than once; never
    waits longer than about `timeout` plus a few seconds."""
    if _signal_group(proc.pid, signal.SIGTERM) and not _group_gone(proc, timeout):
        _signal_group(proc.pid, signal.SIGKILL)
        _group_gone(proc, KILL_WAIT)
    for reader in readers:
        if reader is not threading.current_thread():
            reader.join(KILL_WAIT)
    # A stream is closed only once its reader has ended: closing it under a
    # reader blocked in a read would wait for that read for ever.
    for stream, reader in zip((proc.stdout, proc.stderr), readers):
        if stream is not None and not reader.is_alive():
            try:
                stream.close()
            except OSError:
                pass


def exit_text(returncode):
    """How a process ended, as a report says it: "exit status 3" or
    "signal 11"."""
    if returncode is not None and returncode < 0:
        return "signal %d" % -returncode
    return "exit status %s" % returncode


class _Boot:
    """What the standard-error reader learns during boot: the address from
    the banner, or that the stream ended without one."""

    def __init__(self):
        self.done = threading.Event()
        self.addr = None


def _read(stream, console, boot):
    """Copies one of the twin's streams into its console; on standard error
    (`boot` given) also looks for the banner."""
    for raw in iter(stream.readline, b""):
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        console.add(line)
        if boot is not None and boot.addr is None:
            found = _BANNER.search(line)
            if found:
                boot.addr = found.group(1)
                boot.done.set()
    if boot is not None:
        # The twin closed its standard error: it is ending. Wake a boot
        # that still waits for a banner.
        boot.done.set()


class Twin:
    """A running twin: `url` is its base URL (API and control plane),
    `control` its control-plane calls, `console` its recent output."""

    def __init__(self, binary, args=(), env=None, boot_timeout=30.0, stop_timeout=5.0):
        self.binary = binary
        self.console = Console()
        self._boot = _Boot()
        self._stop_timeout = stop_timeout
        argv = [binary, "--addr=127.0.0.1:0"] + list(args)
        try:
            self._proc = subprocess.Popen(
                argv,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=child_environment(env),
                preexec_fn=_death_signal_hook(),
                close_fds=True,
                start_new_session=True,
            )
        except OSError as err:
            raise TwinError("vek-twin: cannot start %s: %s" % (binary, err.strerror or err)) from None
        # The readers hold the console and the boot state, not the twin, so
        # that a twin nobody holds any more is collected and its finalizer
        # stops the process.
        self._readers = [
            threading.Thread(target=_read, args=(self._proc.stdout, self.console, None), daemon=True),
            threading.Thread(target=_read, args=(self._proc.stderr, self.console, self._boot), daemon=True),
        ]
        for reader in self._readers:
            reader.start()
        self._finalizer = weakref.finalize(self, _terminate, self._proc, self._readers, stop_timeout)
        with _live_lock:
            _live.add(self)
        _install_sigterm_handler()
        self._wait_for_banner(boot_timeout)
        self._addr = self._boot.addr
        self.url = "http://" + self._addr
        self.control = Control(self._addr)

    @property
    def pid(self):
        return self._proc.pid

    @property
    def addr(self):
        """host:port the twin listens on."""
        return self._addr

    def running(self):
        return self._proc.poll() is None

    def exited(self):
        """None while the twin runs; once it has ended, how: "twin exited
        (signal 11)" or "twin exited (exit status 1)"."""
        if self.running():
            return None
        return "twin exited (%s)" % exit_text(self._proc.returncode)

    def stop(self):
        """Stops the twin and its process group (SIGTERM, then SIGKILL
        after a grace period)."""
        self._finalizer()
        with _live_lock:
            _live.discard(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _wait_for_banner(self, timeout):
        if self._boot.done.wait(timeout) and self._boot.addr is not None:
            return
        if not self._boot.done.is_set():
            self.stop()
            raise TwinError("vek-twin: no listening banner within %gs from %s" % (timeout, self.binary))
        # The stream has ended; the process follows at once, or is made to.
        try:
            self._proc.wait(self._stop_timeout)
        except subprocess.TimeoutExpired:
            pass
        self.stop()
        status = exit_text(self._proc.returncode)
        # The twin reports a boot error as one line on standard error; it is
        # the last thing it writes there.
        last = next((line for line in reversed(self.console.lines()) if line.strip()), "")
        raise TwinError("vek-twin: did not start (%s): %s" % (status, last or "no output"))


def start_twin(binary=None, scenario=None, seed=None, args=(), env=None, boot_timeout=30.0):
    """Starts a twin on a free loopback port and returns it once it listens.

    `binary` defaults to $VEK_TWIN_BIN, then vek-twin on PATH; `scenario`
    (a name or a file) and `seed` (a JSON document or a file) become the
    world that resets return to."""
    path = find_binary(binary, env)
    argv = list(args)
    # Every event is printed, for the console a failing test shows, unless
    # the caller chose a scope.
    if not any(a.lstrip("-").startswith("events") for a in argv) and "TAMSEL_EVENTS" not in (
        os.environ if env is None else env
    ):
        argv.append("--events=all")
    if scenario:
        argv.append("--scenario=" + scenario)
    if seed:
        argv.append("--seed=" + seed)
    return Twin(path, argv, env=env, boot_timeout=boot_timeout)
