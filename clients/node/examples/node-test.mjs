// node --test examples/node-test.mjs
// The runner gives each test file its own process, so each file gets its
// own twin on its own port; every test starts from the boot world.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { startTwin } from 'vek-twin';

let twin;
before(async () => { twin = await startTwin(); });
after(() => twin.stop());
beforeEach(() => twin.control.reset());

const ada = { state_address: { adr_00000000000000aa: { name: 'ADA' } } };
const findAda = () => twin.control.inspect({ register: 'state_address', key: 'adr_00000000000000aa' });

// withConsole: a failure's message ends with the twin's console lines.
test('a seeded address is there', () => twin.withConsole(async () => {
  await twin.control.seed(ada);
  const found = await findAda();
  assert.equal(found.registers.state_address.adr_00000000000000aa.name, 'ADA');
})());

test('the next test starts from the boot world', async () => {
  await assert.rejects(findAda(), { status: 404 });
});
