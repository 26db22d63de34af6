// Several requests waiting at once: the page shows them one after the other
// as a queue with its count, the oldest first, also the one that came in
// before the page was opened (read from the program's waiting list).
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { after, before, test } from 'node:test';
import { framed, launchBrowser, startProgram, waitFor } from './helpers.mjs';

let program, browser, page;
const peers = [];

before(async () => {
  program = await startProgram(8080);
  browser = await launchBrowser();
});

after(async () => {
  for (const peer of peers) peer.socket.destroy();
  await browser?.close();
  await program?.stop();
});

// A raw client on its own loopback address that sends one text request and
// collects the reply packet.
async function sendText(from, requestID, text) {
  const socket = connect({ host: '127.0.0.1', port: 12345, localAddress: from });
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  socket.write(framed({ type: 'text', deviceName: `Sender ${from} Gateway`, status: 'pending', requestID, textContent: text }));
  const peer = { socket, data: Buffer.alloc(0) };
  socket.on('data', (d) => { peer.data = Buffer.concat([peer.data, d]); });
  peers.push(peer);
  const listed = await waitFor(async () => {
    const list = await (await program.api('/api/pending')).json();
    return list.some((r) => r.requestID === requestID);
  });
  assert.ok(listed, `${requestID} is waiting`);
  return peer;
}

const reply = (peer) => (peer.data.length > 4 ? JSON.parse(peer.data.subarray(4).toString()) : null);

test('three waiting requests are shown as a queue, the oldest first, and accepted one after the other', async () => {
  const first = await sendText('127.0.0.2', 'q-1', 'Erster Text');
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(program.url + '/');
  await page.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
  const second = await sendText('127.0.0.3', 'q-2', 'Zweiter Text');
  const third = await sendText('127.0.0.2', 'q-3', 'Dritter Text');

  const modal = page.locator('#confirm-modal');
  const count = page.locator('#modal-queue-count');
  const sender = page.locator('#modal-sender');
  for (const [peer, from, left] of [[first, '127.0.0.2', 3], [second, '127.0.0.3', 2], [third, '127.0.0.2', 1]]) {
    await page.waitForFunction(() => !document.getElementById('confirm-modal').classList.contains('hidden'));
    await waitFor(async () => (await sender.textContent()) === `Sender ${from} Gateway`);
    assert.equal(await sender.textContent(), `Sender ${from} Gateway`);
    if (left > 1) {
      assert.equal(await count.textContent(), `Anfrage 1 von ${left}`);
      assert.ok(await count.isVisible());
    } else {
      assert.ok(!(await count.isVisible()), 'no count for a single request');
    }
    await page.click('#btn-accept-transfer');
    assert.ok(await waitFor(() => reply(peer) !== null), 'the sender got its answer');
    assert.equal(reply(peer).status, 'accepted');
  }
  await page.waitForFunction(() => document.getElementById('confirm-modal').classList.contains('hidden'));
  assert.ok(await modal.evaluate((el) => el.classList.contains('hidden')));
  assert.deepEqual(await (await program.api('/api/pending')).json(), []);
});
