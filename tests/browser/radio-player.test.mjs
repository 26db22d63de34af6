// The radio player on a test stream served from loopback: badges, volume and
// mute, the equalizer filters, the spectrum, and the overlay when the browser
// cannot build the audio graph.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startProgram, waitFor } from './helpers.mjs';
import { addStation, openRadio, row, search, startEmpty, startLocalServer } from './radio-helpers.mjs';

let a, browser, pageA, local;

before(async () => {
  local = await startLocalServer();
  a = await startProgram(8080);
  browser = await launchBrowser();
  pageA = await browser.newPage();
  await startEmpty(pageA);
  await openRadio(pageA, a);
});

after(async () => {
  await browser?.close();
  await a?.stop();
  local?.close();
});

const graph = (page) => page.evaluate(async () => {
  const g = (await import('/js/radio_player.js')).audioGraph();
  const bins = new Uint8Array(g.analyserNode ? g.analyserNode.frequencyBinCount : 0);
  g.analyserNode?.getByteFrequencyData(bins);
  return {
    ctx: g.audioCtx?.state, bass: g.filterBass?.gain.value, mid: g.filterMid?.gain.value, treble: g.filterTreble?.gain.value,
    types: [g.filterBass?.type, g.filterMid?.type, g.filterTreble?.type], frequencies: [g.filterBass?.frequency.value, g.filterMid?.frequency.value, g.filterTreble?.frequency.value],
    fft: g.analyserNode?.fftSize, peak: Math.max(0, ...bins), sourceOfCurrent: !!g.audioSrc && g.audioSrc.mediaElement === g.currentAudioElement,
    cors: g.isCorsRestricted, volume: g.currentAudioElement?.volume,
  };
});

// How many canvas pixels are lit (not the dark background).
const litPixels = (page) => page.evaluate(() => {
  const c = document.getElementById('visualizer-canvas');
  if (!c.width || !c.height) return 0;
  const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let lit = 0;
  for (let i = 0; i < data.length; i += 4) if (data[i + 1] > 60) lit++;
  return lit;
});

test('the player plays a local stream through the equalizer and the visualizer', async () => {
  const badge = (text) => pageA.locator('#player-status', { hasText: new RegExp(`^${text}$`) }).waitFor();
  await addStation(pageA, { name: 'Testton', streamURL: `${local.base}/tone.wav`, genre: 'Test' });
  await addStation(pageA, { name: 'Testton Zwei', streamURL: `${local.base}/tone2.wav`, genre: 'Test' });
  await addStation(pageA, { name: 'Ohne CORS', streamURL: `${local.base}/nocors.wav`, genre: 'Test' });
  await addStation(pageA, { name: 'Verschwunden', streamURL: `${local.base}/gone`, genre: 'Test' });
  assert.equal(await pageA.isVisible('#radio-player-widget'), false);
  // A stream that is not there: the widget shows up with the error, no audio
  // graph yet. The bass set now reaches the filter once the graph is built.
  await search(pageA, 'Verschwunden');
  await row(pageA, 'Verschwunden').locator('[data-action=play]').click();
  await pageA.locator('#radio-player-widget').waitFor();
  await badge('ERROR');
  assert.equal(await pageA.textContent('#player-reason'), 'Sender nicht erreichbar oder Format nicht unterstützt.');
  assert.equal(await pageA.locator('#playing-pulse-dot.active').count(), 0);
  assert.equal((await graph(pageA)).ctx, undefined);
  await pageA.locator('#eq-bass').fill('6');
  assert.equal(await pageA.textContent('#eq-bass-val'), '+6dB');
  await pageA.locator('#eq-treble').fill('-6');
  assert.equal(await pageA.textContent('#eq-treble-val'), '-6dB');
  await search(pageA, 'testton');
  await row(pageA, 'Testton').first().locator('[data-action=play]').click();
  await badge('PLAYING');
  assert.equal(await pageA.textContent('#playing-station-name'), 'Testton');
  assert.equal(await pageA.locator('#playing-pulse-dot.active').count(), 1);
  assert.equal(await pageA.isVisible('#svg-pause'), true);
  assert.ok(await waitFor(async () => (await graph(pageA)).peak > 100), 'the analyser hears the tone');
  const g = await graph(pageA);
  assert.deepEqual({ bass: g.bass, mid: g.mid, treble: g.treble, types: g.types, frequencies: g.frequencies, fft: g.fft, src: g.sourceOfCurrent, cors: g.cors },
    { bass: 6, mid: 0, treble: -6, types: ['lowshelf', 'peaking', 'highshelf'], frequencies: [200, 1000, 4000], fft: 256, src: true, cors: false });
  assert.ok(await waitFor(async () => (await litPixels(pageA)) > 200), 'bars are drawn');
  await pageA.locator('#eq-mid').fill('3');
  assert.equal((await graph(pageA)).mid, 3);

  // Volume and mute.
  await pageA.locator('#volume-slider').fill('0');
  assert.equal(await pageA.isVisible('#svg-volume-muted'), true);
  assert.equal((await graph(pageA)).volume, 0);
  await pageA.locator('#volume-slider').fill('0.5');
  assert.equal(await pageA.isVisible('#svg-volume-on'), true);
  assert.equal((await graph(pageA)).volume, 0.5);
  await pageA.click('#btn-player-mute');
  assert.equal((await graph(pageA)).volume, 0);
  await pageA.click('#btn-player-mute');
  assert.equal((await graph(pageA)).volume, 0.5);

  // Pause keeps the last picture; play resumes.
  await pageA.click('#btn-player-play-pause');
  await badge('PAUSED');
  assert.equal(await pageA.isVisible('#svg-play'), true);
  await pageA.click('#btn-player-play-pause');
  await badge('PLAYING');

  // A second station runs through the same graph.
  await row(pageA, 'Testton Zwei').locator('[data-action=play]').click();
  await pageA.locator('#playing-station-name', { hasText: 'Testton Zwei' }).waitFor();
  await badge('PLAYING');
  assert.ok(await waitFor(async () => { const s = await graph(pageA); return s.sourceOfCurrent && s.peak > 100; }));

  // A stream without cross-origin access plays as plain audio: no graph for
  // it, the overlay says the spectrum is not available, no error.
  await search(pageA, 'Ohne CORS');
  await row(pageA, 'Ohne CORS').locator('[data-action=play]').click();
  await pageA.locator('#playing-station-name', { hasText: 'Ohne CORS' }).waitFor();
  await badge('PLAYING');
  await pageA.locator('#visualizer-cors-warning:not(.hidden)', { hasText: 'Visualisierung für diesen Sender nicht verfügbar' }).waitFor();
  assert.equal(await pageA.isVisible('#player-reason'), false);
  const plain = () => pageA.evaluate(async () => {
    const g = (await import('/js/radio_player.js')).audioGraph();
    return { time: g.currentAudioElement.currentTime, crossOrigin: g.currentAudioElement.crossOrigin, src: !!g.audioSrc, cors: g.isCorsRestricted };
  });
  const start = await plain();
  assert.deepEqual({ ...start, time: 0 }, { time: 0, crossOrigin: null, src: false, cors: true });
  assert.ok(await waitFor(async () => (await plain()).time > start.time + 0.3), 'the stream goes on playing');
  if (process.env.FIGS) await pageA.locator('#radio-player-widget').screenshot({ path: `${process.env.FIGS}/radio-no-cors.png` });
  // A station with cross-origin access afterwards has its graph again.
  await search(pageA, 'Testton');
  await row(pageA, 'Testton').first().locator('[data-action=play]').click();
  await pageA.locator('#playing-station-name', { hasText: /^Testton$/ }).waitFor();
  await badge('PLAYING');
  await pageA.locator('#visualizer-cors-warning.hidden').waitFor({ state: 'attached' });
  assert.ok(await waitFor(async () => (await graph(pageA)).sourceOfCurrent));
  await search(pageA, '');
});

test('without an audio graph the stream still plays and the overlay says why', async () => {
  const page = await browser.newPage();
  await startEmpty(page);
  // A browser that refuses the audio graph.
  await page.addInitScript(() => { window.AudioContext = class { constructor() { throw new Error('kein Audio-Graph'); } }; });
  await openRadio(page, a);
  await addStation(page, { name: 'Testton', streamURL: `${local.base}/tone.wav` });
  await search(page, 'Testton');
  await row(page, 'Testton').locator('[data-action=play]').click();
  await page.locator('#player-status', { hasText: 'PLAYING' }).waitFor();
  await page.locator('#visualizer-cors-warning:not(.hidden)', { hasText: 'Visualizer & EQ inaktiv (CORS-Einschränkung)' }).waitFor();
  const playing = () => page.evaluate(async () => (await import('/js/radio_player.js')).audioGraph().currentAudioElement.currentTime);
  const at = await playing();
  assert.ok(await waitFor(async () => (await playing()) > at + 0.3), 'the stream goes on playing');
  await page.close();
});
