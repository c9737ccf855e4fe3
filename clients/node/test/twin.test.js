'use strict';
// The Node helper against the real twin binary ($VEK_TWIN_BIN, else
// vek-twin on PATH).

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startTwin, findBinary, Control, ControlError, TwinError } = require('..');
const { twinAlive, waitGone } = require('../fixtures/procs.js');

const BIN = findBinary();
const ADA = { state_address: { adr_00000000000000aa: { name: 'ADA' } } };

describe('two twins', () => {
  test('get two ports, both serve, and both end on stop', async () => {
    const twins = await Promise.all([startTwin(), startTwin()]);
    try {
      assert.notEqual(twins[0].url, twins[1].url);
      assert.notEqual(twins[0].pid, twins[1].pid);
      // A seed in one is not seen by the other.
      await twins[0].control.seed(ADA);
      await assert.rejects(twins[1].control.inspect({ register: 'state_address', key: 'adr_00000000000000aa' }), {
        status: 404,
      });
    } finally {
      await Promise.all(twins.map((t) => t.stop()));
    }
    assert.deepEqual(await waitGone(twins.map((t) => t.pid)), []);
  });
});

describe('control calls', () => {
  let twin;
  before(async () => {
    twin = await startTwin();
  });
  after(() => twin.stop());

  test('seed, inspect and reset', async () => {
    await twin.control.seed(ADA);
    const found = await twin.control.inspect({ register: 'state_address', key: 'adr_00000000000000aa' });
    assert.equal(found.registers.state_address.adr_00000000000000aa.name, 'ADA');
    await twin.control.reset();
    await assert.rejects(twin.control.inspect({ register: 'state_address', key: 'adr_00000000000000aa' }), {
      status: 404,
    });
  });

  test('clock, network, scenario and events', async () => {
    const moved = await twin.control.clock({ set: '2026-03-01T09:00:00Z' });
    assert.equal(moved.now, '2026-03-01T09:00:00Z');
    const later = await twin.control.clock({ advanceMs: 1000 });
    assert.equal(later.now, '2026-03-01T09:00:01Z');
    const shaped = await twin.control.network({ enabled: true, profile: { id: 'still', default: { in: {} } } });
    assert.equal(shaped.profile.id, 'still');
    assert.equal((await twin.control.network()).profile.id, 'still');
    await twin.control.network({ enabled: false });
    assert.equal((await twin.control.network()).enabled, false);
    const ops = (await twin.control.events({ kind: 'control' })).map((e) => e.data.op);
    for (const op of ['clock', 'network']) assert.ok(ops.includes(op), `${op} in ${ops}`);
    // A scenario resets the world, the activity log with it.
    await twin.control.scenario('vek_mailroom');
    const after = (await twin.control.events({ kind: 'control' })).map((e) => e.data.op);
    assert.ok(after.includes('scenario') && !after.includes('clock'), `${after}`);
    // A url alone is enough, as in a Jest worker.
    const byUrl = new Control(twin.url);
    assert.deepEqual(
      (await byUrl.events({ kind: 'control' })).map((e) => e.seq),
      (await twin.control.events({ kind: 'control' })).map((e) => e.seq),
    );
  });
});

describe('reset', () => {
  let twin;
  before(async () => {
    twin = await startTwin({ env: { ...process.env, TAMSEL_EGRESS_RETAIN: '50' } });
  });
  after(() => twin?.stop());

  const state = async () => {
    const network = await twin.control.network();
    return {
      network: [network.enabled, network.source, network.profile_digest],
      seed: (await twin.control.call('GET', '/_tamsel/registers')).seed,
      retain: (await twin.control.call('GET', '/_tamsel/version')).egress_retain,
    };
  };
  const change = async () => {
    await twin.control.network({ enabled: true, profile: { id: 'slow', default: { in: { base_ms: 1 } } } });
    await twin.control.call('POST', '/_tamsel/seed-rng', { seed: 99 });
    await twin.control.call('POST', '/_tamsel/egress-retain', { retain: 3 });
  };

  test('puts back the network, seed and retention the twin booted; boot: false keeps them', async () => {
    const booted = await state();
    assert.equal(booted.retain, 50);
    await change();
    const changed = await state();
    await twin.control.reset({ boot: false });
    assert.deepEqual(await state(), changed);
    await twin.control.reset();
    assert.deepEqual(await state(), booted);
  });
});

describe('wrapper scripts', () => {
  // [name, the script's body after its first line]
  const wrappers = [
    ['runs the twin as its child', 'TWIN "$@"'],
    // Stays after the twin has gone, deaf to SIGTERM: the stop kills it.
    ['ignores SIGTERM', "trap '' TERM\nTWIN \"$@\"\nwhile :; do sleep 1; done"],
  ];
  for (const [name, body] of wrappers) {
    test(`a stop ends the script and its twin within its bound: ${name}`, { timeout: 30000 }, async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vek-twin-wrapper-'));
      const bin = path.join(dir, 'vek-twin-wrapper');
      fs.writeFileSync(bin, `#!/bin/sh\n${body.replace('TWIN', BIN)}\n`, { mode: 0o755 });
      const twin = await startTwin({ bin });
      const pids = [twin.pid, ...childrenOf(twin.pid)];
      try {
        assert.equal(pids.length, 2);
        await twin.stop(500);
        assert.deepEqual(await waitGone(pids), []);
      } finally {
        for (const pid of pids) if (twinAlive(pid)) process.kill(pid, 'SIGKILL');
      }
    });
  }
});

function childrenOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

describe('control refusals', () => {
  let twin;
  before(async () => {
    twin = await startTwin();
  });
  after(() => twin.stop());

  // [name, call, status, message]
  const refusals = [
    ['bad clock', (c) => c.clock({ set: 'yesterday' }), 400, /not RFC 3339/],
    ['unknown scenario', (c) => c.scenario('no_such_world'), 404, /no_such_world/],
    ['unknown record', (c) => c.inspect({ register: 'state_address', key: 'adr_00000000000000zz' }), 404, /no record/],
    ['shaping without a profile', (c) => c.network({ enabled: true }), 422, /no network profile installed/],
  ];
  for (const [name, call, status, message] of refusals) {
    test(`a refusal carries status and message: ${name}`, async () => {
      const err = await call(twin.control).then(
        () => assert.fail('no error'),
        (e) => e,
      );
      assert.ok(err instanceof ControlError, String(err));
      assert.equal(err.status, status);
      assert.match(err.twinMessage, message);
      assert.ok(!err.message.includes('\n'));
    });
  }
});

describe('withConsole', () => {
  let twin;
  before(async () => {
    twin = await startTwin();
  });
  after(() => twin.stop());

  test('a failure carries the console lines from while it ran', async () => {
    const failing = twin.withConsole(async () => {
      await fetch(`${twin.url}/letters-that-do-not-exist`);
      await twin.control.clock({ advanceMs: 1234 });
      throw new Error('the client got it wrong');
    });
    const err = await failing().then(
      () => assert.fail('no error'),
      (e) => e,
    );
    assert.match(err.message, /^the client got it wrong\n--- vek-twin console ---\n/);
    assert.match(err.message, /GET \/letters-that-do-not-exist -> 404/);
    assert.match(err.message, /CTL clock advance_ms=1234/);
    assert.match(err.stack, /CTL clock advance_ms=1234/);
  });

  test('a passing function returns its value untouched', async () => {
    assert.equal(await twin.withConsole(async (x) => x * 2)(21), 42);
  });
});

describe('binary and boot errors', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vek-twin-bin-'));
  fs.symlinkSync(BIN, path.join(dir, 'vek-twin'));
  const base = { ...process.env, VEK_TWIN_BIN: '' };

  // [name, options, the one line expected (a RegExp) or null for a boot that works]
  const cases = [
    ['bin missing', { bin: '/nonexistent/vek-twin' }, /^vek-twin: bin \/nonexistent\/vek-twin: no such executable file$/],
    [
      'VEK_TWIN_BIN missing',
      { env: { ...base, VEK_TWIN_BIN: '/nonexistent/vek-twin' } },
      /^vek-twin: VEK_TWIN_BIN \/nonexistent\/vek-twin: no such executable file$/,
    ],
    [
      'nothing anywhere',
      { env: { ...base, PATH: '/nonexistent' } },
      /^vek-twin: no binary found: pass \{ bin \}, set VEK_TWIN_BIN, or put vek-twin on PATH$/,
    ],
    [
      'boot error shows the twin\'s line',
      { bin: BIN, scenario: 'no_such_world' },
      /^vek-twin: did not start \(exit status 1\): .*tamsel: --scenario "no_such_world": unknown scenario "no_such_world"/,
    ],
    ['bin beats VEK_TWIN_BIN', { bin: BIN, env: { ...base, VEK_TWIN_BIN: '/nonexistent/vek-twin' } }, null],
    ['VEK_TWIN_BIN beats PATH', { env: { ...base, VEK_TWIN_BIN: BIN, PATH: '/nonexistent' } }, null],
    ['found on PATH', { env: { ...base, PATH: dir } }, null],
  ];
  for (const [name, options, line] of cases) {
    test(name, async () => {
      if (line === null) {
        const twin = await startTwin(options);
        await twin.stop();
        return;
      }
      const err = await startTwin(options).then(
        (t) => t.stop().then(() => assert.fail('it started')),
        (e) => e,
      );
      assert.ok(err instanceof TwinError, String(err));
      assert.match(err.message, line);
      assert.ok(!err.message.includes('\n'), err.message);
    });
  }

  test('a twin that fails to boot leaves no process', async () => {
    const before = new Set(childTwins());
    await assert.rejects(startTwin({ bin: BIN, scenario: 'no_such_world' }), TwinError);
    assert.deepEqual(
      childTwins().filter((pid) => !before.has(pid) && twinAlive(pid)),
      [],
    );
  });
});

// Pids of vek-twin processes whose parent is this process.
function childTwins() {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === process.pid && stat.includes('(vek-twin)')) out.push(Number(name));
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

describe('the Jest example', () => {
  test('global setup starts a twin per worker, twin.js picks its own and resets it, teardown stops them', async () => {
    const jest = path.join(__dirname, '..', 'examples', 'jest');
    await require(path.join(jest, 'global-setup.js'))({ maxWorkers: 2 });
    const twins = globalThis.__vekTwins;
    const saved = { worker: process.env.JEST_WORKER_ID, beforeEach: globalThis.beforeEach };
    try {
      assert.equal(twins.length, 2);
      assert.notEqual(process.env.VEK_TWIN_URL_1, process.env.VEK_TWIN_URL_2);
      // What a test file of worker 2 gets.
      let reset;
      globalThis.beforeEach = (fn) => (reset = fn);
      process.env.JEST_WORKER_ID = '2';
      const { url, control } = require(path.join(jest, 'twin.js'));
      assert.equal(url, process.env.VEK_TWIN_URL_2);
      await control.seed(ADA);
      await reset();
      await assert.rejects(twins[1].control.inspect({ register: 'state_address', key: 'adr_00000000000000aa' }), {
        status: 404,
      });
    } finally {
      process.env.JEST_WORKER_ID = saved.worker;
      if (saved.worker === undefined) delete process.env.JEST_WORKER_ID;
      globalThis.beforeEach = saved.beforeEach;
      await require(path.join(jest, 'global-teardown.js'))();
    }
    assert.deepEqual(await waitGone(twins.map((t) => t.pid)), []);
  });
});
