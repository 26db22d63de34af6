// Sending as people expect: several files in a queue, several recipients,
// speed and time left, text snippets and desktop notifications. Three
// programs and the discovery server on loopback, one page each.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startDiscovery, startProgram, waitFor } from './helpers.mjs';
import { chooseClient } from './walkie_page.mjs';

let discovery, a, b, c, browser, pageA, pageB, pageC;

async function joinTeam(program, name, port) {
  const res = await program.api('/api/settings', { PeerName: name, GroupID: 'Team', Port: port, DiscoveryURL: 'http://localhost:8700' });
  assert.equal(res.status, 200);
}

async function openPage(program, context = browser) {
  const page = await context.newPage({ viewport: { width: 1440, height: 1000 } });
  await page.goto(program.url + '/');
  await page.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
  return page;
}

before(async () => {
  discovery = await startDiscovery();
  // One after another: each takes the first free web port.
  a = await startProgram(8080);
  b = await startProgram(8081);
  c = await startProgram(8082);
  await joinTeam(b, 'Bea', 12346);
  await joinTeam(c, 'Cem', 12347);
  await joinTeam(a, 'Anna', 12345);
  assert.ok(await waitFor(async () => {
    const peers = JSON.stringify(await (await a.api('/api/peers')).json());
    return peers.includes('Bea') && peers.includes('Cem');
  }, 15000));
  browser = await launchBrowser();
  [pageA, pageB, pageC] = await Promise.all([openPage(a), openPage(b), openPage(c)]);
});

after(async () => {
  await browser?.close();
  await Promise.all([a?.stop(), b?.stop(), c?.stop()]);
  discovery?.stop();
});

// Answers the request for `name` on a receiving page. The next request of a
// queue may open the dialog again at once.
async function answer(page, name, accept = true) {
  await page.locator('#confirm-modal:not(.hidden) #modal-filename', { hasText: name }).waitFor();
  await page.click(accept ? '#btn-accept-transfer' : '#btn-decline-transfer');
  await page.waitForFunction((n) => document.getElementById('confirm-modal').classList.contains('hidden') ||
    document.getElementById('modal-filename').textContent !== n, name);
}

const line = (name) => pageA.locator('.queue-line', { has: pageA.locator('.queue-name', { hasText: name }) });

// Drops files on the drop zone as a file manager would.
async function dropFiles(page, files) {
  const transfer = await page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([f.text], f.name, { type: 'text/plain' }));
    return dt;
  }, files);
  await page.dispatchEvent('#drop-zone', 'drop', { dataTransfer: transfer });
}

async function queueIdle() {
  await pageA.locator('#btn-cancel-queue.hidden').waitFor({ state: 'attached' });
}

test('three dropped files go one after another, each line reaching 100%', async () => {
  await chooseClient(pageA, 'Bea');
  const files = ['eins.txt', 'zwei.txt', 'drei.txt'].map((name, i) => ({ name, text: `Inhalt ${i + 1}\n`.repeat(1000 * (i + 1)) }));
  await dropFiles(pageA, files);
  await pageA.locator('#selected-file-name', { hasText: '3 Dateien ausgewählt' }).waitFor();
  assert.equal(await pageA.textContent('#btn-send'), '3 DATEIEN SENDEN');
  assert.equal(await pageA.locator('.queue-line .queue-state', { hasText: 'Bereit' }).count(), 3);
  await pageA.click('#btn-send');
  // B is asked for one file at a time, in the order they were dropped.
  for (const f of files) {
    await answer(pageB, f.name);
    await line(f.name).locator('.recipient-chip', { hasText: 'Bea: angenommen' }).waitFor();
  }
  for (const f of files) {
    assert.equal(await line(f.name).locator('.queue-percent').textContent(), '100%');
    assert.equal(await line(f.name).locator('.queue-state').textContent(), 'Gesendet');
    assert.equal(readFileSync(join(b.folder, f.name), 'utf8'), f.text);
  }
  await pageA.locator('.toast-success', { hasText: 'Warteschlange abgeschlossen: 3 von 3 Dateien gesendet.' }).waitFor();
  assert.equal(await pageA.textContent('#btn-send'), 'DATEI DIREKT SENDEN');
  await pageA.click('#btn-clear-queue');
  await pageA.locator('#send-queue.hidden').waitFor({ state: 'attached' });
});

test('one file to two clients: one accepts, one declines, both answers shown', async () => {
  await chooseClient(pageA, 'Bea');
  await pageA.locator('.client-card', { hasText: 'Cem' }).click({ modifiers: ['Control'] });
  await pageA.locator('.client-card.selected', { hasText: 'Cem' }).waitFor();
  assert.equal(await pageA.textContent('#selected-target-name'), 'Bea, Cem');
  await pageA.setInputFiles('#file-input', { name: 'für beide.txt', mimeType: 'text/plain', buffer: Buffer.from('an zwei') });
  await pageA.click('#btn-send');
  await Promise.all([answer(pageB, 'für beide.txt', true), answer(pageC, 'für beide.txt', false)]);
  const entry = line('für beide.txt');
  await entry.locator('.recipient-chip', { hasText: 'Bea: angenommen' }).waitFor();
  await entry.locator('.recipient-chip', { hasText: 'Cem: abgelehnt' }).waitFor();
  assert.equal(await entry.locator('.queue-state').textContent(), 'Gesendet an 1 von 2');
  await pageA.locator('.toast', { hasText: "'für beide.txt': 1 von 2 Empfängern haben angenommen." }).waitFor();
  assert.ok(existsSync(join(b.folder, 'für beide.txt')));
  assert.ok(!existsSync(join(c.folder, 'für beide.txt')));
  // The box on a card takes a recipient out again; a plain click chooses one alone.
  await pageA.locator('.client-card', { hasText: 'Cem' }).locator('.card-pick').click();
  await pageA.locator('#selected-target-name', { hasText: /^Bea$/ }).waitFor();
  assert.equal(await pageA.locator('.client-card.selected').count(), 1);
  await queueIdle();
  await pageA.click('#btn-clear-queue');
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
  await line('nie.txt').locator('.queue-cancel').click();
  await line('nie.txt').locator('.queue-state', { hasText: 'Abgebrochen' }).waitFor();
  await answer(pageB, 'zuerst.txt');
  await line('zuerst.txt').locator('.queue-state', { hasText: 'Gesendet' }).waitFor();
  await queueIdle();
  const logs = JSON.stringify(await (await a.api('/api/logs')).json());
  assert.ok(logs.includes("Datei-Stream für 'zuerst.txt'"));
  assert.ok(!logs.includes('nie.txt'));
  assert.ok(!existsSync(join(b.folder, 'nie.txt')));
  assert.equal(await pageB.locator('#confirm-modal.hidden').count(), 1);  // never asked
  await pageA.click('#btn-clear-queue');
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
    await line('langsam.bin').locator('.queue-rate', { hasText: shape }).waitFor();
    await pageA.locator('#send-progress-rate', { hasText: shape }).waitFor();
    assert.match(await pageA.textContent('#progress-status-text'), /^Übertrage .* von 4(\.\d+)? MB\.\.\.$/);
    // Still on its way (the whole upload takes half a minute).
    assert.notEqual(await line('langsam.bin').locator('.queue-percent').textContent(), '100%');
    await line('langsam.bin').locator('.queue-cancel').click();
    await line('langsam.bin').locator('.queue-state', { hasText: 'Abgebrochen' }).waitFor();
    await line('langsam.bin').locator('.recipient-chip', { hasText: 'Bea: abgebrochen' }).waitFor();
    await queueIdle();
  } finally {
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await cdp.detach();
  }
  await pageA.waitForTimeout(500);
  assert.ok(!existsSync(join(b.folder, 'langsam.bin')));
  assert.equal(await pageB.locator('#confirm-modal.hidden').count(), 1);  // never asked
  await pageA.click('#btn-clear-queue');
});

test('a chosen folder sends its files under their own names', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quorva-folder-'));
  mkdirSync(join(dir, 'Fotos', 'Urlaub'), { recursive: true });
  writeFileSync(join(dir, 'Fotos', 'liste.txt'), 'Liste');
  writeFileSync(join(dir, 'Fotos', 'Urlaub', 'strand.txt'), 'Strand');
  await chooseClient(pageA, 'Bea');
  await pageA.setInputFiles('#folder-input', join(dir, 'Fotos'));
  await line('Fotos/Urlaub/strand.txt').locator('.queue-sub', { hasText: 'kommt ohne Ordnerpfad als „strand.txt“ an' }).waitFor();
  await pageA.click('#btn-send');
  await answer(pageB, 'liste.txt');
  await answer(pageB, 'strand.txt');
  await line('Fotos/Urlaub/strand.txt').locator('.queue-state', { hasText: 'Gesendet' }).waitFor();
  assert.equal(readFileSync(join(b.folder, 'strand.txt'), 'utf8'), 'Strand');
  await queueIdle();
  await pageA.click('#btn-clear-queue');
});

test('a text, a link and code arrive on the other page as their cards', async () => {
  await chooseClient(pageA, 'Bea');
  const cases = [
    { text: 'Hallo Bea, <b>nur Text</b>', hint: 'geht als Text raus', card: '.clip-card .card-text' },
    { text: '  https://example.org/pfad?x=1&y=2  ', hint: 'geht als Link raus', card: '.clip-card a.card-link' },
    { text: 'if (a < b) return;', code: true, hint: 'geht als Code raus', card: '.clip-card pre.card-code' },
  ];
  for (const k of cases) {
    await pageA.fill('#snippet-text', k.text);
    if (k.code) await pageA.check('#snippet-code');
    await pageA.locator('#snippet-hint', { hasText: k.hint }).waitFor();
    await pageA.click('#btn-send-snippet');
    await pageB.locator('#confirm-modal:not(.hidden)').waitFor();
    await pageB.click('#btn-accept-transfer');
    await pageB.locator(k.card, { hasText: k.text.trim() }).waitFor();
    assert.ok(await waitFor(async () => (await pageA.inputValue('#snippet-text')) === ''));
  }
  assert.equal(await pageB.locator('a.card-link', { hasText: 'https://example.org/pfad?x=1&y=2' }).getAttribute('href'),
    'https://example.org/pfad?x=1&y=2');
  await queueIdle();
  await pageA.click('#btn-clear-queue');
});

// Counts notifications on a page that believes it is hidden.
function hiddenPage() {
  Object.defineProperty(document, 'hidden', { get: () => true });
  Object.defineProperty(document, 'visibilityState', { get: () => 'hidden' });
  window.notes = [];
  const Real = window.Notification;
  window.Notification = class extends Real {
    constructor(title, options) {
      super(title, options);
      window.notes.push({ title, body: options?.body, note: this });
    }
  };
}

test('a request and a voice message raise notifications while the page is hidden', async () => {
  const context = await browser.newContext();
  await context.grantPermissions(['notifications'], { origin: b.url });
  await context.addInitScript(hiddenPage);
  const hidden = await openPage(b, context);
  try {
    await chooseClient(pageA, 'Bea');
    await pageA.setInputFiles('#file-input', { name: 'im Hintergrund.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
    await pageA.click('#btn-send');
    assert.ok(await waitFor(() => hidden.evaluate(() => window.notes.length === 1)));
    const first = await hidden.evaluate(() => ({ title: window.notes[0].title, body: window.notes[0].body }));
    assert.deepEqual(first, { title: 'Eingehende Übertragung', body: 'Anna Gateway möchte dir „im Hintergrund.txt“ senden.' });
    // Clicking it brings the page up with the approval dialog open.
    await hidden.evaluate(() => window.notes[0].note.onclick());
    await hidden.locator('#confirm-modal:not(.hidden) #modal-filename', { hasText: 'im Hintergrund.txt' }).waitFor();
    await hidden.click('#btn-accept-transfer');
    await line('im Hintergrund.txt').locator('.queue-state', { hasText: 'Gesendet' }).waitFor();

    const form = new FormData();
    form.append('endpoint', '127.0.0.1:12346');
    form.append('targetName', 'Bea');
    form.append('type', 'walkieTalkie');
    form.append('file', new Blob([Buffer.from('RIFF....WAVEfmt ')]), 'WalkieTalkie_1.wav');
    assert.equal((await fetch(`http://127.0.0.1:${a.port}/api/send`, { method: 'POST', body: form })).status, 200);
    assert.ok(await waitFor(() => hidden.evaluate(() => window.notes.length === 2)));
    assert.deepEqual(await hidden.evaluate(() => [window.notes[1].title, window.notes[1].body]),
      ['Neue Sprachnachricht', 'Von Anna Gateway']);
    // The visible pages raise none.
    assert.equal(await pageB.evaluate(() => window.notes), undefined);
  } finally {
    await context.close();
  }
});
