// Voice messages with several clients listed: to all of them when nobody is
// chosen, only to the chosen one otherwise, also after it has left the list.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, startGroup } from './group.mjs';
import { launchBrowser, waitFor } from './helpers.mjs';
import { chooseClient, chooseNobody, hold, watchVoiceCards, wavFiles } from './walkie_page.mjs';

let group, a, b, c, browser, pageA, pageB, pageC;

before(async () => {
  group = await startGroup(['Anna', 'Bea', 'Cem'], { group: 'Funk' });
  [a, b, c] = group.programs;
  browser = await launchBrowser({ extraArgs: ['--autoplay-policy=no-user-gesture-required'] });
  [pageA, pageB, pageC] = await Promise.all([a, b, c].map((p) => openPage(browser, p)));
  await pageA.locator('.client-card', { hasText: 'Cem' }).waitFor();
  await pageA.click('#tab-walkie-mode');
  await watchVoiceCards(pageB);
  await watchVoiceCards(pageC);
});

after(async () => {
  await browser?.close();
  await group?.stop();
});

test('with nobody chosen, one recording reaches every listed client', async () => {
  await chooseNobody(pageA);
  assert.equal(await pageA.textContent('#ptt-instruction'), 'Klicken (oder gedrückt halten), um an alle zu senden');
  const counts = await Promise.all([pageB, pageC].map((p) => p.evaluate(() => window.voiceCards.length)));
  await hold(pageA, 1500);
  await pageA.locator('.toast-success', { hasText: 'Sprachnachricht an 2 Empfänger gesendet!' }).waitFor();
  await pageA.locator('.console-line.success', { hasText: 'Walkie-Talkie Sprachnachricht an alle gesendet (2 Empfänger)' }).waitFor();
  await pageB.waitForFunction((n) => window.voiceCards.length > n, counts[0]);
  await pageC.waitForFunction((n) => window.voiceCards.length > n, counts[1]);
  await pageC.locator('.console-line', { hasText: "Walkie-Talkie Sprachnachricht von 'Anna Gateway' empfangen!" }).waitFor();
  assert.ok(await waitFor(() => wavFiles(b).length === 0 && wavFiles(c).length === 0, 15000));
});

test('a chosen client that has left the list still gets the message alone', async () => {
  await chooseClient(pageA, 'Cem');
  // Cem moves to another group; A's next discovery poll drops him from its list.
  await c.join('Anderswo');
  await a.join();
  await pageA.waitForFunction(() => ![...document.querySelectorAll('.client-card')].some((el) => el.textContent.includes('Cem')));
  assert.equal(await pageA.inputValue('#target-select'), '');
  assert.equal(await pageA.textContent('#walkie-target-peer'), 'Cem');
  const counts = await Promise.all([pageB, pageC].map((p) => p.evaluate(() => window.voiceCards.length)));
  await hold(pageA, 1500);
  await pageA.locator('.toast-success', { hasText: 'Sprachnachricht gesendet!' }).last().waitFor();
  await pageC.waitForFunction((n) => window.voiceCards.length > n, counts[1]);
  await pageA.waitForTimeout(1000);
  assert.equal(await pageB.evaluate(() => window.voiceCards.length), counts[0], 'Bea was not chosen');
  await c.join();
});
