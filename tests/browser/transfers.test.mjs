// Streamed files on the receiving page: a line with the bytes received, a
// cancel button, and the news when the sender cancels.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { request } from 'node:http';
import { after, before, test } from 'node:test';
import { launchBrowser, startProgram, waitFor } from './helpers.mjs';

let a, b, browser, pageB;
const MiB = 1 << 20;

before(async () => {
  a = await startProgram(8080);
  b = await startProgram(8081);
  for (const [program, PeerName, Port] of [[a, 'Anna', 12345], [b, 'Bea', 12346]]) {
    const res = await program.api('/api/settings', { PeerName, GroupID: 'Team', Port, DiscoveryURL: 'http://localhost:8700' });
    assert.equal(res.status, 200);
  }
  browser = await launchBrowser();
  pageB = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await pageB.goto(b.url + '/');
  await pageB.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
});

after(async () => {
  await browser?.close();
  await a?.stop();
  await b?.stop();
});

// Uploads `size` bytes to A's /api/send (fields first, as the page sends
// them); the body pauses after `pauseAt` bytes of the file until `resume`
// is called. Resolves with A's answer.
function upload(size, requestID, pauseAt = size) {
  const boundary = 'quorvaBrowserTest';
  const field = (name, value) => `--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`;
  const head = Buffer.from(field('endpoint', '127.0.0.1:12346') + field('targetName', 'Bea') + field('requestID', requestID) +
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="video.mp4"\r\n\r\n`);
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  let resume;
  const resumed = new Promise((r) => { resume = r; });
  const answer = new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: 8080, path: '/api/send', method: 'POST', headers: {
      Host: 'localhost', 'Content-Type': `multipart/form-data; boundary=${boundary}`,
      'Content-Length': head.length + size + tail.length } }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    const piece = Buffer.alloc(MiB, 7);
    const write = (chunk) => new Promise((r) => (req.write(chunk) ? r() : req.once('drain', r)));
    (async () => {
      await write(head);
      for (let at = 0; at < size; at += MiB) {
        if (at === pauseAt) await resumed;
        await write(piece.subarray(0, Math.min(MiB, size - at)));
      }
      req.end(tail);
    })();
  });
  return { answer, resume };
}

const partials = () => readdirSync(b.folder).filter((n) => n.startsWith('.quorva-partial-'));

test('a streamed file shows its bytes on the receiving page and arrives', async () => {
  const sent = upload(40 * MiB, 'browser-ok', 16 * MiB);
  await pageB.locator('#confirm-modal:not(.hidden)').waitFor();
  assert.equal(await pageB.textContent('#modal-filesize'), '40 MB');
  await pageB.click('#btn-accept-transfer');
  const line = pageB.locator('.incoming-transfer', { hasText: 'video.mp4' });
  await line.locator('.incoming-transfer-bytes', { hasText: 'empfangen' }).waitFor();
  assert.match(await line.textContent(), /von Anna Gateway/);
  sent.resume();
  assert.equal((await sent.answer).status, 200);
  await pageB.locator('.toast', { hasText: 'Neue Datei empfangen: video.mp4' }).waitFor();
  await line.waitFor({ state: 'detached' });
});

test('either page cancels a running transfer and the receiving page learns it', async () => {
  for (const [who, toast] of [['b', "Übertragung von 'video.mp4' abgebrochen."],
                              ['a', "Übertragung von 'video.mp4' wurde vom Absender abgebrochen."]]) {
    const id = `browser-cancel-${who}`;
    const sent = upload(48 * MiB, id, 8 * MiB);
    await pageB.locator('#confirm-modal:not(.hidden)').waitFor();
    await pageB.click('#btn-accept-transfer');
    const line = pageB.locator('.incoming-transfer', { hasText: 'video.mp4' });
    await line.locator('.incoming-transfer-bytes', { hasText: 'empfangen' }).waitFor();
    if (who === 'b') await line.getByRole('button', { name: 'Abbrechen' }).click();
    else assert.equal((await a.api('/api/cancel', { requestID: id })).status, 200);
    await pageB.locator('.toast', { hasText: toast }).last().waitFor();
    await line.waitFor({ state: 'detached' });
    sent.resume();
    const answer = await sent.answer;
    assert.equal(answer.status, 409, answer.body);
    assert.ok(await waitFor(() => partials().length === 0));
  }
});
