'use strict';
// Whole runs in child processes: node's test runner with two files at once,
// the example suite, a failing test's report, and every way a process that
// holds a twin can end.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { twinAlive, waitGone } = require('../fixtures/procs.js');

const ROOT = path.join(__dirname, '..');
const FIXTURES = path.join(ROOT, 'fixtures');

function recordDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'vek-twin-records-'));
}

function readRecords(dir) {
  const out = {};
  for (const name of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
    if (name.endsWith('.json')) out[name.slice(0, -5)] = JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
  }
  return out;
}

// Runs node with `args` in the package folder; resolves with its exit code,
// signal and output.
function runNode(args, env) {
  return new Promise((resolve) => {
    // Without the runner's own marker, the inner runner runs its files
    // itself rather than reporting to this one.
    const childEnv = { ...process.env, ...env };
    delete childEnv.NODE_TEST_CONTEXT;
    const child = spawn(process.execPath, args, { cwd: ROOT, env: childEnv });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('close', (code, signal) => resolve({ code, signal, output, pid: child.pid }));
  });
}

describe('test runs', () => {
  test('two files in parallel get two twins on two ports, none left after', async () => {
    const dir = recordDir();
    const run = await runNode(
      ['--test', '--test-concurrency=2', 'fixtures/worker-a.mjs', 'fixtures/worker-b.mjs'],
      { RECORD_DIR: dir },
    );
    assert.equal(run.code, 0, run.output);
    const { a, b } = readRecords(dir);
    assert.notEqual(a.runnerPid, b.runnerPid);
    assert.notEqual(a.url, b.url);
    assert.deepEqual(await waitGone([a.twinPid, b.twinPid]), []);
  });

  test('the example suite passes: what one test seeds the next does not see', async () => {
    const run = await runNode(['--test', 'examples/node-test.mjs'], {});
    assert.equal(run.code, 0, run.output);
    assert.match(run.output, /# pass 2/);
  });

  test('a failing test reports the console lines', async () => {
    const dir = recordDir();
    const run = await runNode(['--test', 'fixtures/fails.mjs'], { RECORD_DIR: dir });
    assert.equal(run.code, 1, run.output);
    assert.match(run.output, /the client got it wrong/);
    assert.match(run.output, /--- vek-twin console ---/);
    assert.match(run.output, /GET \/letters-that-do-not-exist -> 404/);
    assert.match(run.output, /CTL clock advance_ms=1234/);
    assert.deepEqual(await waitGone([readRecords(dir).fails.twinPid]), []);
  });
});

describe('useTwin', () => {
  test('a failing test shows its own console lines, no wrapping needed', async () => {
    const run = await runNode(['--test', 'fixtures/sections.mjs'], {});
    assert.equal(run.code, 1, run.output);
    // The section starts at the test's marking line (the TAP report indents it).
    assert.match(
      run.output,
      /the client got it wrong[^]*--- vek-twin console ---\n\s*\S+ CTL clock advance_ms=0 test=later test_start=2\n/,
    );
    assert.match(run.output, /GET \/letters-that-do-not-exist -> 404/);
    assert.doesNotMatch(run.output, /advance_ms=77/);
  });

  test('each test starts from the boot state: network, seed and retention included', async () => {
    const run = await runNode(['--test', 'fixtures/boot-state.mjs'], {});
    assert.equal(run.code, 0, run.output);
    assert.match(run.output, /# pass 3/);
  });

  test('a twin that dies: the next test says how, with its last lines; later ones the same line', async () => {
    const dir = recordDir();
    const run = await runNode(['--test', 'fixtures/dies.mjs'], { RECORD_DIR: dir });
    assert.equal(run.code, 1, run.output);
    assert.match(run.output, /# pass 1\n# fail 2/);
    assert.equal(run.output.match(/vek-twin: twin exited \(signal 11\)/g).length, 2, run.output);
    assert.equal(run.output.match(/--- vek-twin console ---/g).length, 1, run.output);
    assert.match(run.output, /twin exited \(signal 11\)\n\s*--- vek-twin console ---\n(.*\n)*.*listening on 127\.0\.0\.1:/);
  });

  test('a twin that cannot start: the error, and no TypeError from after(() => twin.stop())', async () => {
    const run = await runNode(['--test', 'fixtures/no-twin.mjs'], {});
    assert.equal(run.code, 1, run.output);
    assert.match(run.output, /vek-twin: bin \/nonexistent\/vek-twin: no such executable file/);
    assert.doesNotMatch(run.output, /TypeError/);
  });
});

describe('no twin left behind', () => {
  // [how the holder ends, the signal sent to it once its twin runs]
  const cases = [
    ['end', null],
    ['exit', null],
    ['throw', null],
    ['wait', 'SIGTERM'],
    ['wait', 'SIGINT'],
    ['wait', 'SIGHUP'],
    ['wait', 'SIGKILL'],
  ];
  for (const [mode, signal] of cases) {
    test(`${mode}${signal ? ` + ${signal}` : ''}`, async () => {
      const dir = recordDir();
      const child = spawn(process.execPath, [path.join(FIXTURES, 'hold.mjs'), mode], {
        cwd: ROOT,
        env: { ...process.env, RECORD_DIR: dir },
        stdio: 'ignore',
      });
      const closed = new Promise((resolve) => child.on('close', (code, sig) => resolve({ code, sig })));
      let record;
      try {
        const deadline = Date.now() + 30000;
        while (!(record = readRecords(dir).hold) && Date.now() < deadline && child.exitCode === null) {
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
        // The holder may have ended already ('end', 'exit', 'throw').
        record = record || readRecords(dir).hold;
        assert.ok(record, 'the holder never started its twin');
        if (signal) {
          assert.ok(twinAlive(record.twinPid));
          child.kill(signal);
        }
        const ended = await closed;
        if (signal) assert.equal(ended.sig, signal);
        assert.deepEqual(await waitGone([record.twinPid]), []);
      } finally {
        // Whatever failed, leave nothing behind: a holder killed outright
        // cannot stop its twin, so the twin is killed here too.
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
        await closed;
        record = readRecords(dir).hold;
        if (record && twinAlive(record.twinPid)) process.kill(record.twinPid, 'SIGKILL');
      }
    });
  }
});
