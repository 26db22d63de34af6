// A slow link while sharing: one recipient's connection never opens. The
// sending page must not pile up frame posts for it, the other recipient
// must keep getting pictures, and the page's other requests must go through.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { waitFor } from './helpers.mjs';
import { rawPeer, showOnPage, stalledPeer, startPair, watchPackets } from './screenshare_setup.mjs';

let s, a, pageA, dora;

before(async () => {
  s = await startPair();
  ({ a, pageA } = s);
  dora = await stalledPeer('dora-1', 'Dora Gateway');
  await showOnPage(a, pageA, 'Dora');
});

after(async () => {
  dora?.close();
  await s?.stop();
});

test('a stalled recipient has at most one frame post open; the others and other requests go on', async () => {
  const packets = watchPackets(pageA);
  const frames = (name) => packets.sent.filter((p) => p.type === 'screenShareFrame' && p.targetName === name).length;
  // Nobody chosen: the share goes to Bea and Dora.
  await pageA.locator('#screen-target-peer', { hasText: 'Alle Online-Peers' }).waitFor();
  await pageA.click('#btn-screenshare-start');
  await pageA.locator('#screen-status-badge', { hasText: 'LIVE' }).waitFor({ timeout: 20000 });

  // Dora's posts each hang for the connect time limit; meanwhile Bea gets
  // picture after picture.
  assert.ok(await waitFor(() => packets.open.get('Dora') > 0 && packets.oldestOpen() > 1500, 20000), 'a post to Dora hangs');
  const before = frames('Bea');
  assert.ok(await waitFor(() => frames('Bea') >= before + 3, 20000), 'Bea keeps getting pictures');

  // An accept of another request reaches A's program at once.
  const peer = rawPeer(12345);
  peer.send({ type: 'text', deviceName: 'Tom Gateway', textContent: 'trotz Stau', status: 'pending', requestID: 'stau-1' });
  await pageA.locator('#confirm-modal:not(.hidden)').waitFor();
  const [answer] = await Promise.all([
    pageA.waitForResponse((r) => r.url().endsWith('/api/accept')),
    pageA.click('#btn-accept-transfer'),
  ]);
  await pageA.locator('.toast-success', { hasText: 'Übertragungsanfrage akzeptiert.' }).waitFor();
  assert.match(await peer.replies, /"status":"accepted"/);
  peer.close();
  // From the moment the page asked until the answer came: a request left
  // waiting for a free connection shows here.
  const took = Math.round(answer.request().timing().responseStart);
  console.log(`# accept answered ${took} ms after it was asked; frame posts so far: Bea ${frames('Bea')}, Dora ${frames('Dora')}`);
  assert.ok(took < 2000, `the accept waited ${took} ms`);

  // Each post to Dora hangs for the connect limit (3 s); once it is
  // answered, the next tick tries her again.
  assert.ok(await waitFor(() => frames('Dora') >= 2, 15000), 'Dora is tried again after each answer');
  await pageA.click('#btn-screenshare-stop');
  await pageA.locator('#screen-status-badge', { hasText: 'BEREIT' }).waitFor({ timeout: 30000 });
  assert.equal(packets.maxOpen.get('Dora'), 1);
  assert.equal(packets.maxOpen.get('Bea'), 1);
  const stops = packets.sent.filter((p) => p.type === 'screenShareStop').map((p) => p.targetName).sort();
  assert.deepEqual(stops, ['Bea', 'Dora']);
});
