// The "Geräte" panel and the marks of the approval dialog between two real
// programs: a first send over TLS, the same comparison code on both pages,
// verifying, accepting automatically (only then offered), switching it off
// again and forgetting the device.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startProgram } from './helpers.mjs';

let a, b, browser, pageA, pageB;

before(async () => {
  a = await startProgram(8080);
  b = await startProgram(8081);
  for (const [program, PeerName, Port] of [[a, 'Anna', 12345], [b, 'Bea', 12346]]) {
    const res = await program.api('/api/settings', { PeerName, GroupID: 'Team', Port, DiscoveryURL: 'http://localhost:8700' });
    assert.equal(res.status, 200);
  }
  browser = await launchBrowser({ fakeMedia: false });
  [pageA, pageB] = await Promise.all([a, b].map(async (program) => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    await page.goto(program.url + '/');
    await page.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
    return page;
  }));
});

after(async () => {
  await browser?.close();
  await a?.stop();
  await b?.stop();
});

// A sends a small file to B; resolves with A's answer.
function sendToB(name) {
  const form = new FormData();
  form.append('endpoint', '127.0.0.1:12346');
  form.append('targetName', 'Bea');
  form.append('file', new Blob([`Inhalt von ${name}`]), name);
  return fetch('http://127.0.0.1:8080/api/send', { method: 'POST', body: form });
}

const dialog = () => pageB.locator('#confirm-modal:not(.hidden)');

async function acceptWithMark(name, mark) {
  const sent = sendToB(name);
  await dialog().waitFor();
  assert.equal(await pageB.textContent('#modal-security'), mark);
  await pageB.click('#btn-accept-transfer');
  assert.equal((await sent).status, 200);
}

test('a first send is encrypted and both pages show the same comparison code', async () => {
  await acceptWithMark('eins.txt', 'Verschlüsselt · Gerät: neu');
  const codes = [];
  for (const page of [pageA, pageB]) {
    await page.reload();
    const row = page.locator('.device-row');
    await row.locator('.device-state', { hasText: 'neu' }).waitFor();
    codes.push((await row.locator('.device-code strong').textContent()).trim());
    assert.match(await row.locator('.device-fingerprint').textContent(), /^[0-9A-F]{4}( [0-9A-F]{4}){15}$/);
  }
  assert.match(codes[0], /^\d{3} \d{3}$/);
  assert.equal(codes[0], codes[1]);
});

test('only a verified device can be accepted automatically, and it can be switched off again', async () => {
  const row = pageB.locator('.device-row');
  const auto = row.locator('input[data-action="auto-accept"]');
  assert.equal(await auto.isDisabled(), true);
  await row.getByRole('button', { name: 'Code stimmt – verifizieren' }).click();
  await row.locator('.device-state', { hasText: 'verifiziert' }).waitFor();
  assert.equal(await auto.isDisabled(), false);
  await auto.check();
  await row.locator('input[data-action="auto-accept"]:checked').waitFor();

  const sent = sendToB('zwei.txt');
  await pageB.locator('.toast', { hasText: "'zwei.txt' von Anna" }).waitFor();
  assert.match(await pageB.locator('.toast', { hasText: "'zwei.txt'" }).textContent(), /automatisch angenommen/);
  assert.equal((await sent).status, 200);
  assert.equal(await dialog().count(), 0);

  await row.locator('input[data-action="auto-accept"]').uncheck();
  await row.locator('input[data-action="auto-accept"]:not(:checked)').waitFor();
  await acceptWithMark('drei.txt', 'Verschlüsselt · Gerät: verifiziert');
});

test('"Gerät vergessen" removes the device', async () => {
  await pageB.locator('.device-row').getByRole('button', { name: 'Gerät vergessen' }).click();
  await pageB.locator('#devices-list .device-row').waitFor({ state: 'detached' });
  await pageB.locator('#devices-list', { hasText: 'Noch keine Geräte bekannt.' }).waitFor();
});
