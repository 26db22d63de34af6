// Walkie-talkie voice messages between real programs: Chromium's fake
// microphone records, the receiving page plays the message and deletes it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openPage, startGroup } from './group.mjs';
import { launchBrowser, waitFor } from './helpers.mjs';
import { chooseClient, hold, shortGesture, watchVoiceCards, wavFiles, wavIn } from './walkie_page.mjs';

let group, a, b, browser, pageA, pageB;

before(async () => {
  group = await startGroup(['Anna', 'Bea'], { group: 'Funk' });
  [a, b] = group.programs;
  // The receiving page may play without a click, as after the user has used it.
  browser = await launchBrowser({ extraArgs: ['--autoplay-policy=no-user-gesture-required'] });
  [pageA, pageB] = await Promise.all([a, b].map((p) => openPage(browser, p)));
  await pageA.locator('.client-card', { hasText: 'Bea' }).waitFor();
  await pageA.click('#tab-walkie-mode');
});

after(async () => {
  await browser?.close();
  await group?.stop();
});

test('encodeWAV writes the mono 16-bit layout with clamped samples', async () => {
  const got = await pageA.evaluate(async () => {
    const { encodeWAV } = await import('/js/walkie_talkie.js');
    const samples = new Float32Array(96000);
    samples.set([1.5, -1.5, 1, -1, 0.5, -0.5, 0, 0.99999, -0.00001, NaN]);
    const view = encodeWAV(samples, 48000);
    const text = (o) => String.fromCharCode(...new Uint8Array(view.buffer, o, 4));
    return {
      size: view.byteLength, riff: text(0), riffSize: view.getUint32(4, true), wave: text(8), fmt: text(12),
      fmtSize: view.getUint32(16, true), format: view.getUint16(20, true), channels: view.getUint16(22, true),
      rate: view.getUint32(24, true), byteRate: view.getUint32(28, true), align: view.getUint16(32, true),
      bits: view.getUint16(34, true), data: text(36), dataSize: view.getUint32(40, true),
      first: Array.from({ length: 11 }, (_, i) => view.getInt16(44 + 2 * i, true)),
      last: view.getInt16(44 + 2 * 95999, true),
    };
  });
  assert.deepEqual(got, {
    size: 192044, riff: 'RIFF', riffSize: 192036, wave: 'WAVE', fmt: 'fmt ', fmtSize: 16, format: 1, channels: 1,
    rate: 48000, byteRate: 96000, align: 2, bits: 16, data: 'data', dataSize: 192000,
    first: [32767, -32768, 32767, -32768, 16383, -16384, 0, 32766, 0, 0, 0], last: 0,
  });
});

test('a held recording reaches the chosen client, plays there and is deleted after playing', async () => {
  await chooseClient(pageA, 'Bea');
  await pageA.locator('#walkie-target-peer', { hasText: 'Bea' }).waitFor();
  assert.equal(await pageA.textContent('#ptt-instruction'), 'Klicken (oder gedrückt halten), um zu sprechen');
  await watchVoiceCards(pageB);
  await pageA.evaluate(() => window.addEventListener('mouseup', () => { window.releasedAt = Date.now(); }));
  let stored;

  const delays = [];
  for (let round = 0; round < 5; round++) {
    const before = await pageB.evaluate(() => window.voiceCards.length);
    await hold(pageA, 1500);
    await pageA.locator('.toast-success', { hasText: 'Sprachnachricht gesendet!' }).last().waitFor();
    await pageB.waitForFunction((n) => window.voiceCards.length > n, before);
    const [releasedAt, card] = [await pageA.evaluate(() => window.releasedAt), await pageB.evaluate(() => window.voiceCards.at(-1))];
    delays.push(card.at - releasedAt);
    if (round > 0) continue;

    await pageA.locator('.console-line.success', { hasText: 'Walkie-Talkie Sprachnachricht an Bea erfolgreich gesendet' }).waitFor();
    await pageB.locator('.console-line.success', { hasText: "[Live] Walkie-Talkie Sprachnachricht von 'Anna Gateway' empfangen! Abspielen..." }).first().waitFor();
    const voice = pageB.locator(`.clip-card[data-file="${card.file}"]`);
    assert.deepEqual(wavFiles(b), [card.file]);
    stored = wavIn(readFileSync(join(b.folder, card.file)));
    await pageB.waitForFunction(() => window.voiceCards[0].ended, null, { timeout: 20000 });
    assert.equal(await pageB.evaluate(() => window.voiceCards[0].marked), true, 'card and wave strip marked playing');
    await voice.waitFor({ state: 'detached', timeout: 20000 });
    await pageB.locator('.toast', { hasText: 'Sprachnachricht nach Abspielen gelöscht' }).first().waitFor();
    assert.deepEqual(wavFiles(b), []);
  }
  assert.ok(await waitFor(() => wavFiles(b).length === 0, 15000), 'every played message is deleted');

  const wav = stored;
  assert.ok(wav.bytes > 44 + 2 * 1.4 * wav.rate && wav.bytes < 44 + 2 * 3 * wav.rate, `${wav.bytes} bytes at ${wav.rate} Hz`);
  assert.equal(wav.riff, wav.bytes - 8);
  assert.equal(wav.data, wav.bytes - 44);
  delays.sort((x, y) => x - y);
  console.log(`# walkie-talkie: release to voice card on the other page: median ${delays[2]} ms (${delays.join(', ')})`);
  console.log(`# walkie-talkie: a 1.5 s message is ${wav.bytes} bytes (${wav.rate} Hz, 16-bit mono)`);
  assert.ok(delays[2] < 3000);
});

test('a recording shorter than one second is discarded', async () => {
  await chooseClient(pageA, 'Bea');
  const sends = [];
  const listener = (r) => { if (r.url().endsWith('/api/send')) sends.push(r); };
  pageA.on('request', listener);
  await pageA.evaluate(() => {
    window.discarded = 0;
    new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => {
      if (n.textContent.includes('Aufnahme verworfen (zu kurz)')) window.discarded++;
    }))).observe(document.getElementById('toast-container'), { childList: true });
  });
  // Held past 300 ms, released 0.8 s into the recording.
  await shortGesture(pageA, 'hold', 800);
  await pageA.waitForFunction(() => window.discarded === 1);
  // A click shorter than the hold time records on after the release; the next press sends, too short again.
  await shortGesture(pageA, 'click', 400);
  await pageA.waitForFunction(() => window.discarded === 2);
  assert.equal(await pageA.locator('.ptt-btn-wrapper.recording').count(), 0);
  assert.equal(await pageA.isHidden('#ptt-status'), true);
  pageA.off('request', listener);
  assert.equal(sends.length, 0);
});

test('a release while the microphone is still opening ends the recording', async () => {
  await chooseClient(pageA, 'Bea');
  // Touch start begins recording at once; the touch ends before the microphone is open.
  await pageA.evaluate(() => {
    const button = document.getElementById('btn-ptt');
    const touch = (type) => button.dispatchEvent(new TouchEvent(type, { bubbles: true, cancelable: true }));
    touch('touchstart');
    touch('touchend');
  });
  await pageA.locator('.toast', { hasText: 'Aufnahme verworfen (zu kurz)' }).last().waitFor();
  await pageA.waitForTimeout(1500);
  assert.equal(await pageA.locator('.ptt-btn-wrapper.recording').count(), 0);
  assert.equal(await pageA.isHidden('#ptt-status'), true);
  assert.equal(await pageA.textContent('#ptt-instruction'), 'Klicken (oder gedrückt halten), um zu sprechen');
});
