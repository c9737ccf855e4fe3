// The view's WebSocket table, on the demo streaming twin: a connection the
// page opens itself is listed, and "Drop" closes it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startTwin, watchProblems } from './support.mjs';

const TWIN = process.env.VEK_WS_DEMO_BIN;

let twin;
let browser;
let page;
const problems = [];

before(async () => {
  assert.ok(TWIN, 'VEK_WS_DEMO_BIN names the demo streaming twin');
  const started = await startTwin(TWIN);
  twin = started.child;
  browser = await launchBrowser();
  page = await browser.newPage();
  watchProblems(page, problems);
  await page.goto('http://' + started.addr + '/_tamsel/ui');
});

after(async () => {
  if (browser) await browser.close();
  if (twin) twin.kill('SIGTERM');
});

test('an open connection is listed, and "Drop" closes it', async () => {
  await page.evaluate(() => new Promise((resolve, reject) => {
    const socket = new WebSocket('ws://' + location.host + '/ws');
    socket.onopen = () => {
      window.closedSocket = new Promise((done) => { socket.onclose = () => done(true); });
      resolve();
    };
    socket.onerror = () => reject(new Error('the socket did not open'));
  }));
  const row = page.locator('#ws tbody tr[data-connection]');
  await row.first().waitFor({ timeout: 10000 });
  assert.equal(await row.count(), 1);
  assert.match(await row.locator('td').nth(1).textContent(), /^127\.0\.0\.1:\d+$/);
  await row.locator('button', { hasText: 'Drop' }).click();
  assert.equal(await page.evaluate(() => window.closedSocket), true);
  await page.waitForFunction(() => document.getElementById('ws-result').textContent === 'dropped 1');
  await page.waitForFunction(() => document.querySelectorAll('#ws tbody tr[data-connection]').length === 0,
    null, { timeout: 10000 });
  assert.deepEqual(problems, []);
});
