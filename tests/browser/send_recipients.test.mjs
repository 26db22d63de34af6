// Several recipients, text snippets and desktop notifications. Three
// programs and the discovery server on loopback, one page each.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { waitFor } from './helpers.mjs';
import { answer, line, openPage, queueDone, startGroup } from './send_page.mjs';
import { chooseClient } from './walkie_page.mjs';

let group, a, b, c, browser, pageA, pageB, pageC;

before(async () => {
  group = await startGroup(['Anna', 'Bea', 'Cem']);
  [a, b, c] = group.programs;
  [pageA, pageB, pageC] = group.pages;
  browser = group.browser;
});

after(async () => {
  await group?.stop();
});

test('one file to two clients: one accepts, one declines, both answers shown', async () => {
  await chooseClient(pageA, 'Bea');
  await pageA.locator('.client-card', { hasText: 'Cem' }).click({ modifiers: ['Control'] });
  await pageA.locator('.client-card.selected', { hasText: 'Cem' }).waitFor();
  assert.equal(await pageA.textContent('#selected-target-name'), 'Bea, Cem');
  await pageA.setInputFiles('#file-input', { name: 'für beide.txt', mimeType: 'text/plain', buffer: Buffer.from('an zwei') });
  await pageA.click('#btn-send');
  const summary = pageA.locator('.toast', { hasText: "'für beide.txt': 1 von 2 Empfängern haben angenommen." })
    .waitFor({ timeout: 90000 });
  await Promise.all([answer(pageB, 'für beide.txt', true), answer(pageC, 'für beide.txt', false)]);
  const entry = line(pageA, 'für beide.txt');
  await entry.locator('.recipient-chip', { hasText: 'Bea: angenommen' }).waitFor();
  await entry.locator('.recipient-chip', { hasText: 'Cem: abgelehnt' }).waitFor();
  assert.equal(await entry.locator('.queue-state').textContent(), 'Gesendet an 1 von 2');
  await summary;
  assert.ok(existsSync(join(b.folder, 'für beide.txt')));
  assert.ok(!existsSync(join(c.folder, 'für beide.txt')));
  // The box on a card takes a recipient out again; a plain click chooses one alone.
  await pageA.locator('.client-card', { hasText: 'Cem' }).locator('.card-pick').click();
  await pageA.locator('#selected-target-name', { hasText: /^Bea$/ }).waitFor();
  assert.equal(await pageA.locator('.client-card.selected').count(), 1);
  await queueDone(pageA);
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
  await queueDone(pageA);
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
  const hidden = await openPage(context, b);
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
    await line(pageA, 'im Hintergrund.txt').locator('.queue-state', { hasText: 'Gesendet' }).waitFor();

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
