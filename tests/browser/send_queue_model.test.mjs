// The send queue without a browser: the model of the file panel driven by a
// transport that the test answers by hand, one upload at a time.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { transferForm } from '../../web/js/api.js';
import { RateMeter, INTERRUPTED_MS, STALL_MS } from '../../web/js/rate.js';
import { outcomeOf, progressOf, retryable, SendQueue, STREAMED_ABOVE } from '../../web/js/send_queue_model.js';

const ANSWERS = {
  accepted: { ok: true, status: 200, error: '', how: '' },
  declined: { ok: false, status: 403, error: 'Übertragung abgelehnt durch Bea Gateway (Status: rejected)', how: '' },
  noanswer: { ok: false, status: 504, error: 'Keine Antwort vom Empfänger erhalten (Timeout/Geschlossen)', how: '' },
  unreachable: { ok: false, status: 504, error: 'Konnte Peer auf 127.0.0.1:1 nicht erreichen. Offline oder Port blockiert.', how: '' },
  error: { ok: false, status: 500, error: 'Verbindungsabbruch beim Senden der Daten', how: '' },
  network: { ok: false, status: 0, error: 'Netzwerkfehler beim Senden', how: 'network' },
  // The device did not prove itself: a failure, not a cancel by the receiver.
  refused: { ok: false, status: 409, error: 'Empfänger Bea meldet sich mit einem anderen Schlüssel – nichts gesendet',
    reason: 'key_mismatch', how: '' },
};
const STATE_OF = { network: 'error', refused: 'error' };

// A queue whose uploads wait until the test answers them.
function fixture() {
  const uploads = [];
  const cancelled = [];
  const events = [];
  let n = 0;
  const q = new SendQueue({
    send: (fields, { onProgress, signal }) => new Promise((resolve) => {
      const upload = { fields, onProgress, signal, answer: resolve };
      signal.addEventListener('abort', () => resolve({ ok: false, status: 0, error: 'Verbindung abgebrochen', how: 'aborted' }));
      uploads.push(upload);
    }),
    cancel: (id) => cancelled.push(id),
    newRequestID: () => `req-${++n}`,
    hooks: { idle: (s) => events.push(['idle', { ...s }]), settled: (e) => events.push(['settled', e.name]) },
  });
  return { q, uploads, cancelled, events };
}

const file = (name, size = 10) => ({ name, size, lastModified: 0 });
const chosen = (...names) => names.map((name) => ({ file: file(name), path: '' }));
// Bea names her device; Cem is a client that announces none.
const BEA = { endpoint: '127.0.0.1:12346', name: 'Bea', id: '6f1c2a8e-0b7d-4c1e-9a51-3d2f7e4b8c10' };
const CEM = { endpoint: '127.0.0.1:12347', name: 'Cem' };
const settledNow = () => new Promise((r) => setImmediate(r));

test('files go one after another in the chosen order, each to every recipient at once', async () => {
  const { q, uploads, events } = fixture();
  q.addFiles(chosen('a.txt', 'b.txt', 'c.txt'));
  q.sendReady([BEA, CEM]);
  for (const name of ['a.txt', 'b.txt', 'c.txt']) {
    const open = uploads.splice(0);
    assert.deepEqual(open.map((u) => [u.fields.fileName, u.fields.targetName]), [[name, 'Bea'], [name, 'Cem']]);
    open.forEach((u) => u.answer(ANSWERS.accepted));
    await settledNow();
  }
  assert.equal(uploads.length, 0);
  assert.deepEqual(q.entries.map((e) => [e.name, e.state]), [['a.txt', 'done'], ['b.txt', 'done'], ['c.txt', 'done']]);
  assert.deepEqual(events.at(-1), ['idle', { files: 3, sent: 3 }]);
});

test('pressing send again does not queue a file twice, and a text goes past the files', async () => {
  const { q, uploads } = fixture();
  q.addFiles(chosen('a.txt', 'b.txt'));
  q.sendReady([BEA]);
  q.sendReady([BEA]);
  q.sendReady([CEM]);
  assert.deepEqual(uploads.map((u) => u.fields.fileName), ['a.txt']);
  const text = q.sendText('hallo', 'text', 'Text: hallo', [BEA]);
  assert.deepEqual(uploads.map((u) => u.fields.fileName), ['a.txt', 'snippet.txt']);
  assert.equal(uploads[1].fields.type, 'text');
  uploads[1].answer(ANSWERS.accepted);
  assert.equal(await text, true);
  uploads[0].answer(ANSWERS.accepted);
  await settledNow();
  assert.deepEqual(uploads.map((u) => u.fields.fileName), ['a.txt', 'snippet.txt', 'b.txt']);
  assert.deepEqual(uploads.map((u) => u.fields.requestID), ['req-1', 'req-3', 'req-2']);
});

test('progress adds up over the recipients, then waits for the answer', async () => {
  const { q, uploads } = fixture();
  q.addFiles(chosen('a.txt'));
  q.sendReady([BEA, CEM]);
  const entry = q.entries[0];
  assert.equal(entry.state, 'running');
  assert.deepEqual(entry.slots.map((s) => s.state), ['upload', 'upload']);
  uploads[0].onProgress({ loaded: 4, total: 10, sent: false });
  uploads[1].onProgress({ loaded: 1, total: 10, sent: false });
  assert.deepEqual(entry.slots.map((s) => [s.loaded, s.total]), [[4, 10], [1, 10]]);
  uploads[0].onProgress({ sent: true });
  assert.deepEqual(entry.slots.map((s) => [s.state, s.loaded]), [['answer', 10], ['upload', 1]]);
  // Reports after the upload is out change nothing.
  uploads[0].onProgress({ loaded: 3, total: 10, sent: false });
  assert.equal(entry.slots[0].loaded, 10);
});

test('each answer of the program gives the recipient its state', async () => {
  for (const [want, answer] of Object.entries(ANSWERS)) {
    const { q, uploads } = fixture();
    q.addFiles(chosen('a.txt'));
    q.sendReady([BEA]);
    uploads[0].answer(answer);
    await settledNow();
    const slot = q.entries[0].slots[0];
    assert.equal(slot.state, STATE_OF[want] ?? want, want);
    assert.equal(slot.error, answer.error, want);
    assert.equal(slot.how, answer.how, want);
  }
});

test('a file nobody took may be sent again from its line; one that somebody took may not', async () => {
  const { q, uploads } = fixture();
  q.addFiles(chosen('keiner.txt', 'einer.txt'));
  q.sendReady([BEA, CEM]);
  uploads[0].answer(ANSWERS.declined);
  uploads[1].answer(ANSWERS.unreachable);
  await settledNow();
  uploads[2].answer(ANSWERS.accepted);
  uploads[3].answer(ANSWERS.noanswer);
  await settledNow();
  assert.deepEqual(q.entries.map((e) => [e.name, e.state]), [['keiner.txt', 'done'], ['einer.txt', 'done']]);
  assert.deepEqual(q.entries[1].slots.map((s) => s.state), ['accepted', 'noanswer']);
  assert.deepEqual(q.entries.map(retryable), [true, false]);
  assert.equal(q.retry(q.entries[1]), false);
  assert.equal(q.retry(q.entries[0]), true);
  assert.deepEqual(uploads.slice(4).map((u) => [u.fields.fileName, u.fields.targetName, u.fields.deviceId]),
    [['keiner.txt', 'Bea', BEA.id], ['keiner.txt', 'Cem', '']]);
  assert.equal(q.entries.length, 2, 'the same line goes again');
});

test('the same file (name, size, time of change) is never in the list twice', async () => {
  const { q, uploads } = fixture();
  const a = { name: 'a.bin', size: 10, lastModified: 1 };
  const cases = [
    // [what is chosen, files left out]
    [a, [a]],
    [{ ...a }, [a]],
    [{ ...a, lastModified: 2 }, []],
    [{ ...a, size: 11 }, []],
    [{ ...a, name: 'b.bin' }, []],
  ];
  assert.deepEqual(q.addFiles([{ file: a, path: '' }]), []);
  assert.deepEqual(q.addFiles([{ file: { ...a }, path: '' }]).length, 1, 'chosen');
  q.sendReady([BEA]);
  for (const [file, left] of cases) assert.deepEqual(q.addFiles([{ file, path: '' }]).map((f) => f.name), left.map((f) => f.name));
  q.clearReady();
  uploads[0].answer(ANSWERS.error);
  await settledNow();
  assert.equal(q.addFiles([{ file: { ...a }, path: '' }]).length, 1, 'failed: sent again from its line');
  q.retry(q.entries[0]);
  uploads.at(-1).answer(ANSWERS.accepted);
  await settledNow();
  assert.deepEqual(q.addFiles([{ file: { ...a }, path: '' }]), [], 'delivered: a new send is a new choice');
});

test('the receiver cancels: the upload stops at once, keeps its bytes and says who', async () => {
  const { q, uploads, cancelled } = fixture();
  q.addFiles([{ file: file('gross.bin', 100), path: '' }]);
  q.sendReady([BEA]);
  const entry = q.entries[0];
  uploads[0].onProgress({ loaded: 90, total: 100, sent: false });
  q.programProgress('req-1', 40, 100);
  uploads[0].onProgress({ loaded: 95, total: 100, sent: false });
  assert.deepEqual(progressOf(entry), { loaded: 40, total: 100 }, 'what the program wrote counts');
  q.receiverCancelled('req-1');
  assert.equal(uploads[0].signal.aborted, true);
  await settledNow();
  assert.deepEqual(entry.slots.map((s) => [s.state, s.error]), [['stopped', 'Abgebrochen von Bea']]);
  assert.equal(outcomeOf(entry), 'stopped');
  assert.deepEqual(progressOf(entry), { loaded: 40, total: 100 });
  assert.deepEqual(cancelled, [], 'nothing to cancel on the program');
  assert.equal(retryable(entry), true);
});

test('a streamed file counts only what the program wrote, so a resumed send starts at its offset', () => {
  const { q, uploads } = fixture();
  const size = STREAMED_ABOVE + 100;
  q.addFiles([{ file: file('weiter.bin', size), path: '' }]);
  q.sendReady([BEA]);
  uploads[0].onProgress({ loaded: 3 << 20, total: size, sent: false });
  assert.deepEqual(progressOf(q.entries[0]), { loaded: 0, total: 0 }, 'the receiver still decides');
  q.programProgress('req-1', size / 2, size);
  assert.deepEqual(progressOf(q.entries[0]), { loaded: size / 2, total: size });
});

test('the meter says "stockt" after a few seconds without bytes, later "unterbrochen", and recovers', () => {
  const meter = new RateMeter();
  const MB = 1 << 20;
  for (let t = 0; t <= 2000; t += 500) meter.add((t / 500) * MB, t);
  assert.match(meter.text(4 * MB, 100 * MB, 2000), /MB\/s · noch/);
  for (let t = 2500; t <= 40000; t += 500) meter.add(4 * MB, t);
  assert.equal(meter.text(4 * MB, 100 * MB, 2000 + STALL_MS), 'stockt');
  assert.equal(meter.text(4 * MB, 100 * MB, 2000 + INTERRUPTED_MS), 'unterbrochen');
  meter.add(5 * MB, 40500);
  assert.match(meter.text(5 * MB, 100 * MB, 40500), /B\/s/);
});

test('cancelling: a queued file never leaves, a running one stops here and on the program', async () => {
  const { q, uploads, cancelled } = fixture();
  q.addFiles(chosen('laeuft.txt', 'wartet.txt'));
  q.sendReady([BEA]);
  const [running, waiting] = q.entries;
  assert.equal(q.cancelEntry(waiting), 'dequeued');
  assert.equal(waiting.state, 'done');
  assert.equal(q.cancelEntry(running), 'cancelling');
  assert.equal(uploads[0].signal.aborted, true);
  assert.deepEqual(cancelled, ['req-1']);
  await settledNow();
  assert.equal(running.state, 'done');
  assert.deepEqual(running.slots.map((s) => [s.state, s.error]), [['cancelled', 'Vom Absender abgebrochen']]);
  assert.equal(uploads.length, 1, 'the dequeued file was never sent');
  assert.equal(q.entries.filter((e) => e.state === 'ready').length, 0, 'a cancelled file is not chosen again');
  assert.equal(q.cancelAll(), false);
});

test('the fields go before the file in the form of a transfer', () => {
  const form = transferForm({ endpoint: '127.0.0.1:1', targetName: 'Bea', deviceId: 'd', type: 'walkieTalkie', requestID: 'r',
    file: new Blob(['x']), fileName: 'a.wav' });
  assert.deepEqual([...form.keys()], ['endpoint', 'targetName', 'deviceId', 'type', 'requestID', 'file']);
  const plain = transferForm({ endpoint: '127.0.0.1:1', targetName: '', file: new Blob(['x']), fileName: 'a.txt' });
  assert.deepEqual([...plain.keys()], ['endpoint', 'targetName', 'file']);
});
