// node --test examples/node-test.mjs
// The runner gives each test file its own process, so each file gets its
// own twin on its own port; useTwin starts it before the file's tests,
// resets it to its boot state before each one and stops it after them. A
// failing test's error ends with the twin's console lines from that test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useTwin } from 'vek-twin';

const twin = useTwin();

const ada = { state_address: { adr_00000000000000aa: { name: 'ADA' } } };
const findAda = () => twin.control.inspect({ register: 'state_address', key: 'adr_00000000000000aa' });

test('a seeded address is there', async () => {
  await twin.control.seed(ada);
  const found = await findAda();
  assert.equal(found.registers.state_address.adr_00000000000000aa.name, 'ADA');
});

test('the next test starts from the boot world', async () => {
  await assert.rejects(findAda(), { status: 404 });
});
