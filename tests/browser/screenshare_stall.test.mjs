// A slow link while sharing: the recipient stops reading, and the sending
// page must neither pile up frame posts nor starve its other requests.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { waitFor } from './helpers.mjs';
import { rawPeer, startPair, watchPackets } from './screenshare_setup.mjs';

let s, b, pageA;

before(async () => {
  s = await startPair();
  ({ b, pageA } = s);
});

after(() => s?.stop());

test('a stalled recipient has at most one frame post open and other requests still go through', async () => {
  await pageA.locator('.client-card', { hasText: 'Bea' }).click();
  await pageA.locator('#screen-target-peer', { hasText: 'Bea' }).waitFor();
  const packets = watchPackets(pageA);
  await pageA.click('#btn-screenshare-start');
  await pageA.locator('#screen-status-badge', { hasText: 'LIVE' }).waitFor();
  assert.ok(await waitFor(() => packets.sent.filter((p) => p.type === 'screenShareFrame').length > 2));
  // Noise makes large pictures, so the socket buffers fill within seconds.
  await pageA.evaluate(() => {
    const c = document.createElement('canvas');
    c.id = 'noise';
    c.width = innerWidth;
    c.height = innerHeight;
    c.style.cssText = 'position:fixed;inset:0;z-index:99998;pointer-events:none';
    document.body.append(c);
    const ctx = c.getContext('2d');
    const px = ctx.createImageData(c.width, c.height);
    for (let i = 0; i < px.data.length; i += 65536) crypto.getRandomValues(px.data.subarray(i, i + 65536));
    ctx.putImageData(px, 0, 0);
  });
  // B stops reading: A's program can no longer write frames to it.
  process.kill(b.child.pid, 'SIGSTOP');
  try {
    // Once the socket buffers are full, a frame post stays open.
    const t0 = Date.now();
    const ok = await waitFor(() => packets.oldestOpen() > 2000, 60000);
    const frames = packets.sent.filter((p) => p.type === 'screenShareFrame');
    console.log(`# B stalled the link ${Date.now() - t0} ms after it stopped, after ${frames.length} frames of ${Math.round(frames.reduce((n, f) => n + f.frame.length, 0) / frames.length / 1024)} KiB Base64 on average`);
    assert.ok(ok, 'a frame post stays open');

    // An accept of another request still reaches A's program at once.
    const peer = rawPeer(12345);
    peer.send({ type: 'text', deviceName: 'Tom Gateway', textContent: 'trotz Stau', status: 'pending', requestID: 'stau-1' });
    await pageA.locator('#confirm-modal:not(.hidden)').waitFor();
    const started = Date.now();
    await pageA.click('#btn-accept-transfer');
    await pageA.locator('.toast-success', { hasText: 'Übertragungsanfrage akzeptiert.' }).waitFor({ timeout: 4000 });
    const took = Date.now() - started;
    assert.match(await peer.replies, /"status":"accepted"/);
    console.log(`# accept answered after ${took} ms with a stalled recipient`);
    assert.ok(took < 5000, `the accept took ${took} ms`);
    peer.close();
    assert.equal(packets.maxOpen.get('Bea'), 1);
  } finally {
    process.kill(b.child.pid, 'SIGCONT');
  }
  await pageA.evaluate(() => document.getElementById('noise').remove());
  await pageA.click('#btn-screenshare-stop');
  await pageA.locator('#screen-status-badge', { hasText: 'BEREIT' }).waitFor({ timeout: 30000 });
  assert.equal(packets.maxOpen.get('Bea'), 1);
});
