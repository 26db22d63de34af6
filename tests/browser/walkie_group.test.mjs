// Voice messages with several clients listed: to all of them when nobody is
// chosen, only to the chosen one otherwise, also after it has left the list.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startDiscovery, startProgram, waitFor } from './helpers.mjs';
import { chooseClient, chooseNobody, hold, watchVoiceCards, wavFiles } from './walkie_page.mjs';

let discovery, a, b, c, browser, pageA, pageB, pageC;
const peerPorts = new Map();

async function settings(program, name, group = 'Funk') {
  const res = await program.api('/api/settings', { PeerName: name, GroupID: group, Port: peerPorts.get(program), DiscoveryURL: 'http://localhost:8700' });
  assert.equal(res.status, 200);
}

const listed = async (program, ...names) => {
  const text = JSON.stringify(await (await program.api('/api/peers')).json());
  return names.every((n) => text.includes(n));
};

before(async () => {
  discovery = await startDiscovery();
  a = await startProgram(8080);
  b = await startProgram(8081);
  c = await startProgram(8082);
  [[a, 12345], [b, 12346], [c, 12347]].forEach(([p, port]) => peerPorts.set(p, port));
  await settings(b, 'Bea');
  await settings(c, 'Cem');
  await settings(a, 'Anna');
  await settings(b, 'Bea');
  await settings(c, 'Cem');
  assert.ok(await waitFor(async () => (await listed(a, 'Bea', 'Cem')) && (await listed(b, 'Anna')) && (await listed(c, 'Anna'))));
  browser = await launchBrowser({ extraArgs: ['--autoplay-policy=no-user-gesture-required'] });
  [pageA, pageB, pageC] = await Promise.all([a, b, c].map(async (p) => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    await page.goto(p.url + '/');
    await page.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
    return page;
  }));
  await pageA.locator('.client-card', { hasText: 'Cem' }).waitFor();
  await pageA.click('#tab-walkie-mode');
  await watchVoiceCards(pageB);
  await watchVoiceCards(pageC);
});

after(async () => {
  await browser?.close();
  for (const p of [a, b, c]) await p?.stop();
  discovery?.stop();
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
  await settings(c, 'Cem', 'Anderswo');
  await settings(a, 'Anna');
  await pageA.waitForFunction(() => ![...document.querySelectorAll('.client-card')].some((el) => el.textContent.includes('Cem')));
  assert.equal(await pageA.inputValue('#target-select'), '');
  assert.equal(await pageA.textContent('#walkie-target-peer'), 'Cem');
  const counts = await Promise.all([pageB, pageC].map((p) => p.evaluate(() => window.voiceCards.length)));
  await hold(pageA, 1500);
  await pageA.locator('.toast-success', { hasText: 'Sprachnachricht gesendet!' }).last().waitFor();
  await pageC.waitForFunction((n) => window.voiceCards.length > n, counts[1]);
  await pageA.waitForTimeout(1000);
  assert.equal(await pageB.evaluate(() => window.voiceCards.length), counts[0], 'Bea was not chosen');
  await settings(c, 'Cem');
});
