// The screen-share session without a browser: sharing, watching, the
// answers of viewers and the frame posts, driven by hand.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { packetFor, ScreenShareSession } from '../../web/js/screenshare_model.js';

const BEA = { endpoint: '127.0.0.1:12346', name: 'Bea', id: '6f1c2a8e-0b7d-4c1e-9a51-3d2f7e4b8c10' };
const CEM = { endpoint: '127.0.0.1:12347', name: 'Cem', id: '' };
const settledNow = () => new Promise((r) => setImmediate(r));

// A frame post that the test answers by hand.
function posts() {
  const open = [];
  const post = (t) => new Promise((resolve) => open.push({ name: t.name, answer: resolve }));
  return { open, post };
}

test('the hints follow the chosen and listed clients, and keep the sharer\'s name while watching', () => {
  const s = new ScreenShareSession();
  const cases = [
    [{ chosen: true, listed: true, name: 'Bea' }, { startDisabled: false, popout: true, target: 'Bea',
      instruction: 'Klicke auf "Bildschirm teilen", um deine Übertragung an Bea zu starten.' }],
    [{ chosen: false, listed: true, name: '' }, { startDisabled: false, popout: true, target: 'Alle Online-Peers',
      instruction: 'Klicke auf "Bildschirm teilen", um deine Übertragung an alle Online-Peers zu starten.' }],
    [{ chosen: false, listed: false, name: '' }, { startDisabled: true, popout: false, target: 'Keine Empfänger online',
      instruction: 'Werte auf aktive Clients im Netzwerk, um die Bildschirmübertragung zu starten.' }],
  ];
  for (const [input, want] of cases) assert.deepEqual(s.hints(input), want);
  s.share('s-1', [BEA]);
  assert.deepEqual(s.hints(cases[0][0]), { startDisabled: true, popout: true, target: 'Bea', instruction: null });
  s.clear();
  assert.equal(s.request({ sessionId: 'S-2', sender: 'Cem', status: 'pending' }), 'offer');
  s.watch(s.offer.id);
  assert.deepEqual(s.hints(cases[1][0]), { startDisabled: false, popout: true, target: null, instruction: null });
});

test('one share at a time; answers count only for the share that runs and is not ending', () => {
  const s = new ScreenShareSession();
  assert.equal(s.share('s-1', [BEA, CEM]), true);
  assert.equal(s.share('s-2', [BEA]), false, 'a second picker answered meanwhile');
  assert.equal(s.sessionId, 's-1');
  const answer = (sessionId, status) => s.request({ sessionId, sender: 'Bea', status });
  assert.equal(answer('S-1', 'accepted'), 'accepted', 'ids compare without case');
  assert.equal(answer('s-1', 'rejected'), 'rejected');
  assert.equal(answer('s-9', 'accepted'), null, 'another share');
  assert.equal(answer('s-1', 'unknown'), null);
  assert.equal(s.end().action, 'stop');
  assert.equal(s.runs('s-1'), false);
  assert.equal(answer('s-1', 'accepted'), null, 'the share is ending');
  assert.equal(s.end().action, 'wait', 'the stop is on its way once');
  s.clear();
  assert.equal(s.end().action, 'reset');
  assert.equal(answer('s-1', 'accepted'), null);
});

test('a recipient gets no new frame while its previous post is open, and the stop waits for the last one', async () => {
  const s = new ScreenShareSession();
  const { open, post } = posts();
  s.share('s-1', [BEA, CEM]);
  s.sendFrame(post);
  assert.deepEqual(open.map((p) => p.name), ['Bea', 'Cem']);
  assert.equal(s.allBusy, true);
  open[0].answer(true);
  await settledNow();
  assert.equal(s.allBusy, false);
  s.sendFrame(post);
  assert.deepEqual(open.map((p) => p.name), ['Bea', 'Cem', 'Bea'], 'only Bea was free');
  const end = s.end();
  assert.deepEqual(end.targets, [BEA, CEM]);
  let cemDone = false;
  end.inFlight.get('127.0.0.1:12347|Cem').then(() => { cemDone = true; });
  open[1].answer(false);
  await settledNow();
  assert.equal(cemDone, true, 'a failed post ends too');
  // A new share starts with no open posts, and a late answer of the old
  // share does not free a post of the new one.
  s.clear();
  s.share('s-2', [BEA]);
  assert.equal(s.allBusy, false);
  s.sendFrame(post);
  open[2].answer(true);
  await settledNow();
  assert.equal(s.allBusy, true);
});

test('an offer is watched when accepted, forgotten when declined, and frames and stops come from its sender', () => {
  const s = new ScreenShareSession();
  assert.equal(s.request({ sessionId: 'AB-1', sender: 'Anna', status: 'pending' }), 'offer');
  assert.deepEqual(s.offer, { id: 'ab-1', sender: 'Anna' });
  assert.equal(s.showsFrameOf('Anna'), false, 'not accepted yet');
  assert.equal(s.endsWith('Anna', ''), false);
  s.watch('ab-1');
  assert.equal(s.watching, true);
  assert.equal(s.showsFrameOf('Anna'), true);
  assert.equal(s.showsFrameOf('Mallory'), false);
  assert.equal(s.endsWith('Mallory', ''), false);
  assert.equal(s.endsWith('Mallory', 'Mallory'), true, 'the chosen client ends it too');
  assert.equal(s.end().action, 'reset', 'a watcher sends no stop');
  s.clear();
  assert.equal(s.offer.sender, 'Anna', 'the pop-out still opens for the last sender');
  s.request({ sessionId: 'ab-2', sender: 'Bea', status: 'pending' });
  s.declined('ab-1');
  assert.equal(s.offer.id, 'ab-2', 'a newer offer stays');
  s.declined('ab-2');
  assert.deepEqual(s.offer, { id: null, sender: null });
});

test('a packet names the device only when the client announces one', () => {
  assert.deepEqual(packetFor(BEA, 'screenShareStop', 'accepted', 's-1'),
    { endpoint: BEA.endpoint, targetName: 'Bea', deviceId: BEA.id, type: 'screenShareStop', status: 'accepted', sessionId: 's-1', frame: null });
  assert.equal('deviceId' in packetFor(CEM, 'screenShareFrame', 'accepted', 's-1', 'AAAA'), false);
});
