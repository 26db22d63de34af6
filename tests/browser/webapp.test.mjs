// The web app as a user meets it: two programs and the discovery server on
// loopback, one page for each.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openPage, startGroup } from './group.mjs';
import { launchBrowser, peerPort, sendPacket, waitFor } from './helpers.mjs';
import { chooseClient } from './walkie_page.mjs';

const shots = join(tmpdir(), 'quorva-screenshots');
mkdirSync(shots, { recursive: true });
console.log(`# screenshots in ${shots}`);

let group, a, b, browser, pageA, pageB;

before(async () => {
  group = await startGroup(['Anna', 'Bea']);
  [a, b] = group.programs;
  browser = await launchBrowser();
  pageA = await openPage(browser, a, { viewport: { width: 1440, height: 1000 } });
  pageB = await openPage(browser, b, { viewport: { width: 1440, height: 1000 } });
});

after(async () => {
  await browser?.close();
  await group?.stop();
});

test('the page shows its shell, status, the other client and the log', async () => {
  assert.equal(await pageA.title(), 'P2P FARSPAN // QUORVA');
  await pageA.getByText('SECURE SECURE DECENTRALIZED DATASTREAM // NO GATEWAYS').waitFor();
  await pageA.locator('#stat-status', { hasText: 'CONNECTED' }).waitFor();
  assert.equal(await pageA.textContent('#stat-group-id'), 'TEAM');
  await pageA.locator('.client-card', { hasText: 'Bea' }).waitFor();
  assert.equal(await pageA.textContent('#stat-peers-count'), '1');
  assert.equal(await pageA.textContent('#my-client-name'), 'Anna');
  await pageA.locator('#console-logs .console-line.system', { hasText: 'P2P Engine initialisiert' }).first().waitFor();
  await pageA.screenshot({ path: join(shots, 'start-1440.png'), fullPage: true });
  await pageA.setViewportSize({ width: 900, height: 1000 });
  await pageA.screenshot({ path: join(shots, 'start-900.png'), fullPage: true });
  await pageA.setViewportSize({ width: 1440, height: 1000 });
});

test('shared helpers format times, sizes, icons and markup', async () => {
  const got = await pageA.evaluate(async () => {
    const { escapeHtml, formatBytes, formatRelativeTime, getFileIconSvg } = await import('/js/dom.js');
    const now = Math.floor(Date.now() / 1000);
    return {
      times: [0, now - 5, now - 6, now - 60, now - 3599, now - 3600, now - 2 * 86400, now + 30].map(formatRelativeTime),
      sizes: [0, 1023, 1024, 1536, 1572864, 5 * 1024 ** 4].map(formatBytes),
      escaped: escapeHtml(`<a href="x" onclick='y'>&</a>`),
      icons: ['a.radio', 'b.JPG', 'c.tar', 'd.mkv', 'e.flac', 'f.md', 'g.exe', 'pdf'].map((n) => getFileIconSvg(n).match(/icon-(\w+)/)[1]),
    };
  });
  assert.deepEqual(got.times, ['Nie', 'Aktiv', 'vor 6s', 'vor 1m', 'vor 59m', 'vor 1h', 'vor 48h', 'Aktiv']);
  assert.deepEqual(got.sizes, ['0 Bytes', '1023 Bytes', '1 KB', '1.5 KB', '1.5 MB', '5120 GB']);
  assert.equal(got.escaped, '&lt;a href=&quot;x&quot; onclick=&#039;y&#039;&gt;&amp;&lt;/a&gt;');
  assert.deepEqual(got.icons, ['radio', 'image', 'archive', 'video', 'audio', 'document', 'file', 'document']);
  await pageA.evaluate(async () => {
    const { showToast, writeLog } = await import('/js/dom.js');
    showToast('<i>kursiv</i>', 'warning');
    writeLog('<b>fett</b>', 'info');
  });
  await pageA.locator('.toast-message', { hasText: '<i>kursiv</i>' }).waitFor();
  await pageA.locator('.console-line.info', { hasText: '<b>fett</b>' }).waitFor();
});

test('a file goes from A to B with progress, approval and history', async () => {
  await pageA.locator('.client-card', { hasText: 'Bea' }).click();
  await pageA.locator('#selected-target-badge:not(.hidden)').waitFor();
  const content = Buffer.from('Inhalt der Datei <b>fett</b>\n'.repeat(5000));
  await pageA.setInputFiles('#file-input', { name: 'Bericht <1>.txt', mimeType: 'text/plain', buffer: content });
  assert.equal(await pageA.isDisabled('#btn-send'), false);
  await pageA.click('#btn-send');
  await pageB.locator('#confirm-modal:not(.hidden)').waitFor();
  assert.equal(await pageB.textContent('#modal-sender'), 'Anna Gateway');
  assert.equal(await pageB.textContent('#modal-filename'), 'Bericht <1>.txt');
  assert.equal(await pageB.textContent('#modal-filesize'), '141.6 KB');
  // The upload is complete while B decides: the bar stands at 100%.
  await pageA.locator('#progress-percent', { hasText: '100%' }).waitFor();
  assert.equal(await pageA.evaluate(() => document.getElementById('send-progress-bar').style.width), '100%');
  await pageB.screenshot({ path: join(shots, 'approval-modal.png') });
  await pageB.click('#btn-accept-transfer');
  await pageA.locator('.toast-success', { hasText: "Datei 'Bericht <1>.txt' erfolgreich gesendet!" }).waitFor();
  const card = pageB.locator('.clip-card', { hasText: 'Bericht <1>.txt' });
  await card.waitFor();
  const [download] = await Promise.all([pageB.waitForEvent('download'), card.getByText('LADEN').click()]);
  assert.deepEqual(readFileSync(await download.path()), content);
  assert.match(download.suggestedFilename(), /^Bericht .1.\.txt$/);  // Chrome replaces < and > when saving
  await pageB.screenshot({ path: join(shots, 'history.png'), fullPage: true });
});

test('a declined file shows the refusal on the sender', async () => {
  await chooseClient(pageA, 'Bea');
  await pageA.setInputFiles('#file-input', { name: 'nein.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
  await pageA.click('#btn-send');
  await pageB.locator('#confirm-modal:not(.hidden)').waitFor();
  await pageB.click('#btn-decline-transfer');
  await pageA.locator('.toast-error', { hasText: 'Fehler: Übertragung abgelehnt durch Bea Gateway (Status: rejected)' }).last().waitFor();
});

test('a second request waits behind the first; an ended request closes the modal', async () => {
  const port = await peerPort(b);
  const packet = (id, name) => ({ type: 'file', deviceName: 'Tom Gateway', textContent: name, fileData: 'eA==', status: 'pending', requestID: id });
  const first = sendPacket(port, packet('req-1', 'erste.txt'));
  await pageB.locator('#modal-filename', { hasText: 'erste.txt' }).waitFor();
  const second = sendPacket(port, packet('req-2', 'zweite.txt'));
  await pageB.locator('#modal-queue-count:not(.hidden)', { hasText: 'Anfrage 1 von 2' }).waitFor();
  assert.equal(await pageB.locator('#modal-filename').textContent(), 'erste.txt');
  await pageB.click('#btn-decline-transfer');
  await first;  // answered: declined by the user
  await pageB.locator('#modal-filename', { hasText: 'zweite.txt' }).waitFor();
  await pageB.locator('#modal-queue-count.hidden').waitFor({ state: 'attached' });
  await pageB.locator('.console-line', { hasText: 'Datei-Übertragung abgelehnt (ID: req-1)' }).waitFor();
  // The request ends elsewhere (as after the 60 s timeout): the modal closes.
  assert.equal((await b.api('/api/decline', { requestID: 'req-2' })).status, 200);
  await second;
  await pageB.locator('#confirm-modal.hidden').waitFor({ state: 'attached' });
  await pageB.locator('.toast', { hasText: 'Übertragungsanfrage abgelaufen oder abgelehnt.' }).waitFor();
});

test('texts, links and code render safely in the history', async () => {
  const port = await peerPort(b);
  const entries = [
    { type: 'text', textContent: '<img src=x onerror="window.pwned=1">Hallo' },
    { type: 'link', textContent: 'https://example.org/seite?a=1&b=2' },
    { type: 'url', textContent: 'javascript:alert(1)' },
    { type: 'code', textContent: 'if (a < b) { return "<script>"; }' },
  ];
  for (const [i, e] of entries.entries()) {
    const id = `t-${i}`;
    const sent = sendPacket(port, { ...e, deviceName: '<b>Mallory</b> Gateway', status: 'pending', requestID: id });
    await waitFor(async () => (await b.api('/api/accept', { requestID: id })).status === 200);
    await sent;
  }
  await pageB.locator('.clip-card', { hasText: 'if (a < b)' }).waitFor();
  assert.equal(await pageB.evaluate(() => window.pwned), undefined);
  assert.equal(await pageB.locator('.clip-card img').count(), 0);
  await pageB.locator('.clip-card .card-text', { hasText: '<img src=x onerror="window.pwned=1">Hallo' }).waitFor();
  assert.equal(await pageB.locator('a.card-link').getAttribute('href'), 'https://example.org/seite?a=1&b=2');
  await pageB.locator('.clip-card .card-text', { hasText: 'javascript:alert(1)' }).waitFor();
  assert.equal(await pageB.locator('a.card-link').count(), 1);
  assert.equal(await pageB.locator('.type-badge.type-link').count(), 2);
  await pageB.locator('pre.card-code', { hasText: 'return "<script>"' }).waitFor();
  await pageB.locator('.card-sender', { hasText: '<b>Mallory</b> Gateway' }).first().waitFor();
});

test('settings: a new name and a new group through the chooser', async () => {
  await pageA.click('#btn-toggle-settings');
  await pageA.locator('#settings-panel:not(.collapsed)').waitFor();
  await pageA.selectOption('#groupIdSelect', '__custom__');
  assert.equal(await pageA.isVisible('#groupId'), true);
  await pageA.fill('#peerName', 'Anna Neu');
  // A status refresh must not overwrite the field being edited.
  await pageA.focus('#peerName');
  await pageA.evaluate(async () => (await import('/js/header.js')).loadStatus());
  assert.equal(await pageA.inputValue('#peerName'), 'Anna Neu');
  await pageA.fill('#groupId', '   ');  // passes "required", empty once trimmed
  await pageA.click('#settings-form button[type=submit]');
  await pageA.locator('.toast-error', { hasText: 'Bitte wähle eine Gruppe aus' }).waitFor();
  await pageA.fill('#groupId', 'Nordlicht');
  // The 30 s status refresh may have refilled the name meanwhile (the field
  // had lost the focus); type it again as a user would.
  await pageA.fill('#peerName', 'Anna Neu');
  await pageA.click('#settings-form button[type=submit]');
  await pageA.locator('.toast-success', { hasText: 'Client-Einstellungen erfolgreich aktualisiert!' }).waitFor();
  await pageA.locator('#stat-group-id', { hasText: 'NORDLICHT' }).waitFor();
  assert.equal(await pageA.textContent('#my-client-name'), 'Anna Neu');
  const status = await (await a.api('/api/status')).json();
  assert.equal(status.PeerName, 'Anna Neu');
  assert.equal(status.GroupID, 'Nordlicht');
  await pageA.screenshot({ path: join(shots, 'settings.png'), fullPage: true });
});

test('the event stream comes back after the program restarts', async () => {
  const opened = () => pageB.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).count();
  const before = await opened();
  await b.stop();
  // Chromium keeps the stream in its own reconnecting state while the
  // program is away; the page reconnects once it is back.
  await pageB.waitForTimeout(1000);
  b = await group.restart(1);
  assert.ok(await waitFor(async () => (await opened()) > before, 20000));
  // Events flow again: a log line of the restarted program arrives live.
  await b.join();
  await pageB.locator('.console-line', { hasText: 'Einstellungen aktualisiert: Name=Bea' }).last().waitFor();
});

// When the page first shows status, peers and history, in milliseconds since
// navigation start, taken inside the page (no polling delay of the test).
function markFilled() {
  window.filledAt = new Promise((resolve) => {
    const filled = () => document.querySelector('#stat-status.connected') && document.querySelector('.client-card') &&
      document.querySelector('.clip-card');
    const watch = new MutationObserver(() => {
      if (!filled()) return;
      watch.disconnect();
      resolve(performance.now());
    });
    watch.observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
  });
}

test('page load: status, peers and history filled (median of 5)', async () => {
  await a.join();  // back into B's group after the settings test
  await b.join();
  assert.ok(await waitFor(async () => JSON.stringify(await (await b.api('/api/peers')).json()).includes('Anna')));
  // A history entry of this test's own: the page waits for one.
  const sent = sendPacket(await peerPort(b), { type: 'text', textContent: 'Eintrag für die Ladezeit', deviceName: 'Tom Gateway',
    status: 'pending', requestID: 'load-1' });
  assert.ok(await waitFor(async () => (await b.api('/api/accept', { requestID: 'load-1' })).status === 200));
  await sent;
  await pageB.addInitScript(markFilled);
  const times = [];
  const inPage = [];
  for (let i = 0; i < 5; i++) {
    const start = Date.now();
    await pageB.goto(b.url + '/');
    await pageB.locator('#stat-status', { hasText: 'CONNECTED' }).waitFor();
    await pageB.locator('.client-card').first().waitFor();
    await pageB.locator('.clip-card').first().waitFor();
    times.push(Date.now() - start);
    inPage.push(Math.round(await pageB.evaluate(() => window.filledAt)));
    // Reloaded once the page has finished starting, as a person would.
    await pageB.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
  }
  const median = (list) => [...list].sort((x, y) => x - y)[2];
  console.log(`# page load with status, peers and history: median ${median(times)} ms (${times.join(', ')})`);
  console.log(`# the same seen inside the page from navigation start: median ${median(inPage)} ms (${inPage.join(', ')})`);
  assert.ok(median(times) < 3000);
  assert.ok(median(inPage) < 3000);
});

// The group chooser asks the discovery server through the program, which may
// take seconds; status, peers and history do not wait for it.
test('a slow group list holds up nothing else', async () => {
  const page = await browser.newPage({ viewport: { width: 1440, height: 1000 } });
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/groups', async (route) => { await held; await route.continue(); });
  try {
    await page.goto(b.url + '/');
    await page.locator('#stat-status', { hasText: 'CONNECTED' }).waitFor({ timeout: 5000 });
    await page.locator('.client-card').first().waitFor({ timeout: 5000 });
    await page.locator('.clip-card').first().waitFor({ timeout: 5000 });
    assert.equal(await page.locator('#groupIdSelect option').count(), 0);
    release();
    await page.locator('#groupIdSelect option').first().waitFor({ state: 'attached' });
  } finally {
    release();
    await page.close();
  }
});
