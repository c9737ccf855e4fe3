// The browser view in a real browser: Debian's chromium, driven headless by
// playwright-core, against the twin just built.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, startTwin, watchProblems } from './support.mjs';

const TWIN = process.env.VEK_TWIN_BIN;
const ARTEFACTS = process.env.VEK_BROWSER_ARTEFACTS;
const MARKUP = '<img src=x onerror=alert(1)>';
const AUTH = 'Basic ' + Buffer.from('test_key:').toString('base64');

let twin;
let addr;
let base;
let browser;
let page;
const problems = [];  // console errors, page errors, dialogs

async function api(method, path, body) {
  const headers = { Authorization: AUTH };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

const ADDRESS = {
  name: 'Ada Lovelace', address_line1: '12 St James Sq', address_city: 'Portland',
  address_state: 'ME', address_zip: '04101', address_country: 'US',
};

function addressRows() {
  return page.locator('table[data-register="state_address"] tbody tr.record');
}

async function waitForRows(n) {
  await page.waitForFunction(
    (want) => document.querySelectorAll('table[data-register="state_address"] tbody tr.record').length === want,
    n, { timeout: 5000 });
}

before(async () => {
  assert.ok(TWIN, 'VEK_TWIN_BIN names the twin to test');
  const started = await startTwin(TWIN);
  twin = started.child;
  addr = started.addr;
  base = 'http://' + addr;
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  watchProblems(page, problems);
});

after(async () => {
  if (browser) await browser.close();
  if (twin) twin.kill('SIGTERM');
});

test('the view loads from the twin alone, with no console error', async () => {
  const outside = [];
  page.on('request', (r) => { if (!r.url().startsWith(base)) outside.push(r.url()); });
  const res = await page.goto(base + '/_tamsel/ui');
  assert.equal(res.status(), 200);
  assert.equal(res.headers()['content-security-policy'], "frame-ancestors 'none'");
  await page.waitForFunction(() => document.getElementById('stream').textContent === 'live');
  await page.waitForFunction(() => document.getElementById('product').textContent === 'vek-twin');
  await waitForRows(6);
  assert.equal(await page.textContent('#world'), 'vek_mailroom');
  assert.match(await page.textContent('#clock'), /^\d{4}-\d\d-\d\dT/);
  assert.ok(await page.isVisible('li[data-scenario="vek_mailroom"].active'));
  assert.deepEqual(outside, []);
  assert.deepEqual(problems, []);
});

test('a request made elsewhere appears in the activity stream within a second', async () => {
  const created = await api('POST', '/addresses', ADDRESS);
  assert.equal(created.status, 200);
  const row = page.locator('#activity tbody tr.c-writes').filter({ hasText: '/addresses' }).first();
  await row.waitFor({ state: 'attached', timeout: 1000 });
  assert.equal(await row.locator('td').nth(4).textContent(), '200');
  assert.equal(await row.locator('td').nth(4).getAttribute('class'), 's2');
  await waitForRows(7);
});

test('the class filter hides reads; pause holds new rows until resumed', async () => {
  await api('GET', '/addresses/adr_nope');
  const read = page.locator('#activity tbody tr.c-reads').filter({ hasText: '/addresses/adr_nope' }).first();
  await read.waitFor({ state: 'visible', timeout: 5000 });
  assert.equal(await read.locator('td').nth(4).getAttribute('class'), 's4');
  await page.uncheck('input[data-class="reads"]');
  assert.equal(await read.isVisible(), false);
  await page.check('input[data-class="reads"]');

  await page.click('#pause');
  await api('GET', '/letters');
  await page.waitForFunction(() => document.getElementById('held').textContent === '1 new held');
  assert.equal(await page.locator('#activity tbody tr').filter({ hasText: '/letters' }).count(), 0);
  await page.click('#pause');
  assert.equal(await page.locator('#activity tbody tr').filter({ hasText: '/letters' }).count(), 1);
});

test('"Reset world" brings the address table back to six rows', async () => {
  await waitForRows(7);
  await page.click('#reset');
  await waitForRows(6);
  assert.equal(await page.textContent('#scenario-result'), 'world reset');
  const ctl = page.locator('#activity tbody tr.c-control').filter({ hasText: 'reset' }).first();
  await ctl.waitFor({ state: 'attached', timeout: 5000 });
});

test('a profile installed through the view shows its digest; errors come from the twin', async () => {
  await page.fill('#profile-input', '{"id": "ui-test", "default": {"in": {"base_ms": 1}}}');
  await page.click('#install');
  await page.waitForFunction(() => document.getElementById('digest').textContent.startsWith('sha256:'));
  const net = await api('GET', '/_tamsel/network');
  assert.equal(net.body.enabled, true);
  assert.equal(await page.textContent('#digest'), net.body.profile_digest);
  assert.equal(await page.textContent('#shaping'), 'on');
  assert.match(await page.textContent('#profile'), /"ui-test"/);

  await page.fill('#profile-input', '{"id": ');
  await page.click('#install');
  await page.waitForFunction(() => document.getElementById('network-result').classList.contains('bad'));
  assert.match(await page.textContent('#network-result'), /^4\d\d: body must be \{enabled\?: bool, profile\?: \{\.\.\.\}\}/);
  // The browser reports the refused call itself; nothing else may be there.
  assert.deepEqual(problems.splice(0), ['console: Failed to load resource: the server responded with a status of 422 (Unprocessable Entity)']);
  assert.equal(await page.textContent('#digest'), net.body.profile_digest);

  await page.uncheck('#shaping-switch');
  await page.waitForFunction(() => document.getElementById('shaping').textContent === 'off');
  assert.equal((await api('GET', '/_tamsel/network')).body.enabled, false);
});

test('record contents holding markup are shown as text', async () => {
  const seeded = await api('POST', '/_tamsel/seed', {
    state_address: { adr_00000000000000aa: { id: 'adr_00000000000000aa', object: 'address', name: MARKUP } },
  });
  assert.equal(seeded.status, 200);
  assert.equal((await api('POST', '/addresses', { ...ADDRESS, name: MARKUP })).status, 200);
  const exact = /^<img src=x onerror=alert\(1\)>$/;
  const cell = page.locator('table[data-register="state_address"] td').filter({ hasText: exact });
  await cell.first().waitFor({ state: 'attached', timeout: 5000 });
  assert.equal(await cell.first().textContent(), MARKUP);
  // Expanded, the record's JSON is text as well.
  const record = page.locator('table[data-register="state_address"] tr.record')
    .filter({ has: page.locator('td', { hasText: exact }) });
  const json = page.locator('tr.detail pre').filter({ hasText: /"name": "<img src=x onerror=alert\(1\)>"/ });
  await record.click();
  await json.waitFor({ state: 'visible', timeout: 5000 });
  // The keyboard folds it again.
  await record.press('Enter');
  await json.waitFor({ state: 'hidden', timeout: 5000 });
  // The create's upper-cased name is text too.
  await page.locator('table[data-register="state_address"] td').filter({ hasText: /^<IMG SRC=X ONERROR=ALERT\(1\)>$/ })
    .first().waitFor({ state: 'attached', timeout: 5000 });
  assert.equal(await page.locator('main img').count(), 0);
  assert.deepEqual(problems, []);
});

test('a screenshot of the view with a few requests in it', async () => {
  // Some latency, so that the plot has something to show.
  await page.fill('#profile-input', '{"id": "demo", "default": {"in": {"quantiles_ms": {"p50": 8, "p90": 25, "p99": 60}}}}');
  await page.click('#install');
  await page.waitForFunction(() => document.getElementById('shaping').textContent === 'on');
  const paths = ['/addresses', '/postcards', '/addresses/adr_0000000000001001', '/postcards/psc_0000000000002001'];
  for (let i = 0; i < 24; i++) await api('GET', paths[i % paths.length]);
  await api('POST', '/addresses', { ...ADDRESS, name: 'Grace Hopper' });
  await api('GET', '/nowhere');
  await page.locator('#activity tbody tr').filter({ hasText: '/nowhere' }).first().waitFor({ timeout: 5000 });
  await page.waitForTimeout(1200);  // the world's next refresh
  if (ARTEFACTS) {
    mkdirSync(ARTEFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTEFACTS, 'view.png'), fullPage: true });
  }
  await page.uncheck('#shaping-switch');
  await page.waitForFunction(() => document.getElementById('shaping').textContent === 'off');
  assert.deepEqual(problems, []);
});

test('a twin restarted on the same address: the view reconnects and starts over from its log', async () => {
  await page.waitForFunction(() => document.querySelectorAll('#activity tbody tr').length > 10);
  const stopped = new Promise((resolve) => twin.once('exit', resolve));
  twin.kill('SIGTERM');
  await stopped;
  await page.waitForFunction(() => document.getElementById('stream').textContent === 'reconnecting…');
  twin = (await startTwin(TWIN, addr)).child;
  await page.waitForFunction(() => document.getElementById('stream').textContent === 'live', null, { timeout: 10000 });
  await api('GET', '/addresses/adr_0000000000001001');
  // The new twin's boot (reset, scenario) and the one request.
  await page.waitForFunction(() => document.querySelectorAll('#activity tbody tr').length === 3);
  await waitForRows(6);
  assert.equal(await page.locator('#world-result').textContent(), '');
  assert.deepEqual(problems.filter((p) => !p.includes('net::ERR_CONNECTION_REFUSED')), []);
});
