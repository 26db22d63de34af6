// Screen sharing as users meet it: A shares its tab (Chromium's fake capture
// device) with B; B consents, views, uses the pop-out; clients of other
// kinds send pictures of their own or only listen.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { peerPort, waitFor } from './helpers.mjs';
import { VIEWPORT, collectingPeer, rawPeer, register, showOnPage, startPair, watchPackets } from './screenshare_setup.mjs';

let s, a, b, pageA, pageB;

before(async () => {
  s = await startPair();
  ({ a, b, pageA, pageB } = s);
});

after(() => s?.stop());

const imageSrc = (page, selector) => page.locator(selector).getAttribute('src');
const badge = (page) => page.textContent('#screen-status-badge');

test('the recipient hints follow the peer list and the chosen client', async () => {
  const hints = () => pageA.evaluate(() => ({
    target: document.getElementById('screen-target-peer').textContent,
    text: document.getElementById('screen-instruction-text').textContent,
    start: !document.getElementById('btn-screenshare-start').disabled,
    popout: !document.getElementById('btn-screenshare-popout').classList.contains('hidden'),
  }));
  const cases = [
    ['none chosen, clients listed', async () => {},
      { target: 'Alle Online-Peers', text: 'Klicke auf "Bildschirm teilen", um deine Übertragung an alle Online-Peers zu starten.', start: true, popout: true }],
    ['no clients', () => pageA.evaluate(async () => (await import('/js/state.js')).setClients([])),
      { target: 'Keine Empfänger online', text: 'Werte auf aktive Clients im Netzwerk, um die Bildschirmübertragung zu starten.', start: false, popout: false }],
    ['clients again', () => pageA.evaluate(async () => (await import('/js/clients.js')).fetchPeers()),
      { target: 'Alle Online-Peers', text: 'Klicke auf "Bildschirm teilen", um deine Übertragung an alle Online-Peers zu starten.', start: true, popout: true }],
    ['a client chosen', () => pageA.locator('.client-card', { hasText: 'Bea' }).click(),
      { target: 'Bea', text: 'Klicke auf "Bildschirm teilen", um deine Übertragung an Bea zu starten.', start: true, popout: true }],
    ['the chosen client even when the list is empty', () => pageA.evaluate(async () => (await import('/js/state.js')).setClients([])),
      { target: 'Bea', text: 'Klicke auf "Bildschirm teilen", um deine Übertragung an Bea zu starten.', start: true, popout: true }],
  ];
  for (const [name, act, want] of cases) {
    await act();
    assert.deepEqual(await hints(), want, name);
  }
  await pageA.evaluate(async () => (await import('/js/clients.js')).fetchPeers());
  assert.equal(await badge(pageA), 'BEREIT');
});

let popup;

test('A shares with B: consent, live pictures at full size, the pop-out, size presets', async () => {
  const packets = watchPackets(pageA);
  // The request is held until the placeholder has been looked at: while the
  // requests wait for their answers it stands at half opacity.
  let release;
  const held = new Promise((r) => { release = r; });
  let holding = true;
  await pageA.route('**/api/screenshare/send', async (route) => {
    if (holding && route.request().postDataJSON().type === 'screenShareRequest') await held;
    await route.continue();
  });
  await pageA.click('#btn-screenshare-start');
  await pageA.locator('#screen-status-badge', { hasText: 'WARTE...' }).waitFor();
  const waiting = await pageA.evaluate(() => {
    const p = document.getElementById('screen-video-placeholder');
    return { shown: !p.classList.contains('hidden'), opacity: getComputedStyle(p).opacity };
  });
  assert.deepEqual(waiting, { shown: true, opacity: '0.5' });
  holding = false;
  release();
  await pageB.locator('#screenshare-confirm-modal:not(.hidden)').waitFor();
  await pageA.unroute('**/api/screenshare/send');
  // The sharer sees a small preview of what is shared, not a black box.
  await pageA.locator('#screen-local-preview:not(.hidden)').waitFor();
  assert.ok(await waitFor(() => pageA.locator('#screen-local-preview').evaluate((v) => {
    if (!v.videoWidth) return false;
    const c = document.createElement('canvas');
    [c.width, c.height] = [v.videoWidth, v.videoHeight];
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let bright = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 300) bright++;
    return bright > 100;
  })), 'the preview shows the captured page');
  const box = await pageA.locator('#screen-local-preview').boundingBox();
  assert.ok(box.width > 0 && box.width <= 480, `preview ${box.width} px wide`);
  assert.equal(await pageB.textContent('#screenshare-modal-sender'), 'Anna Gateway');
  // Pictures flow before the consent; B does not show them yet.
  await waitFor(() => packets.sent.some((p) => p.type === 'screenShareFrame'));
  assert.equal(await pageA.textContent('#screen-status-badge'), 'LIVE');
  assert.equal(await imageSrc(pageB, '#screen-image'), null);

  await pageB.click('#btn-screenshare-accept');
  await pageA.locator('.toast-success', { hasText: 'Bildschirmübertragung von Bea Gateway akzeptiert.' }).waitFor();
  await pageB.locator('#screen-image[src^="data:"]:not(.hidden)').waitFor();
  assert.equal(await badge(pageB), 'LIVE');
  // B only watches: it sees whose share it is and can close its view; the
  // sharer's target line and stop button are not shown to it.
  const toolbar = (page) => page.evaluate(() => ({
    label: document.getElementById('screen-target-label').textContent,
    peer: document.getElementById('screen-target-peer').textContent,
    stop: document.getElementById('btn-screenshare-stop').textContent,
    preview: !document.getElementById('screen-local-preview').classList.contains('hidden'),
  }));
  assert.deepEqual(await toolbar(pageB), { label: 'Von:', peer: 'Anna Gateway', stop: 'Ansicht schließen', preview: false });
  await pageB.evaluate(async () => (await import('/js/clients.js')).fetchPeers());  // a peer refresh keeps it
  assert.deepEqual(await toolbar(pageB), { label: 'Von:', peer: 'Anna Gateway', stop: 'Ansicht schließen', preview: false });
  assert.deepEqual({ ...(await toolbar(pageA)), peer: '' }, { label: 'Ziel:', peer: '', stop: 'Teilen beenden', preview: true });
  const first = await imageSrc(pageB, '#screen-image');
  assert.match(first, /^data:image\/jpeg;base64,\/9j\//);
  assert.ok(await waitFor(async () => (await imageSrc(pageB, '#screen-image')) !== first), 'the picture changes');
  const size = await pageB.locator('#screen-image').evaluate((img) => [img.naturalWidth, img.naturalHeight]);
  assert.deepEqual(size, [VIEWPORT.width, VIEWPORT.height]);

  // What went over the API: a request naming Bea's device, with a v4 id,
  // frames as bare Base64.
  const [request] = packets.sent;
  assert.deepEqual(Object.keys(request).sort(), ['deviceId', 'endpoint', 'frame', 'sessionId', 'status', 'targetName', 'type']);
  assert.equal(request.type, 'screenShareRequest');
  assert.equal(request.status, 'pending');
  assert.equal(request.frame, null);
  assert.equal(request.targetName, 'Bea');
  assert.equal(request.deviceId, await pageA.locator('.client-card', { hasText: 'Bea' }).getAttribute('data-device-id'));
  assert.ok(request.deviceId);
  assert.match(request.sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const frame = packets.sent.find((p) => p.type === 'screenShareFrame');
  assert.equal(frame.status, 'accepted');
  assert.equal(frame.sessionId, request.sessionId);
  assert.match(frame.frame, /^\/9j\/[A-Za-z0-9+/]+=*$/);

  // The size button cycles through the presets.
  const sizes = [];
  for (let i = 0; i < 3; i++) {
    await pageB.click('#btn-screenshare-size');
    sizes.push([await pageB.textContent('#screenshare-size-text'),
      await pageB.locator('#screen-video-wrapper').evaluate((el) => el.style.height)]);
  }
  assert.deepEqual(sizes, [['Größe: Mittel', '600px'], ['Größe: Groß', '800px'], ['Größe: 16:9', '']]);

  [popup] = await Promise.all([s.contextB.waitForEvent('page'), pageB.click('#btn-screenshare-popout')]);
  await popup.waitForLoadState();
  assert.equal(new URL(popup.url()).searchParams.get('partner'), 'Anna Gateway');
  assert.equal(await popup.title(), 'Quorva Bildschirmübertragung');
  assert.equal(await popup.textContent('#title-text'), 'Bildschirm von Anna Gateway');
  await popup.locator('#stream-img:not(.hidden)').waitFor();
  const shown = await imageSrc(popup, '#stream-img');
  assert.match(shown, /^data:image\/jpeg;base64,\/9j\//);
  assert.ok(await waitFor(async () => (await imageSrc(popup, '#stream-img')) !== shown), 'the pop-out follows');
});

test('pictures and stops of a third sender are ignored while viewing', async () => {
  const mallory = await pageB.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = c.height = 8;
    return c.toDataURL('image/jpeg').split(',')[1];
  });
  // Every picture B's page and the pop-out show from now on.
  const record = () => {
    window.seen = [];
    const img = document.querySelector('#screen-image, #stream-img');
    new MutationObserver(() => window.seen.push(img.getAttribute('src'))).observe(img, { attributes: true });
  };
  await pageB.evaluate(record);
  await popup.evaluate(record);
  const peer = rawPeer(await peerPort(b));
  for (let i = 0; i < 3; i++) peer.send({ type: 'screenShareFrame', deviceName: 'Mallory Gateway', fileData: mallory, status: 'accepted', requestID: 'mallory-1' });
  peer.send({ type: 'screenShareStop', deviceName: 'Mallory Gateway', status: 'accepted', requestID: 'mallory-1' });
  // The stop is logged after the pictures were published: once the line is
  // on the page, every picture event has been handled.
  await pageB.locator('.console-line', { hasText: "Empfange screenshare stop von 'Mallory Gateway'" }).waitFor();
  await pageB.waitForFunction(() => window.seen.length > 2);
  peer.close();
  assert.equal(await badge(pageB), 'LIVE');
  const seenB = await pageB.evaluate(() => window.seen);
  const seenPopup = await popup.evaluate(() => window.seen);
  assert.ok(!seenB.some((s) => s?.includes(mallory)), 'B shows no picture of the third sender');
  assert.ok(!seenPopup.some((s) => s?.includes(mallory)), 'the pop-out shows no picture of the third sender');
  assert.equal(await popup.textContent('#status-badge'), 'LIVE');
});

test('the pop-out without a partner shows whoever sends and names the sender', async () => {
  const viewer = await s.contextB.newPage();
  await viewer.goto(b.url + '/screenshare.html');
  await viewer.locator('#stream-img:not(.hidden)').waitFor();
  assert.equal(await viewer.textContent('#title-text'), 'Bildschirm von Anna Gateway');
  const matches = await viewer.evaluate(async () => {
    const { sameSender } = await import('/js/screenshare_viewer.js');
    return [
      ['Anna Gateway', 'Anna'], ['  ANNA GATEWAY ', 'anna gateway'], ['Anna Gateway', 'Anna Gateway'],
      ['Bea Gateway', 'Anna'], ['Anna Gateway2', 'Anna'], ['Anna Gateway Gateway', 'Anna'], ['Anna', ''],
    ].map(([sender, partner]) => sameSender(sender, partner));
  });
  assert.deepEqual(matches, [true, true, true, false, false, false, false]);
  await viewer.close();
});

test('A stops: B returns to BEREIT and the pop-out shows the end', async () => {
  await pageA.click('#btn-screenshare-stop');
  await pageB.locator('.toast', { hasText: 'Bildschirmübertragung von Anna Gateway beendet.' }).waitFor();
  await pageB.locator('#screen-status-badge', { hasText: 'BEREIT' }).waitFor();
  assert.equal(await pageB.isHidden('#screen-image'), true);
  await pageA.locator('#screen-status-badge', { hasText: 'BEREIT' }).waitFor();
  assert.equal(await pageA.isHidden('#screen-local-preview'), true);
  assert.equal(await pageB.textContent('#screen-target-label'), 'Ziel:');
  // The sender's log: no line per picture, one line at the end with their number.
  const logs = await (await a.api('/api/logs')).json();
  assert.equal(logs.filter((l) => l.includes('Typ: screenShareFrame')).length, 0);
  assert.match(logs.filter((l) => l.includes('Bilder gesendet')).join('\n'), /^\S+ \[System\] Bildschirmübertragung an \S+ beendet: [1-9]\d* Bilder gesendet\.$/);
  assert.equal(await pageA.isVisible('#btn-screenshare-start'), true);
  assert.equal(await pageA.isHidden('#btn-screenshare-stop'), true);
  await popup.locator('#status-badge', { hasText: 'BEENDET' }).waitFor();
  assert.equal(await popup.textContent('#stream-placeholder'), 'Übertragung beendet.');
  assert.equal(await popup.isHidden('#stream-img'), true);
  assert.equal(await popup.locator('#status-badge').evaluate((el) => getComputedStyle(el).color), 'rgb(255, 0, 85)');
  await popup.close();
  // With no partner and no pictures, the viewer waits under its plain title.
  const viewer = await s.contextB.newPage();
  await viewer.goto(b.url + '/screenshare.html');
  assert.equal(await viewer.textContent('#title-text'), 'Live Bildschirmübertragung');
  assert.equal(await viewer.textContent('#stream-placeholder'), 'Warte auf Bilddaten...');
  assert.equal(await viewer.textContent('#status-badge'), 'LIVE');
  await viewer.close();
});

test('a refusal ends the share for every recipient, and each gets the stop packet', async () => {
  // A second recipient: a listening client of another kind in the same group.
  const carl = await collectingPeer();
  await register('carl-1', 'Carl Gateway', carl.port);
  await showOnPage(a, pageA, 'Carl');
  await pageA.locator('.client-card', { hasText: 'Bea' }).click();  // unchoose: share with everyone listed
  await pageA.locator('#screen-target-peer', { hasText: 'Alle Online-Peers' }).waitFor();

  await pageA.click('#btn-screenshare-start');
  await pageA.locator('.toast', { hasText: 'Anfrage an 2 Empfänger gesendet. Übertragung gestartet...' }).waitFor();
  assert.ok(await waitFor(() => carl.packets.some((p) => p.type === 'screenShareFrame')), 'Carl gets pictures');
  const { requestID } = carl.packets.find((p) => p.type === 'screenShareRequest');
  await pageB.locator('#screenshare-confirm-modal:not(.hidden)').waitFor();
  await pageB.click('#btn-screenshare-decline');
  await pageB.locator('.console-line', { hasText: '[Screenshare] Bildschirmübertragung von Anna Gateway abgelehnt.' }).waitFor();
  await pageA.locator('.toast-error', { hasText: 'Bildschirmübertragung von Bea Gateway abgelehnt.' }).waitFor();
  await pageA.locator('#screen-status-badge', { hasText: 'BEREIT' }).waitFor();
  assert.ok(await waitFor(() => carl.packets.some((p) => p.type === 'screenShareStop')), 'Carl gets the stop packet');
  const stops = carl.packets.filter((p) => p.type === 'screenShareStop');
  assert.equal(stops.length, 1);
  assert.equal(stops[0].requestID, requestID);
  assert.equal(carl.packets.at(-1).type, 'screenShareStop', 'no picture after the stop');
  await pageB.locator('.console-line', { hasText: "Empfange screenshare stop von 'Anna Gateway'" }).first().waitFor();
  carl.close();
});

test('the consent answer goes to the sender, never to the client chosen on the page', async () => {
  await pageB.locator('.client-card', { hasText: 'Anna' }).click();
  await pageB.locator('#screen-target-peer', { hasText: 'Anna' }).waitFor();
  const packets = watchPackets(pageB);
  // Tom, a client of another kind that is not in the discovery list.
  const tom = rawPeer(await peerPort(b));
  tom.send({ type: 'screenShareRequest', deviceName: 'Tom Gateway', status: 'pending', requestID: 'TOM-1' });
  await pageB.locator('#screenshare-modal-sender', { hasText: 'Tom Gateway' }).waitFor();
  await pageB.click('#btn-screenshare-accept');
  await pageB.locator('.console-line', { hasText: '[Screenshare] Bildschirmübertragung von Tom Gateway akzeptiert.' }).waitFor();
  const [answer] = packets.sent;
  assert.deepEqual(answer, { endpoint: '', targetName: 'Tom Gateway', type: 'screenShareRequest', status: 'accepted', sessionId: 'tom-1' });
  // Tom's pictures show; A, the chosen client, heard nothing of it.
  const jpeg = await pageB.evaluate(() => document.createElement('canvas').toDataURL('image/jpeg').split(',')[1]);
  tom.send({ type: 'screenShareFrame', deviceName: 'Tom Gateway', fileData: jpeg, status: 'accepted', requestID: 'TOM-1' });
  await pageB.locator(`#screen-image[src="data:image/jpeg;base64,${jpeg}"]`).waitFor();
  const logsA = JSON.stringify(await (await a.api('/api/logs')).json());
  assert.ok(!logsA.includes('ID: tom-1'), 'the answer reached A');
  // The viewer's own stop button ends only the local view.
  await pageB.click('#btn-screenshare-stop');
  await pageB.locator('#screen-status-badge', { hasText: 'BEREIT' }).waitFor();
  assert.equal(packets.sent.length, 1);
  tom.close();
});
