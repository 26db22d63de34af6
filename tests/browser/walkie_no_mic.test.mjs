// A browser without any microphone: the walkie-talkie says so and the page
// stays usable.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startDiscovery, startProgram, waitFor } from './helpers.mjs';

let discovery, a, b, browser;
before(async () => {
  discovery = await startDiscovery();
  a = await startProgram(8080);
  b = await startProgram(8081);
  const join = (p, name, port) => p.api('/api/settings', { PeerName: name, GroupID: 'Funk', Port: port, DiscoveryURL: 'http://localhost:8700' });
  await join(b, 'Bea', 12346);
  await join(a, 'Anna', 12345);
  assert.ok(await waitFor(async () => JSON.stringify(await (await a.api('/api/peers')).json()).includes('Bea')));
  browser = await launchBrowser({ fakeMedia: false });
});
after(async () => {
  await browser?.close();
  await a?.stop();
  await b?.stop();
  discovery?.stop();
});

test('without a microphone the walkie-talkie reports it and the page stays usable', async () => {
  const page = await browser.newPage();
  await page.goto(a.url + '/');
  await page.click('#tab-walkie-mode');
  await page.locator('#btn-ptt:not([disabled])').waitFor();
  await page.click('#btn-ptt');
  await page.locator('.toast-error', { hasText: 'Mikrofonzugriff verweigert: ' }).waitFor();
  assert.equal(await page.locator('.ptt-btn-wrapper.recording').count(), 0);
  assert.equal(await page.isEnabled('#btn-ptt'), true);
  assert.equal(await page.textContent('#ptt-instruction'), 'Klicken (oder gedrückt halten), um an alle zu senden');
  await page.locator('.client-card', { hasText: 'Bea' }).click();
  await page.locator('#walkie-target-peer', { hasText: 'Bea' }).waitFor();
  assert.equal(await page.textContent('#ptt-instruction'), 'Klicken (oder gedrückt halten), um zu sprechen');
});
