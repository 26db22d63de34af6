// The history list: card by card updates and previews, with two programs and
// the discovery server on loopback.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, startGroup } from './group.mjs';
import { launchBrowser, peerPort, sendPacket, toneWav, waitFor } from './helpers.mjs';

let group, a, b, browser, pageB;

before(async () => {
  group = await startGroup(['Anna', 'Bea']);
  [a, b] = group.programs;
  browser = await launchBrowser();
  pageB = await openPage(browser, b, { viewport: { width: 1440, height: 1000 } });
});

after(async () => {
  await browser?.close();
  await group?.stop();
});

// A quiet low tone (about 160 Hz) for a voice message.
const quietTone = { rate: 8000, hz: 8000 / (16 * Math.PI), amplitude: 3000 };

// A voice message from A to B through A's send API, as the walkie-talkie sends it.
async function sendVoice(from, to, toName, wav) {
  const form = new FormData();
  form.append('endpoint', `127.0.0.1:${await peerPort(to)}`);
  form.append('targetName', toName);
  form.append('type', 'walkieTalkie');
  form.append('file', new Blob([wav], { type: 'audio/wav' }), `WalkieTalkie_${Date.now()}.wav`);
  return fetch(`http://127.0.0.1:${from.port}/api/send`, { method: 'POST', body: form });
}

async function acceptedPacket(program, packet) {
  const sent = sendPacket(await peerPort(program), { deviceName: 'Tom Gateway', status: 'pending', ...packet });
  await waitFor(async () => (await program.api('/api/accept', { requestID: packet.requestID })).status === 200);
  await sent;
}

test('an image whose name holds quotes shows its preview', async () => {
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  const name = `Bild "Ost" 'West').png`;
  await acceptedPacket(b, { type: 'image', textContent: name, fileData: png, requestID: 'img-1' });
  const card = pageB.locator('.clip-card', { hasText: 'Ost' });
  await card.waitFor();
  const shown = await card.locator('.card-image').evaluate(async (el) => {
    const value = getComputedStyle(el).backgroundImage;
    const url = value.match(/^url\("(.*)"\)$/)?.[1];
    if (!url) return { value };
    const img = new Image();
    img.src = url;
    await img.decode().catch(() => {});
    return { value, name: new URL(url).searchParams.get('name'), width: img.naturalWidth };
  });
  assert.equal(shown.name, name, shown.value);
  assert.equal(shown.width, 1);
});

test('a history refresh leaves a playing voice message playing', async () => {
  assert.equal((await sendVoice(a, b, 'Bea', toneWav(8, quietTone))).status, 200);
  const voice = pageB.locator('.clip-card', { has: pageB.locator('audio') }).first();
  await voice.waitFor();
  await voice.locator('audio').evaluate(async (audio) => {
    audio.muted = true;  // muted playback needs no user gesture
    await audio.play();
    window.playingAudio = audio;
  });
  await pageB.waitForFunction(() => window.playingAudio.currentTime > 0.3);
  // A new entry arrives (live refresh), then the timers' refresh runs twice.
  await acceptedPacket(b, { type: 'text', textContent: 'Neuer Eintrag während der Wiedergabe', requestID: 'during-play' });
  await pageB.locator('.clip-card', { hasText: 'Neuer Eintrag während der Wiedergabe' }).waitFor();
  const before = await pageB.evaluate(() => window.playingAudio.currentTime);
  await pageB.evaluate(async () => {
    const { fetchDownloads } = await import('/js/history.js');
    await fetchDownloads();
    await fetchDownloads();
  });
  await pageB.waitForFunction((t) => window.playingAudio.currentTime > t + 0.3, before);
  const state = await pageB.evaluate(() => ({
    connected: window.playingAudio.isConnected,
    paused: window.playingAudio.paused,
    newestFirst: document.querySelector('#downloads-list .clip-card').textContent.includes('Neuer Eintrag'),
  }));
  assert.deepEqual(state, { connected: true, paused: false, newestFirst: true });
  await pageB.evaluate(() => window.playingAudio.pause());
});

test('the partial files of interrupted transfers are shown and removed from the page', async () => {
  const { writeFileSync, readdirSync } = await import('node:fs');
  const { join } = await import('node:path');
  writeFileSync(join(b.folder, '.quorva-partial-aaaa'), Buffer.alloc(1_500_000));
  writeFileSync(join(b.folder, '.quorva-partial-bbbb'), Buffer.alloc(500_000));
  await pageB.evaluate(async () => (await import('/js/partial_files.js')).fetchPartialFiles());
  const line = pageB.locator('#partial-files');
  await line.waitFor();
  assert.match(await line.textContent(), /Teildateien unterbrochener Übertragungen: 2 \(/);
  // The approval dialog of a request accepted through the API above may
  // still cover the page.
  await pageB.locator('#btn-remove-partial-files').evaluate((button) => button.click());
  await pageB.locator('.toast', { hasText: '2 Teildateien entfernt' }).waitFor();
  await line.waitFor({ state: 'hidden' });
  assert.deepEqual(readdirSync(b.folder).filter((n) => n.startsWith('.quorva-partial-')), []);
});
