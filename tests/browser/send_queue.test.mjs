// Several files as people send them: dropped together, queued, each with a
// line of its own that shows speed and time left and can be cancelled; a
// folder's files. Two programs and the discovery server on loopback.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { request } from 'node:http';
import { after, before, test } from 'node:test';
import { answer, dropFiles, line, queueDone, startGroup } from './send_page.mjs';
import { chooseClient } from './walkie_page.mjs';

let group, a, b, pageA, pageB;

before(async () => {
  group = await startGroup(['Anna', 'Bea']);
  [a, b] = group.programs;
  [pageA, pageB] = group.pages;
});

after(async () => {
  await group?.stop();
});

test('three dropped files go one after another, each line reaching 100%', async () => {
  await chooseClient(pageA, 'Bea');
  const files = ['eins.txt', 'zwei.txt', 'drei.txt'].map((name, i) => ({ name, text: `Inhalt ${i + 1}\n`.repeat(1000 * (i + 1)) }));
  await dropFiles(pageA, files);
  await pageA.locator('#selected-file-name', { hasText: '3 Dateien ausgewählt' }).waitFor();
  assert.equal(await pageA.textContent('#btn-send'), '3 DATEIEN SENDEN');
  assert.equal(await pageA.locator('.queue-line .queue-state', { hasText: 'Bereit' }).count(), 3);
  await pageA.click('#btn-send');
  // The summary toast shows for a few seconds only: watch for it from the start.
  const summary = pageA.locator('.toast-success', { hasText: 'Warteschlange abgeschlossen: 3 von 3 Dateien gesendet.' })
    .waitFor({ timeout: 120000 });
  // B is asked for one file at a time, in the order they were dropped.
  for (const f of files) {
    await answer(pageB, f.name);
    await line(pageA, f.name).locator('.recipient-chip', { hasText: 'Bea: angenommen' }).waitFor();
  }
  for (const f of files) {
    assert.equal(await line(pageA, f.name).locator('.queue-percent').textContent(), '100%');
    assert.equal(await line(pageA, f.name).locator('.queue-state').textContent(), 'Gesendet');
    assert.equal(readFileSync(join(b.folder, f.name), 'utf8'), f.text);
  }
  await summary;
  assert.equal(await pageA.textContent('#btn-send'), 'DATEI DIREKT SENDEN');
  await queueDone(pageA);
  await pageA.locator('#send-queue.hidden').waitFor({ state: 'attached' });
});

test('speed and time left: units, coarse steps further out, a calm average', async () => {
  const got = await pageA.evaluate(async () => {
    const { RateMeter, formatRate, formatTimeLeft } = await import('/js/rate.js');
    const meter = new RateMeter();
    meter.add(0, 0);
    meter.add(1e6, 1000);  // 1 MB in the first second
    const steady = meter.rate;
    meter.add(11e6, 2000);  // then a burst of 10 MB
    return {
      rates: [0, 500, 1536, 5 * 1024 ** 2, 250 * 1024 ** 2].map(formatRate),
      times: [0.2, 9, 12, 89, 90, 3600, 5400].map(formatTimeLeft),
      steady, burst: meter.rate, text: meter.text(11e6, 11e6 + 30e6),
    };
  });
  assert.deepEqual(got.rates, ['0 B/s', '500 B/s', '1.5 KB/s', '5.0 MB/s', '250 MB/s']);
  assert.deepEqual(got.times, ['noch 1 s', 'noch 9 s', 'noch 15 s', 'noch 90 s', 'noch 2 min', 'noch 1 h', 'noch 1 h 30 min']);
  assert.equal(got.steady, 1e6);
  assert.ok(got.burst > 2e6 && got.burst < 5e6, String(got.burst));  // follows the burst, but only part of the way
  assert.match(got.text, /^\d\.\d MB\/s · noch \d+ s$/);
});

test('a cancelled queue entry never reaches the receiver', async () => {
  await chooseClient(pageA, 'Bea');
  await dropFiles(pageA, [{ name: 'zuerst.txt', text: 'erste' }, { name: 'nie.txt', text: 'zweite' }]);
  await pageA.click('#btn-send');
  await pageB.locator('#confirm-modal:not(.hidden) #modal-filename', { hasText: 'zuerst.txt' }).waitFor();
  await line(pageA, 'nie.txt').locator('.queue-cancel').click();
  await line(pageA, 'nie.txt').locator('.queue-state', { hasText: 'Abgebrochen' }).waitFor();
  await answer(pageB, 'zuerst.txt');
  await line(pageA, 'zuerst.txt').locator('.queue-state', { hasText: 'Gesendet' }).waitFor();
  await queueDone(pageA);  // the queue has gone past the cancelled entry
  const logs = JSON.stringify(await (await a.api('/api/logs')).json());
  assert.ok(logs.includes("Datei-Stream für 'zuerst.txt'"));
  assert.ok(!logs.includes('nie.txt'));
  assert.ok(!existsSync(join(b.folder, 'nie.txt')));
  assert.equal(await pageB.locator('#confirm-modal.hidden').count(), 1);  // never asked
});

test('a slowed upload shows speed and time left, and cancelling it sends nothing', async () => {
  await chooseClient(pageA, 'Bea');
  const cdp = await pageA.context().newCDPSession(pageA);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 128 * 1024 });
  try {
    await pageA.setInputFiles('#file-input', { name: 'langsam.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(4 << 20, 7) });
    await pageA.click('#btn-send');
    const shape = /^\d+(\.\d)? (KB|MB)\/s · noch \d+ (s|min)$/;
    await line(pageA, 'langsam.bin').locator('.queue-rate', { hasText: shape }).waitFor();
    await pageA.locator('#send-progress-rate', { hasText: shape }).waitFor();
    assert.match(await pageA.textContent('#progress-status-text'), /^Übertrage .* von 4(\.\d+)? MB\.\.\.$/);
    // Still on its way (the whole upload takes half a minute).
    assert.notEqual(await line(pageA, 'langsam.bin').locator('.queue-percent').textContent(), '100%');
    await line(pageA, 'langsam.bin').locator('.queue-cancel').click();
    await line(pageA, 'langsam.bin').locator('.queue-state', { hasText: 'Abgebrochen' }).waitFor();
    await line(pageA, 'langsam.bin').locator('.recipient-chip', { hasText: 'Bea: abgebrochen' }).waitFor();
    await queueDone(pageA);
  } finally {
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await cdp.detach();
  }
  await pageA.waitForTimeout(500);
  assert.ok(!existsSync(join(b.folder, 'langsam.bin')));
  assert.equal(await pageB.locator('#confirm-modal.hidden').count(), 1);  // never asked
});

test('a chosen folder sends its files under their own names', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quorva-folder-'));
  mkdirSync(join(dir, 'Fotos', 'Urlaub'), { recursive: true });
  writeFileSync(join(dir, 'Fotos', 'liste.txt'), 'Liste');
  writeFileSync(join(dir, 'Fotos', 'Urlaub', 'strand.txt'), 'Strand');
  await chooseClient(pageA, 'Bea');
  await pageA.setInputFiles('#folder-input', join(dir, 'Fotos'));
  await line(pageA, 'Fotos/Urlaub/strand.txt').locator('.queue-sub', { hasText: 'kommt ohne Ordnerpfad als „strand.txt“ an' }).waitFor();
  await pageA.click('#btn-send');
  await answer(pageB, 'liste.txt');
  await answer(pageB, 'strand.txt');
  await line(pageA, 'Fotos/Urlaub/strand.txt').locator('.queue-state', { hasText: 'Gesendet' }).waitFor();
  assert.equal(readFileSync(join(b.folder, 'strand.txt'), 'utf8'), 'Strand');
  await queueDone(pageA);
});


// A file too large for one packet goes as a stream; this one is uploaded to A
// at a steady pace, so B's page has a speed to show.
function pacedUpload(size, msPerMiB) {
  const boundary = 'quorvaPaced';
  const field = (name, value) => `--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`;
  const head = Buffer.from(field('endpoint', '127.0.0.1:12346') + field('targetName', 'Bea') +
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="gross.bin"\r\n\r\n`);
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: a.port, path: '/api/send', method: 'POST', headers: {
      Host: 'localhost', 'Content-Type': `multipart/form-data; boundary=${boundary}`,
      'Content-Length': head.length + size + tail.length } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    const piece = Buffer.alloc(1 << 20, 3);
    const write = (chunk) => new Promise((r) => (req.write(chunk) ? r() : req.once('drain', r)));
    (async () => {
      await write(head);
      for (let at = 0; at < size; at += piece.length) {
        await write(piece.subarray(0, Math.min(piece.length, size - at)));
        await new Promise((r) => setTimeout(r, msPerMiB));
      }
      req.end(tail);
    })();
  });
}

test('the receiving page shows speed and time left of a streamed file', async () => {
  const sent = pacedUpload(48 << 20, 150);
  await answer(pageB, 'gross.bin');
  const rate = pageB.locator('.incoming-transfer', { hasText: 'gross.bin' }).locator('.incoming-transfer-rate');
  await rate.filter({ hasText: /^\d+(\.\d)? (KB|MB)\/s · noch \d+ (s|min)$/ }).waitFor();
  assert.equal(await sent, 200);
  assert.ok(existsSync(join(b.folder, 'gross.bin')));
});
