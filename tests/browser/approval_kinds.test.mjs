// The approval dialog says what arrives: a text, a link or a radio station,
// with a short preview shown as text (never as markup); a received station
// gets a card with its name and a play button.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, peerPort, sendPacket, startProgram } from './helpers.mjs';

let b, browser, page;
const figs = process.env.QUORVA_FIGS;

before(async () => {
  b = await startProgram(8080);
  await b.api('/api/settings', { PeerName: 'Bea', GroupID: 'Team', Port: 12346, DiscoveryURL: 'http://localhost:8700' });
  browser = await launchBrowser({ fakeMedia: false });
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(b.url);
  await page.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
});

after(async () => {
  await browser?.close();
  await b?.stop();
});

const station = JSON.stringify({ name: 'Jazz <i>Welle</i>', streamURL: 'http://127.0.0.1:9/jazz.mp3', genre: 'Jazz', country: '', tags: '' });
const cases = [
  { type: 'text', textContent: 'Hallo <b>Bea</b>, hier ist der Plan', what: 'einen Text', preview: 'Hallo <b>Bea</b>, hier ist der Plan', fig: 'approval-text' },
  { type: 'link', textContent: 'https://example.org/a?b=<c>', what: 'einen Link', preview: 'https://example.org/a?b=<c>' },
  { type: 'radioStation', textContent: station, what: "den Radiosender 'Jazz <i>Welle</i>'", preview: 'http://127.0.0.1:9/jazz.mp3', fig: 'approval-station' },
];

for (const c of cases) {
  test(`the dialog announces ${c.what}`, async () => {
    const requestID = `kind-${c.type}`;
    const sent = sendPacket(await peerPort(b), { deviceName: 'Tom Gateway', status: 'pending', type: c.type, textContent: c.textContent, requestID });
    await page.locator('#confirm-modal:not(.hidden)').waitFor();
    assert.equal(await page.textContent('#modal-what'), c.what);
    assert.equal(await page.textContent('#modal-preview'), c.preview);
    assert.equal(await page.textContent('#modal-filesize'), '');
    assert.equal(await page.locator('#modal-preview b, #modal-what i').count(), 0);
    if (figs && c.fig) await page.screenshot({ path: `${figs}/${c.fig}.png` });
    await page.click('#btn-accept-transfer');
    await sent;
  });
}

test('a received station has a card with its name and a play button', async () => {
  const card = page.locator('.clip-card', { has: page.locator('.card-station') });
  await card.waitFor();
  assert.equal(await card.locator('.station-name').textContent(), 'Jazz <i>Welle</i>');
  assert.doesNotMatch(await card.textContent(), /streamURL/);
  await card.getByTitle('Sender abspielen').click();
  await page.locator('#radio-player-widget:not(.hidden)').waitFor();
  assert.equal(await page.textContent('#playing-station-name'), 'Jazz <i>Welle</i>');
});
