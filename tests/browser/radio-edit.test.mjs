// Editing the station list: the form, delete, clean duplicates, remove all,
// CSV import and export with the reading rules, and what happens when local
// storage cannot be read or written.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startProgram } from './helpers.mjs';
import { addStation, dialogs, exportCsv, importCsv, openRadio, removeAll, row, startEmpty, stored, toast, visibleStations } from './radio-helpers.mjs';

let a, browser, pageA, askA;

before(async () => {
  a = await startProgram(8080);
  browser = await launchBrowser();
  pageA = await browser.newPage();
  askA = dialogs(pageA);
  await startEmpty(pageA);
  await openRadio(pageA, a);
});

after(async () => {
  await browser?.close();
  await a?.stop();
});

test('remove all stays empty after a reload; add, edit, delete, pills by genre, clean duplicates', async () => {
  await addStation(pageA, { name: 'Weg damit', streamURL: 'http://weg.example/' });
  await row(pageA, 'Weg damit').waitFor();
  askA.answer(true);
  await pageA.click('#btn-clear-stations');
  assert.equal(askA.asked.at(-1), 'Möchtest du wirklich ALLE gespeicherten Sender löschen?');
  await toast(pageA, 'Alle Radiosender gelöscht.', 'success');
  await openRadio(pageA, a);
  await pageA.locator('.radio-empty').waitFor();
  assert.equal(await pageA.textContent('#radio-badge'), '0');
  assert.deepEqual(await stored(pageA), []);

  await addStation(pageA, { name: '  Klein <b>Pop</b> ', streamURL: 'http://pop.example/a', genre: 'pop', country: 'AT', tags: 'pop' });
  await toast(pageA, "Sender 'Klein <b>Pop</b>' hinzugefügt.", 'success');
  await addStation(pageA, { name: 'Gross Pop', streamURL: 'http://pop.example/b', genre: 'POP' });
  await addStation(pageA, { name: 'Doppelt', streamURL: ' HTTP://POP.example/A ', genre: 'Talk' });
  await addStation(pageA, { name: 'Ohne Genre', streamURL: 'http://none.example/' });
  assert.deepEqual(await pageA.locator('.genre-pill').allTextContents(), ['ALL', 'Pop', 'Talk', 'Uncategorized']);
  await pageA.locator('.genre-pill', { hasText: /^Pop$/ }).click();
  assert.deepEqual((await visibleStations(pageA)).map((s) => s.name), ['Klein <b>Pop</b>', 'Gross Pop']);
  await pageA.locator('.genre-pill', { hasText: 'Uncategorized' }).click();
  assert.deepEqual((await visibleStations(pageA)).map((s) => s.name), ['Ohne Genre']);
  await pageA.locator('.genre-pill', { hasText: /^ALL$/ }).click();
  const first = (await stored(pageA))[0];
  assert.match(first.id, /^\d+$/);
  assert.deepEqual({ ...first, id: '' }, { id: '', name: 'Klein <b>Pop</b>', streamURL: 'http://pop.example/a', genre: 'pop', country: 'AT', tags: 'pop' });

  // Edit: the form shows the values; saving replaces the station under its id.
  await row(pageA, 'Gross Pop').locator('[data-action=edit]').click();
  assert.equal(await pageA.textContent('#radio-form-title'), 'SENDER BEARBEITEN');
  assert.equal(await pageA.isVisible('#btn-cancel-edit'), true);
  assert.equal(await pageA.inputValue('#radio-genre'), 'POP');
  await pageA.fill('#radio-name', 'Gross Rock');
  await pageA.fill('#radio-genre', '');
  await pageA.click('#btn-save-station');
  await toast(pageA, "Sender 'Gross Rock' aktualisiert.", 'success');
  assert.equal(await pageA.textContent('#radio-form-title'), 'SENDER HINZUFÜGEN');
  assert.equal(await pageA.isVisible('#btn-cancel-edit'), false);
  const list = await stored(pageA);
  assert.equal(list.length, 4);
  assert.deepEqual({ ...list[1], id: '' }, { id: '', name: 'Gross Rock', streamURL: 'http://pop.example/b', genre: '', country: '', tags: '' });

  // Delete asks; no keeps the station.
  askA.answer(false);
  await row(pageA, 'Ohne Genre').locator('[data-action=delete]').click();
  assert.equal(askA.asked.at(-1), "Möchtest du den Sender 'Ohne Genre' wirklich löschen?");
  assert.equal((await stored(pageA)).length, 4);
  askA.answer(true);
  await row(pageA, 'Ohne Genre').locator('[data-action=delete]').click();
  await toast(pageA, 'Radiosender gelöscht.', 'success');
  assert.equal((await stored(pageA)).length, 3);

  // Duplicates by trimmed, lower-cased address: the first stays.
  askA.answer(true);
  await pageA.click('#btn-clean-duplicates');
  await toast(pageA, '1 doppelte Sender gelöscht.', 'success');
  assert.deepEqual((await stored(pageA)).map((s) => s.name), ['Klein <b>Pop</b>', 'Gross Rock']);
  askA.answer(true);
  await pageA.click('#btn-clean-duplicates');
  await toast(pageA, 'Keine Duplikate gefunden.', 'info');
  assert.equal(await pageA.textContent('#radio-badge'), '2');
});

// Each line of an imported file and what it gives (null: skipped).
const csvCases = [
  ['Name;URL;Genre;Land;Tags', null],
  ['NAME;http://kopf.example/', null],
  ['', null],
  ['   ', null],
  ['Nur ein Feld', null],
  [';http://ohne-name.example/', null],
  ['Ohne URL;  ', null],
  ['Kein Stream;ftp://files.example/a.mp3', null],
  ['Gross geschrieben;HTTP://gross.example/', null],
  ['Minimal;http://minimal.example/live', { name: 'Minimal', streamURL: 'http://minimal.example/live', genre: 'Importiert', country: '', tags: '' }],
  ['"Radio ""Nord"" 1";"http://nord.example/live;type=mp3";Rock;DE;"rock,nord"',
    { name: 'Radio "Nord" 1', streamURL: 'http://nord.example/live;type=mp3', genre: 'Rock', country: 'DE', tags: 'rock,nord' }],
  ['"""Fokus"" Radio";http://fokus.example/;News;AT;news', { name: '"Fokus" Radio', streamURL: 'http://fokus.example/', genre: 'News', country: 'AT', tags: 'news' }],
  ['  Blanks  ; http://blanks.example/ ;  Jazz ; CH ; jazz ', { name: 'Blanks', streamURL: 'http://blanks.example/', genre: 'Jazz', country: 'CH', tags: 'jazz' }],
  ['"Zwei\r\nZeilen";http://zeilen.example/;Talk;DE;talk', { name: 'Zwei\r\nZeilen', streamURL: 'http://zeilen.example/', genre: 'Talk', country: 'DE', tags: 'talk' }],
  ['Schon da;http://MINIMAL.example/live;Pop;AT;', 'duplicate'],
  ['Schon vorher;HTTP://pop.example/A', null],
  ['Auch schon vorher;http://POP.example/a;Pop', 'duplicate'],
];

test('CSV import follows the reading rules; export then import gives the same stations', async () => {
  const before = await stored(pageA);
  await importCsv(pageA, 'sender.csv', `\ufeff${csvCases.map(([line]) => line).join('\r\n')}\n`);
  const wanted = csvCases.filter(([, out]) => out && out !== 'duplicate').map(([, out]) => out);
  const dups = csvCases.filter(([, out]) => out === 'duplicate').length;
  await toast(pageA, `${wanted.length} Radiosender erfolgreich importiert!`, 'success');
  await pageA.locator('.console-line.success', { hasText: `[CSV Import] ${wanted.length} Sender importiert, ${dups} übersprungen (Duplikate).` }).waitFor();
  const list = await stored(pageA);
  const added = list.slice(before.length);
  assert.deepEqual(added.map(({ id, ...s }) => s), wanted);
  assert.ok(added.every((s) => /^\d+_[0-9a-z]{5}$/.test(s.id)));
  assert.equal(new Set(list.map((s) => s.id)).size, list.length);

  const csv = await exportCsv(pageA);
  assert.ok(csv.includes('\r\n"Radio ""Nord"" 1";"http://nord.example/live;type=mp3";Rock;DE;rock,nord\r\n'));
  assert.ok(csv.includes('\r\nMinimal;http://minimal.example/live;Importiert;Unknown;\r\n'));
  await removeAll(pageA, askA);
  assert.equal(askA.asked.at(-1), 'Möchtest du wirklich alle Frequenzen und Sektoren unwiderruflich aus der Datenbank löschen?');
  await importCsv(pageA, 'RadioStations_Export.csv', csv);
  await toast(pageA, `${list.length} Radiosender erfolgreich importiert!`, 'success');
  const back = (await stored(pageA)).map(({ id, ...s }) => s);
  // What the export fills in for empty fields ("Pop", "Unknown") comes back; nothing else changes.
  assert.deepEqual(back, list.map(({ id, ...s }) => ({ ...s, genre: s.genre || 'Pop', country: s.country || 'Unknown' })));
});

test('an unreadable stored list is kept as a backup; a save that fails says so', async () => {
  const page = await browser.newPage();
  await startEmpty(page);
  await openRadio(page, a);
  await page.evaluate(() => localStorage.setItem('radio_stations', '[{"id":"1","name":"Mein Sender"'));
  await openRadio(page, a);
  await toast(page, "Gespeicherte Senderliste ist unlesbar und wurde unter 'radio_stations_backup' gesichert.", 'error');
  assert.equal(await page.textContent('#radio-badge'), '4');
  await row(page, 'ORF Hitradio Ö3 | HQ').waitFor();
  await addStation(page, { name: 'Neu', streamURL: 'http://neu.example/' });
  const kept = await page.evaluate(() => ({ backup: localStorage.getItem('radio_stations_backup'), list: JSON.parse(localStorage.getItem('radio_stations')).length }));
  assert.deepEqual(kept, { backup: '[{"id":"1","name":"Mein Sender"', list: 5 });

  // Fill the origin's storage until the list no longer fits.
  await page.evaluate(() => {
    let size = 1 << 20;
    let filler = 0;
    while (size >= 1) {
      try { localStorage.setItem(`f${filler}`, 'x'.repeat(size)); filler++; } catch { size >>= 1; }
    }
  });
  await addStation(page, { name: 'Passt nicht mehr', streamURL: 'http://voll.example/' });
  await toast(page, 'Senderliste konnte nicht gespeichert werden (Browser-Speicher voll). Die Änderung geht beim Neuladen verloren.', 'error');
  await page.evaluate(() => localStorage.clear());
  await page.close();
});
