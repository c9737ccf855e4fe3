import os

import pytest

from vek_twin import find_binary

pytest_plugins = ["pytester"]


@pytest.fixture(scope="session")
def twin_bin():
    """The twin binary these tests run: $VEK_TWIN_BIN or vek-twin on PATH."""
    return find_binary()


def twin_alive(pid):
    """Whether a vek-twin process with this pid is still running (a zombie
    waiting for a parent that is gone counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read()
    except OSError:
        return False
    state = stat.rsplit(")", 1)[1].split()[0]
    return state != "Z" and b"vek-twin" in cmdline


@pytest.fixture
def wait_gone():
    """Waits, within a generous bound, for every pid given to end; returns
    those still running."""
    import time

    def wait(pids, within=15.0):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            left = [pid for pid in pids if twin_alive(pid)]
            if not left:
                return []
            time.sleep(0.05)
        return [pid for pid in pids if twin_alive(pid)]

    return wait


@pytest.fixture
def inner_env(monkeypatch, twin_bin):
    """Inner runs find the twin through $VEK_TWIN_BIN."""
    monkeypatch.setenv("VEK_TWIN_BIN", twin_bin)
    for name in ("VEK_TWIN_SCENARIO", "VEK_TWIN_SEED", "TAMSEL_EVENTS"):
        monkeypatch.delenv(name, raising=False)
    return os.environ
