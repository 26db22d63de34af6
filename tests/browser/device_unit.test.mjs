// A send reaches the device the user chose: the page names the device of the
// chosen card, and a device that comes back under its UUID with a second key
// before the first was confirmed is a conflict the user decides. Until then
// nothing goes to it and the page says why; keeping the new key lets the next
// send through. Two programs, the discovery server and a page each.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { peerPort } from './helpers.mjs';
import { openPage, startGroup } from './send_page.mjs';
import { chooseClient } from './walkie_page.mjs';

let group, a, b, pageA, pageB;

before(async () => {
  group = await startGroup(['Anna', 'Bea']);
  [a, b] = group.programs;
  [pageA, pageB] = group.pages;
  // The browser does not hand a form with a file part to the test, so the
  // page's own upload notes the text fields it puts on the wire.
  await pageA.evaluate(() => {
    window.sentForms = [];
    const send = XMLHttpRequest.prototype.send;
    XMLHttpRequest.prototype.send = function (body) {
      if (body instanceof FormData) window.sentForms.push(Object.fromEntries([...body].filter(([, v]) => typeof v === 'string')));
      return send.call(this, body);
    };
  });
});

after(() => group?.stop());

const uuidOf = (program) => readFileSync(join(program.folder, '.device_uuid'), 'utf8').trim();
const fingerprintOf = async (program) => (await (await program.api('/api/status')).json()).Fingerprint;

// A text typed into A's text box and sent to Bea's card; resolves with what
// the page asked of its program and what the program answered.
async function textFromPageA(text) {
  await chooseClient(pageA, 'Bea');
  const response = pageA.waitForResponse((r) => r.url().endsWith('/api/send'));
  await pageA.fill('#snippet-text', text);
  await pageA.click('#btn-send-snippet');
  return { fields: await pageA.evaluate(() => window.sentForms.at(-1)), response: await response };
}

// B sends A a text through its own send API, as B's page would.
async function textFromB(text) {
  const form = new FormData();
  form.append('endpoint', `127.0.0.1:${await peerPort(a)}`);
  form.append('targetName', 'Anna');
  form.append('deviceId', uuidOf(a));
  form.append('type', 'text');
  form.append('file', new Blob([text], { type: 'text/plain' }), 'snippet.txt');
  return fetch(`http://127.0.0.1:${b.port}/api/send`, { method: 'POST', body: form });
}

// Takes the request showing on a page: accepted, or declined.
async function settle(page, accept) {
  await page.locator('#confirm-modal:not(.hidden)').waitFor();
  await page.click(accept ? '#btn-accept-transfer' : '#btn-decline-transfer');
}

const historyOf = async (program) => JSON.stringify(await (await program.api('/api/history')).json());

// What the Geräte panel shows, as it reloads the list itself.
const reloadDevices = (page) => page.evaluate(async () => (await import('/js/devices.js')).fetchDevices());
const deviceRow = (page, name) => page.locator('#devices-list .device-row', { hasText: name });

test('a text from the page names the device of the chosen card', async () => {
  const uuid = uuidOf(b);
  assert.equal(await pageA.locator('.client-card', { hasText: 'Bea' }).getAttribute('data-device-id'), uuid);
  const sent = textFromPageA('Hallo Bea');
  await settle(pageB, true);
  const { fields, response } = await sent;
  assert.equal(response.status(), 200);
  assert.deepEqual([fields.targetName, fields.deviceId], ['Bea', uuid]);
  await pageA.locator('.toast', { hasText: 'Text erfolgreich gesendet!' }).waitFor();
});

test('a second key for an unconfirmed device is the user\'s choice; until then nothing is sent to it', async () => {
  // A takes a text from B: B is a new device on A.
  const first = textFromB('Erster Gruß von Bea');
  await settle(pageA, true);
  assert.equal((await first).status, 200);
  const oldKey = await fingerprintOf(b);
  await reloadDevices(pageA);
  await deviceRow(pageA, 'Bea').locator('.device-state', { hasText: 'neu' }).waitFor();

  // B comes back on its home with a new key under the same UUID.
  await pageB.close();
  await b.stop();
  const keyFiles = readdirSync(b.folder).filter((f) => /^\.device_(key|cert)/.test(f));
  assert.equal(keyFiles.length, 2, keyFiles.join(', '));
  for (const f of keyFiles) rmSync(join(b.folder, f));
  b = await group.restart(1);
  pageB = await openPage(group.browser, b);
  const newKey = await fingerprintOf(b);
  assert.notEqual(newKey, oldKey);

  // B writes to A again. Whether A still asks its user is A's decision; a
  // request that shows is declined.
  const second = textFromB('Wieder Bea, neuer Schlüssel');
  const asked = pageA.locator('#confirm-modal:not(.hidden)').waitFor().then(() => true, () => false);
  if (await Promise.race([second.then(() => false), asked])) await pageA.click('#btn-decline-transfer');
  await second;

  // A's Geräte view: disputed, the question, the first key as the unconfirmed one.
  await reloadDevices(pageA);
  const row = deviceRow(pageA, 'Bea');
  await row.locator('.device-state', { hasText: 'umstritten' }).waitFor();
  await row.locator('.device-question', { hasText: 'Welchen Schlüssel behalten?' }).waitFor();
  const options = await row.locator('.device-key-option').evaluateAll((els) => els.map((el) =>
    [el.querySelector('.device-key-label').textContent, el.querySelector('.device-key-fingerprint').textContent]));
  assert.equal(options.length, 2);
  assert.match(options[0][0], /unbestätigt/);
  assert.deepEqual(options.map(([, key]) => key), [oldKey, newKey]);

  // A send from A's page fails and says why: the answer's text as the
  // send's failure, a warning that stays, a log line. B gets nothing.
  for (const close of await pageA.locator('.toast-persist .toast-close').all()) await close.click();
  const refused = await textFromPageA('Nur für die echte Bea');
  assert.equal(refused.response.status(), 409);
  const body = await refused.response.json();
  assert.ok(['key_mismatch', 'other_device', 'key_conflict', 'disputed'].includes(body.reason), body.reason);
  assert.ok(body.error);
  const chip = pageA.locator('.queue-line', { hasText: 'Nur für die echte Bea' }).locator('.recipient-chip');
  await chip.filter({ hasText: 'Bea: Fehler' }).waitFor();
  assert.equal(await chip.getAttribute('title'), body.error);
  await pageA.locator('.console-line.error', { hasText: body.error }).first().waitFor();
  const warning = pageA.locator('.toast-warning.toast-persist', { hasText: 'Bea' });
  await warning.waitFor();
  const message = (await warning.locator('.toast-message').textContent()).trim();
  await pageA.locator('.console-line.error', { hasText: message }).first().waitFor();
  assert.ok(!(await historyOf(b)).includes('Nur für die echte Bea'));

  // The user keeps B's new key; the next send goes through, and the warning
  // stays until it is closed.
  await row.locator('.device-key-option', { hasText: newKey }).getByRole('button', { name: 'Diesen Schlüssel behalten' }).click();
  await row.locator('.device-dispute').waitFor({ state: 'detached' });
  const sent = textFromPageA('Jetzt für Bea');
  await settle(pageB, true);
  assert.equal((await sent).response.status(), 200);
  assert.ok((await historyOf(b)).includes('Jetzt für Bea'));
  assert.equal(await warning.isVisible(), true);
  await warning.locator('.toast-close').click();
  await warning.waitFor({ state: 'detached' });
});
