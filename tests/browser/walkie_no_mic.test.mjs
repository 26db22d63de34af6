// A browser without any microphone: the walkie-talkie says so and the page
// stays usable.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startGroup } from './group.mjs';
import { launchBrowser } from './helpers.mjs';

let group, a, browser;
before(async () => {
  group = await startGroup(['Anna', 'Bea'], { group: 'Funk' });
  [a] = group.programs;
  browser = await launchBrowser({ fakeMedia: false });
});
after(async () => {
  await browser?.close();
  await group?.stop();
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
