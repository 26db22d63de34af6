// The station list of the RADIO SENDER tab: the default list at first use,
// search and genre pills, their speed, the form, list maintenance, CSV import
// and export, and what happens when local storage cannot be used.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startProgram } from './helpers.mjs';
import { addStation, dialogs, exportCsv, importCsv, openRadio, row, search, stored, toast, visibleStations } from './radio-helpers.mjs';

const shippedCsv = readFileSync(join(import.meta.dirname, '..', '..', 'web', 'RadioStations_Import.csv'), 'utf8');

let a, browser, pageA, askA;

before(async () => {
  a = await startProgram(8080);
  browser = await launchBrowser();
  pageA = await browser.newPage();
  askA = dialogs(pageA);
  await openRadio(pageA, a);
});

after(async () => {
  await browser?.close();
  await a?.stop();
});

test('first use loads the 4,750 default stations, quotes undone, and stores them', async () => {
  await pageA.locator('#radio-badge', { hasText: '4750' }).waitFor();
  const list = await stored(pageA);
  assert.equal(list.length, 4750);
  assert.equal(await pageA.evaluate(() => localStorage.getItem('radio_stations_initialized')), 'true');
  assert.equal(new Set(list.map((s) => s.id)).size, 4750);
  assert.deepEqual(Object.keys(list[0]), ['id', 'name', 'streamURL', 'genre', 'country', 'tags']);
  // Empty genres become "Pop"; a quoted name loses its CSV quoting.
  const fbi = list.find((s) => s.streamURL === 'https://streamer.fbiradio.com/stream');
  assert.equal(fbi.name, '2FBI "FBi Radio" 94.5 FM Sydney, NSW');
  assert.equal(fbi.genre, 'Pop');
  assert.equal(fbi.country, 'AU');
  assert.match(fbi.id, /^\d+_[0-9a-z]{5}$/);
  await search(pageA, 'fbi radio');
  await row(pageA, '2FBI "FBi Radio" 94.5 FM Sydney, NSW').waitFor();
  const size = await pageA.evaluate(() => {
    const text = localStorage.getItem('radio_stations');
    return { chars: text.length, bytes: new TextEncoder().encode(text).length };
  });
  console.log(`# stored list: ${size.chars} characters (${size.bytes} bytes as UTF-8) for 4750 stations`);
  await search(pageA, '');
});

test('search and genre pills filter the list', async () => {
  const csvGenre = (line) => line.split(';')[2];  // no default name holds ";"
  const lines = shippedCsv.split('\r\n').filter(Boolean);
  const jazz = lines.filter((l) => csvGenre(l).trim().toLowerCase() === 'jazz').length;
  const pills = await pageA.locator('#genre-filter-pills .genre-pill').allTextContents();
  assert.equal(pills[0], 'ALL');
  const rest = pills.slice(1);
  assert.deepEqual(rest, [...rest].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0)));
  assert.equal(new Set(rest.map((p) => p.toUpperCase())).size, rest.length);
  assert.ok(rest.includes('Jazz') && rest.includes('Pop'));
  // Only genres many stations share: each pill stands for ten stations or
  // more, no frequency names a pill, and every genre that many share has one.
  const counts = new Map();
  for (const l of lines) {
    const g = csvGenre(l).trim().toLowerCase();
    if (g) counts.set(g, (counts.get(g) ?? 0) + 1);
  }
  for (const p of rest) assert.ok(counts.get(p.toLowerCase()) >= 10, p);
  assert.ok(!rest.some((p) => /^\d+(\s*(am|fm))?$/i.test(p)), rest.join(','));
  assert.ok(!rest.includes('1150 am') && !rest.includes('690 am'));
  for (const [g, n] of counts) if (n >= 12) assert.ok(rest.some((p) => p.toLowerCase() === g), g);
  // They wrap inside their box instead of running off its right edge.
  const overflow = await pageA.evaluate(() => {
    const box = document.getElementById('genre-filter-pills').getBoundingClientRect();
    return [...document.querySelectorAll('.genre-pill')].filter((p) => p.getBoundingClientRect().right > box.right + 0.5).map((p) => p.textContent);
  });
  assert.deepEqual(overflow, []);

  await pageA.locator('.genre-pill', { hasText: /^Jazz$/ }).click();
  await pageA.locator('.genre-pill.active', { hasText: /^Jazz$/ }).waitFor();
  const shown = await visibleStations(pageA);
  assert.equal(shown.length, jazz);
  assert.ok(shown.every((s) => s.genre.trim().toUpperCase() === 'JAZZ'));
  // Search looks through name, genre, country and tags, ignoring case; it
  // combines with the pill.
  for (const [text, check] of [
    ['SMOOTH', (s) => [s.name, s.genre, s.country, s.tags].join(' ').toLowerCase().includes('smooth')],
    ['us', (s) => [s.name, s.genre, s.country, s.tags].join(' ').toLowerCase().includes('us')],
  ]) {
    await search(pageA, text);
    const hits = await visibleStations(pageA);
    assert.ok(hits.length > 0 && hits.length < jazz, text);
    assert.ok(hits.every(check), text);
  }
  await pageA.locator('.genre-pill', { hasText: /^ALL$/ }).click();
  await search(pageA, '');
});

test('the full list renders and filters within 50 ms per keystroke (median, Chromium)', async () => {
  const t = await pageA.evaluate(async () => {
    const list = document.getElementById('radio-stations-list');
    const input = document.getElementById('radio-search-input');
    const settle = () => list.querySelector('.station-item, .radio-empty').getBoundingClientRect();
    const median = (xs) => xs.sort((x, y) => x - y)[xs.length >> 1];
    const pill = (genre) => document.querySelector(`.genre-pill[data-genre="${genre}"]`);
    // Each measurement starts on a laid-out page and ends once the rows are
    // laid out. The full list: from the Jazz pill back to ALL.
    const full = [];
    for (let i = 0; i < 15; i++) {
      pill('Jazz').click();
      settle();
      const start = performance.now();
      pill('ALL').click();
      settle();
      full.push(performance.now() - start);
    }
    const keys = [];
    for (const word of ['radio wien', 'classical', 'rock fm', 'vienna', 'jazz lounge', '']) {
      for (let i = 0; i <= word.length; i++) {
        settle();
        const start = performance.now();
        input.value = word.slice(0, i);
        input.dispatchEvent(new Event('input'));
        settle();
        keys.push(performance.now() - start);
      }
    }
    // Every change writes the whole list to local storage (not asserted).
    const { saveRadioStations } = await import('/js/radio_stations.js');
    const saves = [];
    for (let i = 0; i < 5; i++) {
      const start = performance.now();
      saveRadioStations();
      saves.push(performance.now() - start);
    }
    return { full: median(full), key: median(keys), keys: keys.length, save: median(saves) };
  });
  console.log(`# full list render (4750 stations): median ${t.full.toFixed(1)} ms; filter keystroke: median ${t.key.toFixed(1)} ms over ${t.keys} keystrokes; saving the list: median ${t.save.toFixed(1)} ms`);
  assert.ok(t.full < 50, `full render ${t.full} ms`);
  assert.ok(t.key < 50, `keystroke ${t.key} ms`);
  // Scrolling to the end shows the last station.
  await pageA.evaluate(() => { const l = document.getElementById('radio-stations-list'); l.scrollTop = l.scrollHeight; });
  const last = (await stored(pageA)).at(-1).name;
  await row(pageA, last).waitFor();
});

test('a search finds a station far down the list; clearing it shows the whole list from the top; scrolling brings further rows', async () => {
  const list = await stored(pageA);
  const far = list.at(-3);
  const names = () => pageA.locator('#radio-stations-list .station-name').allTextContents();
  // Only the rows in view are in the page, whatever the filter lets through.
  assert.ok((await names()).length < 40);
  await pageA.click('#radio-search-input');
  await pageA.keyboard.type(far.name);
  await row(pageA, far.name).first().waitFor();
  assert.ok((await visibleStations(pageA)).some((s) => s.id === far.id));
  // Cleared key by key as well as at once: the full list again, from its first station.
  for (const clear of [async () => { await pageA.keyboard.press('End'); for (let i = 0; i < far.name.length; i++) await pageA.keyboard.press('Backspace'); },
    async () => { await pageA.keyboard.press('Control+A'); await pageA.keyboard.press('Backspace'); }]) {
    await pageA.locator('#radio-search-input').fill(far.name);
    await row(pageA, far.name).first().waitFor();
    await clear();
    await pageA.locator('#radio-stations-list .station-item[data-index="0"] .station-name', { hasText: list[0].name }).waitFor();
    assert.equal((await visibleStations(pageA)).length, list.length);
    assert.equal(await pageA.inputValue('#radio-search-input'), '');
  }
  // Scrolling the list brings the rows further down into the page.
  const target = 150;
  assert.equal(await pageA.locator(`#radio-stations-list .station-item[data-index="${target}"]`).count(), 0);
  await pageA.evaluate((index) => {
    const l = document.getElementById('radio-stations-list');
    const rowHeight = l.querySelector('.station-item').offsetHeight + 6;
    l.scrollTop = index * rowHeight;
  }, target);
  await pageA.locator(`#radio-stations-list .station-item[data-index="${target}"] .station-name`, { hasText: list[target].name }).waitFor();
  await pageA.evaluate(() => { document.getElementById('radio-stations-list').scrollTop = 0; });
});

test('export then import of the same list imports nothing; plain rows export as they are', async () => {
  const csv = await exportCsv(pageA);
  const lines = csv.split('\r\n');
  assert.equal(lines.length, 4751);
  assert.equal(lines.at(-1), '');
  assert.ok(lines.includes('"2FBI ""FBi Radio"" 94.5 FM Sydney, NSW";https://streamer.fbiradio.com/stream;Pop;AU;'));
  assert.ok(lines.includes('Radio Polignano Web;https://sp3.server89.com:7018/;Pop;AD;'));
  await importCsv(pageA, 'RadioStations_Export.csv', csv);
  await toast(pageA, 'Keine neuen Sender importiert (alle existieren bereits).', 'info');
  assert.equal((await stored(pageA)).length, 4750);
  await importCsv(pageA, 'liste.json', csv);
  await toast(pageA, 'Ungültiges Dateiformat. Bitte wähle eine .csv oder .txt Datei.', 'error');
  await importCsv(pageA, 'leer.TXT', 'Name;URL\r\n\r\n');
  await toast(pageA, 'Keine gültigen Sender in der CSV-Datei gefunden.', 'error');
});

test('RESTORE DEFAULT asks, then replaces the stations of the user with the default list', async () => {
  await addStation(pageA, { name: 'Eigener Sender', streamURL: 'http://eigen.example/' });
  assert.equal((await stored(pageA)).length, 4751);
  askA.answer(false);
  await pageA.click('#btn-restore-default');
  assert.equal(askA.asked.at(-1), 'Alle aktuellen Frequenzen werden gelöscht und die Grundversion der Senderliste (4.750 Stationen) neu importiert. Fortfahren?');
  assert.equal((await stored(pageA)).length, 4751);
  askA.answer(true);
  await pageA.click('#btn-restore-default');
  await toast(pageA, '4750 Standard-Sender geladen!', 'success');
  const list = await stored(pageA);
  assert.equal(list.length, 4750);
  assert.ok(!list.some((s) => s.name === 'Eigener Sender'));
  assert.equal(await pageA.textContent('#radio-badge'), '4750');
});
