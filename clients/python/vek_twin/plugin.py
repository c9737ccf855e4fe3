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
section with the twin's console lines from that test. Each such test's
start is marked in the twin's output by two control calls that change
nothing (an egress retention set to its current value, then a clock
advanced by 0 ms with the test's id), which a section begins at.

A twin that could not start is reported once per run: the first test that
asks for it fails with the reason, later ones are skipped. A twin that
ends during the run fails the next test that uses it with how it ended and
its last console lines; later tests fail with the same line.
"""

import os
import re
import shutil
import tempfile

import pytest

from .control import ControlError
from .process import TwinError, start_twin

# How many console lines a failing test's report shows at most.
REPORT_LINES = 100

# The workerinput key of the folder the xdist workers of one run share.
_RUN_DIR_KEY = "vek_twin_run_dir"

_state_key = pytest.StashKey()
_mark_key = pytest.StashKey()


class _State:
    """The twin of this process (one session, or one xdist worker)."""

    def __init__(self):
        self.twin = None
        self.failure = None  # why the twin did not start
        self.exit_reported = False  # the test after the twin ended has said so
        self.marks = 0  # test starts marked so far


class _RunFolder:
    """In the xdist controller: a folder its workers share, through which
    the first of them to fail to start a twin says it reports that."""

    def __init__(self):
        self.path = None

    @pytest.hookimpl(optionalhook=True)
    def pytest_configure_node(self, node):
        if self.path is None:
            self.path = tempfile.mkdtemp(prefix="vek-twin-run-")
        node.workerinput[_RUN_DIR_KEY] = self.path

    def pytest_unconfigure(self, config):
        if self.path is not None:
            shutil.rmtree(self.path, ignore_errors=True)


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


def pytest_configure(config):
    config.stash[_state_key] = _State()
    if not hasattr(config, "workerinput"):
        config.pluginmanager.register(_RunFolder(), "vek-twin-run-folder")


def _choice(config, option, variable):
    return config.getoption(option) or os.environ.get(variable) or None


def _reports_start_failure(config):
    """Whether this process is the one of the run that reports the start
    failure: always without xdist, the first worker to ask under it."""
    folder = getattr(config, "workerinput", {}).get(_RUN_DIR_KEY)
    if not folder:
        return True
    try:
        os.close(os.open(os.path.join(folder, "start-failure"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return False
    except OSError:
        return True
    return True


def _not_started(state):
    pytest.skip("vek-twin: no twin (%s)" % state.failure)


@pytest.fixture(scope="session")
def twin(request):
    """The session's (the worker's) twin."""
    config = request.config
    state = config.stash[_state_key]
    try:
        started = start_twin(
            binary=config.getoption("twin_bin"),
            scenario=_choice(config, "twin_scenario", "VEK_TWIN_SCENARIO"),
            seed=_choice(config, "twin_seed", "VEK_TWIN_SEED"),
        )
    except TwinError as err:
        state.failure = str(err)
    if state.failure is not None:
        # Outside the except block, so the report is the one line alone.
        if _reports_start_failure(config):
            pytest.fail(state.failure, pytrace=False)
        _not_started(state)
    state.twin = started
    try:
        yield started
    finally:
        state.twin = None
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


def _mark_start(twin, item, state):
    """Marks the test's start in the twin's output; returns the number the
    marking line carries. The clock call carries it; the retention call
    before it makes sure the printer, which folds a run of one operation
    into one line printed later, prints the clock call at once."""
    state.marks += 1
    control = twin.control
    retain = control._call("GET", "/_tamsel/version")["egress_retain"]
    control._call("POST", "/_tamsel/egress-retain", {"retain": retain})
    control._call("POST", "/_tamsel/clock", {"advance_ms": 0, "test": item.nodeid, "test_start": state.marks})
    return state.marks


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    if not _uses_twin(item):
        return
    state = item.config.stash[_state_key]
    if state.failure is not None:
        _not_started(state)
    running = state.twin
    if running is None:
        # The twin starts during this setup; its boot lines belong here.
        item.stash[_mark_key] = (0, None)
        return
    if running.exited() is None:
        # Lines printed before the marking line are earlier tests', however
        # late they come; the count is the fallback when it never shows.
        count = running.console.mark()
        try:
            item.stash[_mark_key] = (count, _mark_start(running, item, state))
            return
        except ControlError:
            if running.exited() is None:
                raise
            running.stop()
    reason = "vek-twin: " + running.exited()
    if not state.exit_reported:
        state.exit_reported = True
        # The report shows the twin's last lines.
        item.stash[_mark_key] = (0, None)
    pytest.fail(reason, pytrace=False)


def _section_lines(running, mark):
    since, number = mark
    lines = running.console.lines(since=since)
    if number is not None:
        marking = re.compile(r" CTL clock .*\btest_start=%d(\s|$)" % number)
        for i in range(len(lines) - 1, -1, -1):
            if marking.search(lines[i]):
                lines = lines[i:]
                break
    return lines[-REPORT_LINES:]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed or not _uses_twin(item):
        return
    running = item.config.stash[_state_key].twin
    mark = item.stash.get(_mark_key, None)
    if running is None or mark is None:
        return
    running.console.settle()
    lines = _section_lines(running, mark)
    ended = running.exited()
    if ended is not None:
        lines.append("(%s)" % ended)
    report.sections.append(("vek-twin console", "\n".join(lines) if lines else "(no lines)"))
