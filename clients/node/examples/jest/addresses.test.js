const { url, control } = require('./twin');

const ada = { state_address: { adr_00000000000000aa: { name: 'ADA' } } };
const findAda = () => control.inspect({ register: 'state_address', key: 'adr_00000000000000aa' });

test('a seeded address is there', async () => {
  await control.seed(ada);
  expect((await findAda()).registers.state_address.adr_00000000000000aa.name).toBe('ADA');
});

test('the next test starts from the boot world', async () => {
  await expect(findAda()).rejects.toMatchObject({ status: 404 });
});

test('the API answers at the same url', async () => {
  const reply = await fetch(`${url}/addresses`, { headers: { Authorization: 'Basic dGVzdF9rZXk6' } });
  expect(reply.status).toBe(200);
});
