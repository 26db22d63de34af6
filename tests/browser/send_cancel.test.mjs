// A streamed file on both pages as people live through it: the receiver
// cancels and the sender learns it at once, the same file chosen twice, a
// transfer that stalls, and a resumed send whose bar starts where the
// receiver stood. Two programs and the discovery server on loopback; the
// sending page's upload is slowed so that the transfer can be watched.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { answer, line, startGroup } from './send_page.mjs';
import { chooseClient } from './walkie_page.mjs';

const MiB = 1 << 20;
const FIGS = process.env.QUORVA_FIGS ?? '/work/figs/27';
let group, b, pageA, pageB, cdp;

// Too large for one packet, so it goes as a stream.
const dir = mkdtempSync(join(tmpdir(), 'quorva-send-cancel-'));
const bigFile = (name, size = 64 * MiB) => {
  const path = join(dir, name);
  writeFileSync(path, Buffer.alloc(size, 5));
  return path;
};

// The sending page's upload to its program, in bytes per second (-1: free).
const uploadSpeed = (bytesPerSecond) => cdp.send('Network.emulateNetworkConditions',
  { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });

const incoming = (name) => pageB.locator('.incoming-transfer', { hasText: name }).last();
const percentOf = async (name) => parseInt(await line(pageA, name).locator('.queue-percent').textContent(), 10);

before(async () => {
  group = await startGroup(['Anna', 'Bea']);
  [, b] = group.programs;
  [pageA, pageB] = group.pages;
  cdp = await pageA.context().newCDPSession(pageA);
  await cdp.send('Network.enable');
  await chooseClient(pageA, 'Bea');
});

after(async () => {
  await group?.stop();
});

// Sends `path` from Anna's page; Bea takes it; resolves once Bea's line
// shows bytes.
async function sendAndTake(path, name) {
  await pageA.setInputFiles('#file-input', path);
  await pageA.click('#btn-send');
  await answer(pageB, name);
  await incoming(name).locator('.incoming-transfer-bytes', { hasText: 'empfangen' }).waitFor();
}

test('the receiver cancels: the sender stops at once, says who, and offers to send again', async () => {
  const path = bigFile('abbruch.bin');
  await uploadSpeed(8 * MiB);
  await sendAndTake(path, 'abbruch.bin');
  assert.equal(await pageA.textContent('#btn-send'), 'SENDE...');
  await incoming('abbruch.bin').getByRole('button', { name: 'Abbrechen' }).click({ force: true });
  await line(pageA, 'abbruch.bin').locator('.queue-state', { hasText: 'Abgebrochen von Bea' }).waitFor({ timeout: 1000 });
  const stoppedAt = await percentOf('abbruch.bin');
  assert.ok(stoppedAt > 0 && stoppedAt < 100, `${stoppedAt}%`);
  await line(pageA, 'abbruch.bin').locator('.recipient-chip', { hasText: 'Bea: vom Empfänger abgebrochen' }).waitFor();
  await line(pageA, 'abbruch.bin').locator('.queue-retry:not(.hidden)', { hasText: 'Erneut senden' }).waitFor();
  assert.equal(await percentOf('abbruch.bin'), stoppedAt, 'the bar stays where it stopped');
  assert.equal(await pageA.textContent('#btn-send'), 'DATEI DIREKT SENDEN');

  // The same file chosen again is not a second line: the first one sends it again.
  await pageA.setInputFiles('#file-input', path);
  await pageA.locator('.toast', { hasText: "'abbruch.bin' ist bereits in der Liste." }).first().waitFor();
  assert.equal(await line(pageA, 'abbruch.bin').count(), 1);
  await line(pageA, 'abbruch.bin').locator('.queue-retry').click();
  await answer(pageB, 'abbruch.bin', false);
  await line(pageA, 'abbruch.bin').locator('.queue-state', { hasText: 'Nicht gesendet' }).waitFor();
  assert.equal(await line(pageA, 'abbruch.bin').count(), 1);
  await uploadSpeed(-1);
  await pageA.click('#btn-clear-queue');
});

test('a stalled transfer says "stockt" on both pages instead of a time, and goes on by itself', async () => {
  const path = bigFile('stockt.bin', 128 * MiB);
  await uploadSpeed(8 * MiB);
  await sendAndTake(path, 'stockt.bin');
  const timeLeft = /(KB|MB)\/s · noch \d+ (s|min)$/;
  await line(pageA, 'stockt.bin').locator('.queue-rate', { hasText: timeLeft }).waitFor();
  await incoming('stockt.bin').locator('.incoming-transfer-rate', { hasText: timeLeft }).waitFor();
  // A few seconds in, both averages have left the start behind.
  await incoming('stockt.bin').locator('.incoming-transfer-bytes').filter({ hasText: /\(([5-7]\d)%\)/ }).waitFor({ timeout: 30000 });
  mkdirSync(FIGS, { recursive: true });
  const figures = { sender: await line(pageA, 'stockt.bin').locator('.queue-rate').textContent(),
    receiver: await incoming('stockt.bin').locator('.incoming-transfer-rate').textContent() };
  const speed = (text) => parseFloat(text);
  console.log('mitten in der Übertragung:', JSON.stringify(figures),
    `Abweichung ${Math.round(100 * Math.abs(speed(figures.sender) / speed(figures.receiver) - 1))} %`);
  await pageA.locator('.transfer-section').screenshot({ path: join(FIGS, 'sender-mid-transfer.png') });
  await incoming('stockt.bin').screenshot({ path: join(FIGS, 'receiver-mid-transfer.png') });
  // Bea's program stops reading (and reporting) for a while.
  b.child.kill('SIGSTOP');
  try {
    await line(pageA, 'stockt.bin').locator('.queue-rate', { hasText: 'stockt' }).waitFor();
    await incoming('stockt.bin').locator('.incoming-transfer-rate', { hasText: 'stockt' }).waitFor();
  } finally {
    b.child.kill('SIGCONT');
  }
  await line(pageA, 'stockt.bin').locator('.queue-rate', { hasText: timeLeft }).waitFor();
  await uploadSpeed(-1);
  await line(pageA, 'stockt.bin').locator('.queue-state', { hasText: 'Gesendet' }).waitFor({ timeout: 60000 });
  await pageA.click('#btn-clear-queue');
});

test('a resumed send starts its bar where the receiver stood', async () => {
  const path = bigFile('weiter.bin');
  await uploadSpeed(8 * MiB);
  await sendAndTake(path, 'weiter.bin');
  const bytes = incoming('weiter.bin').locator('.incoming-transfer-bytes');
  await bytes.filter({ hasText: /\((2\d|[3-9]\d)%\)/ }).waitFor({ timeout: 30000 });
  // The sending page goes away: the link is cut, Bea keeps what she has.
  await pageA.reload();
  await pageA.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
  const partial = readdirSync(b.folder).find((n) => n.startsWith('.quorva-partial-'));
  assert.ok(partial, 'Bea keeps the part she has');
  await chooseClient(pageA, 'Bea');
  const seen = [];
  const watch = setInterval(() => percentOf('weiter.bin').then((p) => seen.push(p), () => {}), 20);
  try {
    await sendAndTake(path, 'weiter.bin');
    await line(pageA, 'weiter.bin').locator('.queue-state', { hasText: 'Übertrage' }).waitFor();
    const resumedAt = parseInt((await bytes.textContent()).match(/\((\d+)%\)/)[1], 10);
    await uploadSpeed(-1);
    await line(pageA, 'weiter.bin').locator('.queue-state', { hasText: 'Gesendet' }).waitFor({ timeout: 60000 });
    const early = seen.filter((p) => p > 5 && p < resumedAt - 2);
    assert.deepEqual(early, [], `the bar went through values below the offset (${resumedAt}%): ${seen.join(' ')}`);
  } finally {
    clearInterval(watch);
  }
});
