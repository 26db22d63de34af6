// Pieces of the radio browser tests: a local stream server that also stands
// in for the public radio directory, and the user's steps in the radio tab.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { toneWav } from './helpers.mjs';

// Stream server and stand-in for the public radio directory on one port:
// /tone.wav (with CORS), /nocors.wav (without), /gone (404), and
// /json/stations/search answering with the hits of `directoryHits`.
export async function startLocalServer() {
  const wav = toneWav(60);  // a loud 1 kHz tone
  const queries = [];
  let hits = [];
  let directoryStatus = 200;
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/tone.wav' || url.pathname === '/tone2.wav') {
      res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': wav.length, 'Access-Control-Allow-Origin': '*' });
      return res.end(wav);
    }
    if (url.pathname === '/nocors.wav') {
      res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': wav.length });
      return res.end(wav);
    }
    if (url.pathname === '/json/stations/search') {
      queries.push(Object.fromEntries(url.searchParams));
      res.writeHead(directoryStatus, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
      return res.end(JSON.stringify(hits));
    }
    res.writeHead(404, { 'Access-Control-Allow-Origin': '*' });
    res.end('nicht da');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base, queries,
    setHits: (list, status = 200) => { hits = list; directoryStatus = status; },
    close: () => { server.closeAllConnections(); server.close(); },
  };
}

// Answers the page's confirm() questions in order (true: yes); records them.
export function dialogs(page) {
  const answers = [];
  const asked = [];
  page.on('dialog', (d) => {
    asked.push(d.message());
    const yes = answers.length ? answers.shift() : false;
    (yes ? d.accept() : d.dismiss()).catch(() => {});
  });
  return { answer: (...list) => answers.push(...list), asked };
}

// Toasts stay 4 s; on a busy machine a step can take longer than that. The
// page records every toast it shows, and toast() waits for the next one that
// matches (after the last one matched on this page).
const recording = new WeakSet();
const seen = new WeakMap();

async function recordToasts(page) {
  if (recording.has(page)) return;
  recording.add(page);
  await page.addInitScript(() => {
    window.shownToasts = [];
    const keep = (node) => {
      if (node.classList?.contains('toast')) window.shownToasts.push({ cls: node.className, text: node.textContent });
    };
    const whole = new MutationObserver(() => {
      const box = document.getElementById('toast-container');
      if (!box) return;
      whole.disconnect();
      [...box.children].forEach(keep);
      new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach(keep))).observe(box, { childList: true });
    });
    whole.observe(document, { childList: true, subtree: true });
  });
}

export async function toast(page, text, type = '') {
  const from = seen.get(page) ?? 0;
  const found = await page.waitForFunction(([t, ty, start]) => {
    const i = window.shownToasts.findIndex((x, k) => k >= start && x.text.includes(t) && (!ty || x.cls.split(' ').includes(`toast-${ty}`)));
    return i >= 0 ? i + 1 : false;
  }, [text, type, from], { timeout: 30000 });
  seen.set(page, await found.jsonValue());
}
export const row = (page, name) => page.locator('.station-item', { has: page.locator('.station-name', { hasText: name }) });
export const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('radio_stations')));
export const visibleStations = (page) => page.evaluate(async () => (await import('/js/radio_stations.js')).getVisibleStations());

export async function openRadio(page, program) {
  await recordToasts(page);
  seen.delete(page);
  await page.goto(program.url + '/');
  await page.click('#tab-radio-mode');
}

export async function search(page, text) {
  await page.fill('#radio-search-input', text);
}

export async function addStation(page, s) {
  await page.fill('#radio-name', s.name);
  await page.fill('#radio-url', s.streamURL);
  await page.fill('#radio-genre', s.genre ?? '');
  await page.fill('#radio-country', s.country ?? '');
  await page.fill('#radio-tags', s.tags ?? '');
  await page.click('#btn-save-station');
}

export async function chooseBea(page) {
  const card = page.locator('.client-card', { hasText: 'Bea' });
  if (!(await card.evaluate((el) => el.classList.contains('selected')))) await card.click();
  await page.locator('.client-card.selected', { hasText: 'Bea' }).waitFor();
}

export async function exportCsv(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-export-csv')]);
  assert.equal(download.suggestedFilename(), 'RadioStations_Export.csv');
  return readFileSync(await download.path(), 'utf8');
}

export const importCsv = (page, name, text) => page.setInputFiles('#csv-file-input', { name, mimeType: 'text/csv', buffer: Buffer.from(text) });

export async function removeAll(page, asking) {
  asking.answer(true);
  await page.click('#btn-remove-all');
  await page.locator('.radio-empty', { hasText: 'Keine Radiosender gefunden.' }).waitFor();
}

// ---------------------------------------------------------------- set-up

// Starts a page with an empty, initialized list instead of the default list
// (the first-use load is tested on its own).
export async function startEmpty(page) {
  await page.addInitScript(() => {
    if (localStorage.getItem('radio_stations_initialized')) return;
    localStorage.setItem('radio_stations', '[]');
    localStorage.setItem('radio_stations_initialized', 'true');
  });
}
