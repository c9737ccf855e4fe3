'use strict';
// Starts a vek-twin for a test run: on a free loopback port, read from the
// banner the twin logs on standard error; steers it through its control
// plane; stops it on every way out of the process that can be caught (the
// process exiting, an uncaught error, SIGINT, SIGTERM, SIGHUP) and, on Linux,
// when the process is killed outright.
//
// The twin runs in a process group of its own, and a stop signals the whole
// group, so that a binary that is a wrapper script (a shell that runs the
// twin as its child) is stopped with the twin it started. Every stop is
// bounded: SIGTERM, then SIGKILL after a grace period.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const os = require('node:os');
const readline = require('node:readline');

const BIN_ENV = 'VEK_TWIN_BIN';
const BINARY_NAME = 'vek-twin';
const CONSOLE_KEEP = 500;
// How long a stop waits for the twin once it has been killed outright, and
// for its output to end.
const KILL_WAIT_MS = 2000;
// How many console lines a failing test's report shows at most.
const REPORT_LINES = 100;
// "2026/12/16 06:40:00 tamsel: vek-twin 0.0.2 listening on 127.0.0.1:41235 (model ...)"
const BANNER = /\blistening on (\S+)/;

/** The twin could not be found or did not start. The message is one line. */
class TwinError extends Error {
  constructor(message) {
    super(message);
    this.name = 'TwinError';
  }
}

/** The control plane refused a call: `status` and the twin's `twinMessage`. */
class ControlError extends Error {
  constructor(method, target, status, message) {
    super(`${method} ${target}: ${status} ${message}`);
    this.name = 'ControlError';
    this.method = method;
    this.path = target;
    this.status = status;
    this.twinMessage = message;
  }
}

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// On Linux, util-linux's setpriv asks the kernel to send the twin SIGTERM
// when the process that started it dies, even when it is killed outright
// (SIGKILL), which no exit hook sees; setpriv then runs the twin in its own
// place, so the pid is the twin's.
const SETPRIV =
  process.platform === 'linux' ? ['/usr/bin/setpriv', '/bin/setpriv'].find((f) => isExecutable(f)) || null : null;

function onPath(name, env) {
  for (const dir of (env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    if (isExecutable(candidate)) return candidate;
  }
  return null;
}

/**
 * The twin's executable: `explicit` when given, else $VEK_TWIN_BIN, else
 * vek-twin on PATH. Throws a TwinError naming what was tried.
 */
function findBinary(explicit, env = process.env) {
  const check = (value, source) => {
    const found = value.includes(path.sep) ? (isExecutable(value) ? path.resolve(value) : null) : onPath(value, env);
    if (found) return found;
    throw new TwinError(`vek-twin: ${source} ${value}: no such executable file`);
  };
  if (explicit) return check(explicit, 'bin');
  if (env[BIN_ENV]) return check(env[BIN_ENV], BIN_ENV);
  const found = onPath(BINARY_NAME, env);
  if (found) return found;
  throw new TwinError(`vek-twin: no binary found: pass { bin }, set ${BIN_ENV}, or put ${BINARY_NAME} on PATH`);
}

// Sends `signal` to the process group the twin leads; false when none of it
// is left.
function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
    return true;
  } catch {
    return false;
  }
}

// Whether a process of the group still runs. A member that has ended but was
// never reaped (an orphan whose new parent does not reap, as in some
// containers) has ended; where /proc cannot tell, any member counts.
function groupRunning(pgid) {
  let names;
  try {
    names = fs.readdirSync('/proc');
  } catch {
    return signalGroup(pgid, 0);
  }
  for (const name of names) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === pgid && fields[0] !== 'Z' && fields[0] !== 'X') return true;
    } catch {
      // Gone meanwhile.
    }
  }
  return false;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves with true once `done()` holds, or with false after `withinMs`.
async function waitFor(done, withinMs) {
  const deadline = Date.now() + withinMs;
  for (;;) {
    if (done()) return true;
    if (Date.now() >= deadline) return false;
    await sleep(Math.min(50, Math.max(0, deadline - Date.now())));
  }
}

// How a process ended, as a report says it: "exit status 3" or "signal 11".
function exitText(code, signal) {
  if (signal) return `signal ${os.constants.signals[signal] ?? signal}`;
  return `exit status ${code}`;
}

// Twins not yet stopped, killed on the way out.
const live = new Set();
let hooksInstalled = false;

function killLive() {
  for (const child of live) signalGroup(child.pid, 'SIGTERM');
}

function installExitHooks() {
  if (hooksInstalled) return;
  hooksInstalled = true;
  // 'exit' also comes after an uncaught error and process.exit(); a kill
  // is synchronous, so it is done before the process is.
  process.on('exit', killLive);
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    const onSignal = () => {
      killLive();
      // Alone, this listener took the signal's default away: give it back
      // and die of the signal. Beside other listeners, they decide.
      if (process.listenerCount(signal) === 1) {
        process.removeListener(signal, onSignal);
        process.kill(process.pid, signal);
      }
    };
    process.on(signal, onSignal);
  }
}

/** The latest console lines of both streams, numbered for marks. */
class ConsoleRing {
  constructor(keep = CONSOLE_KEEP) {
    this.keep = keep;
    this.entries = [];
    this.count = 0;
    this.waiters = [];
  }

  add(line) {
    this.count += 1;
    this.entries.push([this.count, line]);
    if (this.entries.length > this.keep) this.entries.shift();
    for (const wake of this.waiters.splice(0)) wake();
  }

  mark() {
    return this.count;
  }

  lines(since = 0) {
    return this.entries.filter(([n]) => n > since).map(([, line]) => line);
  }

  // Waits until no line has come for `quietMs`, at most `limitMs`: the twin
  // prints an event line a moment after it answers the request.
  async settle(quietMs = 100, limitMs = 1000) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const before = this.count;
      const left = deadline - Date.now();
      if (left <= 0) return;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, Math.min(quietMs, left));
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
      if (this.count === before) return;
    }
  }
}

function messageOf(text) {
  try {
    const doc = JSON.parse(text);
    if (doc && typeof doc.message === 'string') return doc.message;
  } catch {
    // Not JSON: the text itself.
  }
  return text.trim();
}

/** Thin calls to the control plane of the twin at `url`. */
class Control {
  constructor(url, { timeoutMs = 30000 } = {}) {
    this.base = new URL(url);
    this.timeoutMs = timeoutMs;
  }

  /**
   * Returns the world to the state it booted in; with `boot` (the default)
   * the network shaping, the random seed and the egress retention too, which
   * reset({ boot: false }) leaves as they are.
   */
  async reset({ boot = true } = {}) {
    await this.call('POST', '/_tamsel/reset', boot ? { boot: true } : undefined);
  }

  /** Merges a seed document (register -> key -> record) into the world. */
  seed(document) {
    return this.call('POST', '/_tamsel/seed', document);
  }

  /** Resets the world and applies the named scenario. */
  scenario(name) {
    return this.call('POST', '/_tamsel/scenario', { name });
  }

  /** Sets the world clock ({ set: RFC 3339 text }) or advances it ({ advanceMs }). */
  clock({ set, advanceMs } = {}) {
    if ((set === undefined) === (advanceMs === undefined)) {
      return Promise.reject(new TypeError('clock: give exactly one of set and advanceMs'));
    }
    return this.call('POST', '/_tamsel/clock', set !== undefined ? { set } : { advance_ms: advanceMs });
  }

  /** The network shaping; with { enabled } or { profile } given, changes it first. */
  network(change) {
    if (!change || (change.enabled === undefined && change.profile === undefined)) {
      return this.call('GET', '/_tamsel/network');
    }
    const body = {};
    if (change.enabled !== undefined) body.enabled = change.enabled;
    if (change.profile !== undefined) body.profile = change.profile;
    return this.call('POST', '/_tamsel/network', body);
  }

  /** The world's records: all, one register's ({ register }) or one record ({ register, key }). */
  inspect({ register, key } = {}) {
    if (key !== undefined && register === undefined) {
      return Promise.reject(new TypeError('inspect: key needs a register'));
    }
    return this.call('GET', '/_tamsel/inspect', undefined, { register, key });
  }

  /** The activity log's events, from cursor `since`, of one `kind`. */
  async events({ since, kind } = {}) {
    const doc = await this.call('GET', '/_tamsel/events', undefined, { since, kind });
    return doc.events;
  }

  /** One control-plane request; the reply's JSON, or null for an empty reply. */
  call(method, target, body, query) {
    let pathAndQuery = target;
    if (query) {
      const params = new URLSearchParams();
      for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) params.set(k, String(v));
      const text = params.toString();
      if (text) pathAndQuery += '?' + text;
    }
    const payload =
      body === undefined ? (method === 'POST' ? '' : undefined) : typeof body === 'string' ? body : JSON.stringify(body);
    const headers = { Accept: 'application/json' };
    if (payload !== undefined) {
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = Buffer.byteLength(payload);
    }
    return new Promise((resolve, reject) => {
      const req = http.request(
        {
          host: this.base.hostname.replace(/^\[|\]$/g, ''),
          port: this.base.port,
          method,
          path: pathAndQuery,
          headers,
          agent: false,
          timeout: this.timeoutMs,
        },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8');
            if (res.statusCode >= 400) {
              reject(new ControlError(method, target, res.statusCode, messageOf(text) || res.statusMessage));
              return;
            }
            if (!text.trim()) return resolve(null);
            try {
              resolve(JSON.parse(text));
            } catch {
              resolve(text);
            }
          });
          res.on('error', reject);
        },
      );
      req.on('timeout', () => req.destroy(new Error(`no answer within ${this.timeoutMs} ms`)));
      req.on('error', (err) =>
        reject(new ControlError(method, target, 0, `no answer from twin at ${this.base.host}: ${err.message}`)),
      );
      req.end(payload);
    });
  }
}

function childEnvironment(env) {
  const out = { ...env };
  if (out.TAMSEL_USAGE_REPORT === undefined) out.TAMSEL_USAGE_REPORT = 'off';
  return out;
}

/**
 * Starts a twin on a free loopback port; resolves once it listens.
 *
 * options: bin (default $VEK_TWIN_BIN, then vek-twin on PATH), scenario
 * ($VEK_TWIN_SCENARIO; a name or a file), seed ($VEK_TWIN_SEED; a JSON
 * document or a file), args (more command-line options), env (the
 * environment to start it in), bootTimeoutMs.
 *
 * The twin does not keep the process alive: a run that ends without
 * stop() still exits, and the twin is stopped then.
 */
async function startTwin(options = {}) {
  const env = options.env || process.env;
  const bin = findBinary(options.bin, env);
  const extra = options.args || [];
  const args = ['--addr=127.0.0.1:0', ...extra];
  const scenario = options.scenario || env.VEK_TWIN_SCENARIO;
  const seed = options.seed || env.VEK_TWIN_SEED;
  if (scenario) args.push(`--scenario=${scenario}`);
  if (seed) args.push(`--seed=${typeof seed === 'string' ? seed : JSON.stringify(seed)}`);
  // Every event is printed, for the console a failing test shows, unless
  // the caller chose a scope.
  if (!extra.some((a) => /^--?events\b/.test(a)) && env.TAMSEL_EVENTS === undefined) args.push('--events=all');

  installExitHooks();
  const [file, argv] = SETPRIV ? [SETPRIV, ['--pdeathsig', 'TERM', '--', bin, ...args]] : [bin, args];
  // detached: a process group (and session) of its own.
  const child = spawn(file, argv, { stdio: ['ignore', 'pipe', 'pipe'], env: childEnvironment(env), detached: true });
  const ring = new ConsoleRing();
  live.add(child);
  const closed = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
  closed.then(() => live.delete(child));
  let leaderExited = false;
  child.once('exit', () => (leaderExited = true));
  const groupGone = () => leaderExited && !groupRunning(child.pid);

  let addr = null;
  let onBanner;
  const banner = new Promise((resolve) => (onBanner = resolve));
  readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => ring.add(line));
  readline.createInterface({ input: child.stderr, crlfDelay: Infinity }).on('line', (line) => {
    ring.add(line);
    const found = addr === null && BANNER.exec(line);
    if (found) {
      addr = found[1];
      onBanner();
    }
  });

  const bootTimeoutMs = options.bootTimeoutMs || 30000;
  let timer;
  const failure = await Promise.race([
    banner.then(() => null),
    new Promise((resolve) => child.once('error', (err) => resolve(`vek-twin: cannot start ${bin}: ${err.message}`))),
    closed.then(({ code, signal }) => {
      // The twin reports a boot error as one line on standard error; it is
      // the last thing it writes there.
      const last = ring.lines().filter((l) => l.trim()).pop() || 'no output';
      return `vek-twin: did not start (${exitText(code, signal)}): ${last}`;
    }),
    new Promise((resolve) => {
      timer = setTimeout(
        () => resolve(`vek-twin: no listening banner within ${bootTimeoutMs / 1000}s from ${bin}`),
        bootTimeoutMs,
      );
    }),
  ]);
  clearTimeout(timer);

  let stopping = null;
  const stop = (graceMs = 5000) => {
    stopping ??= (async () => {
      if (signalGroup(child.pid, 'SIGTERM') && !(await waitFor(groupGone, graceMs))) {
        signalGroup(child.pid, 'SIGKILL');
        await waitFor(groupGone, KILL_WAIT_MS);
      }
      // The output ends once every process that holds it has; one that left
      // the group is not waited for.
      let timer;
      const ended = await Promise.race([
        closed.then(() => true),
        new Promise((resolve) => (timer = setTimeout(() => resolve(false), KILL_WAIT_MS))),
      ]);
      clearTimeout(timer);
      if (!ended) {
        child.stdout.destroy();
        child.stderr.destroy();
      }
      live.delete(child);
    })();
    return stopping;
  };

  if (failure !== null) {
    await stop();
    throw new TwinError(failure);
  }

  // Past boot the twin holds the event loop no more.
  child.unref();
  child.stdout.unref();
  child.stderr.unref();

  const url = `http://${addr}`;
  const control = new Control(url);
  let marks = 0;
  return {
    url,
    addr,
    pid: child.pid,
    control,
    stop,
    /** Null while the twin runs; once it has ended, how: "twin exited (signal 11)". */
    exited: () =>
      child.exitCode === null && child.signalCode === null
        ? null
        : `twin exited (${exitText(child.exitCode, child.signalCode)})`,
    /** The twin's console lines after `mark` (all kept lines by default). */
    consoleLines: (mark = 0) => ring.lines(mark),
    /** A position in the console, for consoleLines(mark). */
    consoleMark: () => ring.mark(),
    /** Waits until the twin has printed what it was about to print (at most 1 s). */
    settleConsole: () => ring.settle(),
    /**
     * Marks a test's start in the twin's output; testLines(mark) are then
     * the lines from there on, however late an earlier test's lines came.
     * The clock call carries the mark; the retention call before it makes
     * sure the printer, which folds a run of one operation into one line
     * printed later, prints the clock call at once. Both change nothing.
     */
    async markTest(name) {
      const since = ring.mark();
      const number = ++marks;
      const { egress_retain: retain } = await control.call('GET', '/_tamsel/version');
      await control.call('POST', '/_tamsel/egress-retain', { retain });
      await control.call('POST', '/_tamsel/clock', { advance_ms: 0, test: name, test_start: number });
      return { since, number };
    },
    /** The console lines of the test markTest marked (at most the last 100). */
    testLines({ since, number }) {
      const lines = ring.lines(since);
      const marking = new RegExp(` CTL clock .*\\btest_start=${number}(\\s|$)`);
      for (let i = lines.length - 1; i >= 0; i -= 1) {
        if (marking.test(lines[i])) return lines.slice(i).slice(-REPORT_LINES);
      }
      return lines.slice(-REPORT_LINES);
    },
    /**
     * Wraps a test function: when it throws, the twin's console lines from
     * while it ran are added to the error's message.
     */
    withConsole(fn) {
      return async function (...fnArgs) {
        const mark = ring.mark();
        try {
          return await fn.apply(this, fnArgs);
        } catch (err) {
          await ring.settle();
          addConsole(err, ring.lines(mark));
          throw err;
        }
      };
    },
  };
}

// Ends the error's message with the console lines, and keeps them as
// err.twinConsole.
function addConsole(err, lines) {
  if (!(err instanceof Error)) return;
  const before = err.message;
  // The stack is formatted on first read: take it before the message
  // changes, then put the new message in it.
  const stack = err.stack;
  err.message = before + `\n--- vek-twin console ---\n${lines.length ? lines.join('\n') : '(no lines)'}`;
  if (typeof stack === 'string' && stack.includes(before)) err.stack = stack.replace(before, err.message);
  err.twinConsole = lines;
}

/**
 * For node:test, called at the top of a file or in a describe block: starts
 * a twin before its tests and stops it after them; before each test marks
 * the test's start in the twin's output and resets the twin to its boot
 * state (reset: false leaves it as the previous test left it); after a
 * failing test adds the twin's console lines from that test to its error.
 *
 * Returns the twin's handle, filled in once the twin has started (url, addr,
 * pid, control, consoleLines, ...); its stop() may be called in any case.
 * A twin that ends during the run fails the next test with how it ended and
 * its last console lines, and later tests with the same line.
 */
function useTwin(options = {}) {
  const { before, beforeEach, afterEach, after } = require('node:test');
  let twin = null;
  let mark = null;
  let exitReported = false;
  const handle = {
    stop: async () => {
      if (twin) await twin.stop();
    },
  };
  before(async () => {
    twin = await startTwin(options);
    const { stop, ...rest } = twin;
    Object.assign(handle, rest);
  });
  beforeEach(async (t) => {
    mark = null;
    // A twin that did not start has failed the tests already.
    if (!twin) return;
    if (twin.exited() === null) {
      try {
        mark = await twin.markTest(t.fullName || t.name);
      } catch (err) {
        if (twin.exited() === null) throw err;
      }
    }
    if (mark !== null) {
      if (options.reset !== false) await twin.control.reset();
      return;
    }
    const reason = `vek-twin: ${twin.exited()}`;
    if (exitReported) throw new TwinError(reason);
    exitReported = true;
    const err = new TwinError(reason);
    addConsole(err, twin.consoleLines().slice(-REPORT_LINES));
    throw err;
  });
  afterEach(async (t) => {
    // t.passed is there from Node 20.12 and 21.7 on.
    if (!twin || mark === null || t.passed !== false) return;
    await twin.settleConsole();
    const err = t.error && t.error.cause instanceof Error ? t.error.cause : t.error;
    const lines = twin.testLines(mark);
    const ended = twin.exited();
    addConsole(err, ended === null ? lines : [...lines, `(${ended})`]);
  });
  after(() => handle.stop());
  return handle;
}

module.exports = { startTwin, useTwin, findBinary, Control, ControlError, TwinError };
