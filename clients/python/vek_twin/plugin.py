"""pytest plugin: a twin per test session, which under pytest-xdist means
one per worker, each on its own port.

  twin        session-scoped; started the first time a test asks for it
  fresh_twin  the same twin, reset to its boot state before the test: the
              world, and the network shaping, random seed and egress
              retention as the twin booted them

Options (or the environment variables beside them):
  --twin-bin PATH        $VEK_TWIN_BIN, else vek-twin on PATH
  --twin-scenario NAME   $VEK_TWIN_SCENARIO  the boot world, a name or a file
  --twin-seed DOC|PATH   $VEK_TWIN_SEED      a seed document applied at boot and after every reset

When a test that uses the twin fails, its report gets a "vek-twin console"
section with the twin's console lines from that test.
"""

import os

import pytest

from .process import TwinError, start_twin

# How many console lines a failing test's report shows at most.
REPORT_LINES = 100

_twin_key = pytest.StashKey()
_mark_key = pytest.StashKey()


def pytest_addoption(parser):
    group = parser.getgroup("vek-twin", "a vek-twin per test worker")
    group.addoption("--twin-bin", default=None, help="the vek-twin binary (default: $VEK_TWIN_BIN, then PATH)")
    group.addoption(
        "--twin-scenario",
        default=None,
        help="the world the twin boots and resets to: a scenario name or file (default: $VEK_TWIN_SCENARIO)",
    )
    group.addoption(
        "--twin-seed",
        default=None,
        help="a seed document (JSON or a file) applied at boot and after every reset (default: $VEK_TWIN_SEED)",
    )


def _choice(config, option, variable):
    return config.getoption(option) or os.environ.get(variable) or None


@pytest.fixture(scope="session")
def twin(request):
    """The session's (the worker's) twin."""
    config = request.config
    try:
        started = start_twin(
            binary=config.getoption("twin_bin"),
            scenario=_choice(config, "twin_scenario", "VEK_TWIN_SCENARIO"),
            seed=_choice(config, "twin_seed", "VEK_TWIN_SEED"),
        )
        failure = None
    except TwinError as err:
        failure = str(err)
    if failure is not None:
        # Outside the except block, so the report is the one line alone.
        pytest.fail(failure, pytrace=False)
    config.stash[_twin_key] = started
    try:
        yield started
    finally:
        del config.stash[_twin_key]
        started.stop()


@pytest.fixture
def fresh_twin(twin):
    """The session's twin, reset to its boot state: the world, and the
    network shaping, random seed and egress retention as it booted them."""
    twin.control.reset(boot=True)
    return twin


def _uses_twin(item):
    names = getattr(item, "fixturenames", ())
    return "twin" in names or "fresh_twin" in names


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    # Lines from here on belong to this test; a twin not started yet starts
    # during this setup, and its boot lines belong to it too.
    running = item.config.stash.get(_twin_key, None)
    item.stash[_mark_key] = running.console.mark() if running is not None else 0


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed or not _uses_twin(item):
        return
    running = item.config.stash.get(_twin_key, None)
    if running is None:
        return
    running.console.settle()
    lines = running.console.lines(since=item.stash.get(_mark_key, 0), last=REPORT_LINES)
    report.sections.append(("vek-twin console", "\n".join(lines) if lines else "(no lines)"))
