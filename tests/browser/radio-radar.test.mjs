// The station radar: a search in a local stand-in for the public radio
// directory, the program's stream check, the questions, and the import rules.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startProgram } from './helpers.mjs';
import { addStation, dialogs, openRadio, row, search, startEmpty, startLocalServer, stored, toast } from './radio-helpers.mjs';

let a, browser, pageA, askA, local;

before(async () => {
  local = await startLocalServer();
  a = await startProgram(8080);
  browser = await launchBrowser();
  pageA = await browser.newPage();
  askA = dialogs(pageA);
  await startEmpty(pageA);
  await openRadio(pageA, a);
  await addStation(pageA, { name: 'Klein <b>Pop</b>', streamURL: 'http://pop.example/a', genre: 'pop' });
});

after(async () => {
  await browser?.close();
  await a?.stop();
  local?.close();
});

const hits = [
  { name: 'Jazz Radar Eins', url: 'http://ignored.example/', url_resolved: '', tags: 'jazz, smooth ,,lounge', country: 'Austria', codec: 'MP3', bitrate: 128 },
  { name: 'Radar Offline', url_resolved: 'REPLACED/gone', tags: 'news', country: '', codec: '', bitrate: 0 },
  { name: '  KLEIN <b>pop</b>  ', url_resolved: 'http://anders.example/', tags: '', country: 'DE' },
  { name: '', url_resolved: 'REPLACED/tone2.wav?nochmal=1', tags: '', codec: 'AAC' },
  { name: 'Zwilling', url_resolved: 'REPLACED/tone.wav?zwilling=1', tags: 'TWIN' },
  { name: 'Zwilling', url_resolved: 'REPLACED/tone.wav?zwilling=1', tags: 'TWIN' },
  { name: '<img src=x onerror="window.pwned=1">', url_resolved: 'REPLACED/gone?x', tags: '<b>x</b>' },
];

test('the radar searches a directory, checks streams and imports hits', async () => {
  const list = hits.map((h) => ({ ...h, url_resolved: (h.url_resolved || '').replace('REPLACED', local.base), url: h.url ?? '' }));
  list[0].url = `${local.base}/tone.wav?jazz=1`;
  local.setHits(list);
  await pageA.evaluate(async (base) => (await import('/js/radio_radar.js')).setRadarDirectory(base), local.base);
  await pageA.click('#btn-open-radar-wizard');
  await pageA.locator('#api-radar-wizard-modal:not(.hidden)').waitFor();
  assert.equal(await pageA.evaluate(() => document.activeElement.id), 'radar-search-input');
  await pageA.locator('#radar-results-container', { hasText: 'Gib einen Suchbegriff ein und scanne den globalen Äther...' }).waitFor();

  await pageA.fill('#radar-search-input', '   ');
  await pageA.click('#btn-radar-search');
  await pageA.locator('.radar-message.text-red', { hasText: 'Bitte gib einen Suchbegriff ein.' }).waitFor();
  assert.equal(local.queries.length, 0);

  await pageA.fill('#radar-search-input', ' Jazz & Pop ');
  await pageA.press('#radar-search-input', 'Enter');
  await pageA.locator('.radar-row').first().waitFor();
  assert.deepEqual(local.queries.at(-1), { name: 'Jazz & Pop', limit: '30' });
  const rows = pageA.locator('.radar-row');
  assert.equal(await rows.count(), hits.length);
  assert.deepEqual(await rows.nth(0).locator('.genre-badge').allTextContents(), ['jazz', 'smooth']);
  assert.deepEqual(await rows.nth(0).locator('.radar-details span').allTextContents(), ['Austria', 'MP3 / 128 kbps']);
  assert.equal(await rows.nth(3).locator('.radar-name').textContent(), 'Unbenannt');
  assert.deepEqual(await rows.nth(3).locator('.radar-details span').allTextContents(), ['AAC']);
  // The name matches a stored station ignoring case and outer blanks.
  await rows.nth(2).locator('.radar-imported', { hasText: 'IMPORTED' }).waitFor();
  assert.equal(await pageA.evaluate(() => window.pwned), undefined);

  const count = async () => (await stored(pageA)).length;
  const start = await count();
  // Online: imported at once, genre from the first tag.
  await rows.nth(0).getByText('IMPORT', { exact: true }).click();
  await rows.nth(0).locator('.radar-imported').waitFor();
  await toast(pageA, "Radiosender 'Jazz Radar Eins' importiert!", 'success');
  const jazz = (await stored(pageA)).at(-1);
  assert.deepEqual({ ...jazz, id: '' }, { id: '', name: 'Jazz Radar Eins', streamURL: `${local.base}/tone.wav?jazz=1`, genre: 'Jazz', country: 'Austria', tags: 'jazz, smooth ,,lounge' });
  assert.match(jazz.id, /^\d+_[0-9a-z]{5}$/);

  // Offline: asked; no brings the button back, yes imports.
  askA.answer(false);
  await rows.nth(1).getByText('IMPORT', { exact: true }).click();
  await rows.nth(1).getByText('IMPORT', { exact: true }).waitFor();
  assert.equal(askA.asked.at(-1), 'Stream offline!\n\nDer Sender "Radar Offline" reagiert nicht auf Verbindungstests. Möchtest du ihn trotzdem importieren?');
  assert.equal(await count(), start + 1);
  askA.answer(true);
  await rows.nth(1).getByText('IMPORT', { exact: true }).click();
  await rows.nth(1).locator('.radar-imported').waitFor();
  assert.deepEqual((await stored(pageA)).at(-1).genre, 'News');

  // No tags, no name, no country.
  await rows.nth(3).getByText('IMPORT', { exact: true }).click();
  await rows.nth(3).locator('.radar-imported').waitFor();
  const unnamed = (await stored(pageA)).at(-1);
  assert.deepEqual([unnamed.name, unnamed.genre, unnamed.country, unnamed.tags], ['Unbenannt', 'Importiert', 'Unknown', '']);

  // The same hit twice in quick succession is added once.
  await pageA.evaluate(() => {
    const rows = document.querySelectorAll('.radar-row');
    rows[4].querySelector('.radar-import').click();
    rows[5].querySelector('.radar-import').click();
  });
  await rows.nth(4).locator('.radar-imported').waitFor();
  await rows.nth(5).locator('.radar-imported').waitFor();
  assert.equal((await stored(pageA)).filter((s) => s.name === 'Zwilling').length, 1);
  assert.equal((await stored(pageA)).at(-1).genre, 'Twin');
  await search(pageA, 'zwilling');
  await row(pageA, 'Zwilling').waitFor();

  // No hits, and a directory that fails.
  local.setHits([]);
  await pageA.click('#btn-radar-search');
  await pageA.locator('.radar-message', { hasText: 'Keine Signale im Orbit gefunden.' }).waitFor();
  local.setHits({ error: 'kaputt' }, 500);
  await pageA.click('#btn-radar-search');
  await pageA.locator('.radar-message.text-red', { hasText: 'Verbindung zum globalen Register fehlgeschlagen.' }).waitFor();
  assert.equal(await pageA.isVisible('#api-radar-wizard-modal'), true);
  await pageA.click('#btn-close-radar-wizard');
  await pageA.locator('#api-radar-wizard-modal.hidden').waitFor({ state: 'attached' });
});

test('when the stream check cannot be reached the radar asks before importing', async () => {
  local.setHits([{ name: 'Ohne Pruefung', url_resolved: `${local.base}/tone.wav?ohne=1`, tags: 'rock' }]);
  await pageA.click('#btn-open-radar-wizard');
  await pageA.fill('#radar-search-input', 'pruefung');
  await pageA.click('#btn-radar-search');
  const hit = pageA.locator('.radar-row', { hasText: 'Ohne Pruefung' });
  await hit.waitFor();
  await a.stop();  // the program is gone: the page's check fails
  askA.answer(true);
  await hit.getByText('IMPORT', { exact: true }).click();
  await hit.locator('.radar-imported').waitFor();
  assert.equal(askA.asked.at(-1), 'Stream check failed!\n\nVerbindungstest fehlgeschlagen. Möchtest du "Ohne Pruefung" trotzdem importieren?');
  assert.deepEqual((await stored(pageA)).at(-1).name, 'Ohne Pruefung');
  a = null;
});
