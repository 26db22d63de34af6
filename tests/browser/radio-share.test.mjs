// A station sent from one page to another client: the recipient's page
// imports it once its user has accepted the file.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startGroup } from './group.mjs';
import { launchBrowser } from './helpers.mjs';
import { addStation, chooseBea, dialogs, openRadio, row, search, startEmpty, stored, toast } from './radio-helpers.mjs';

let group, a, b, browser, pageA, pageB;

before(async () => {
  group = await startGroup(['Anna', 'Bea'], { group: 'Funk' });
  [a, b] = group.programs;
  browser = await launchBrowser();
  pageA = await browser.newPage();
  pageB = await browser.newPage();
  dialogs(pageA);
  dialogs(pageB);
  await startEmpty(pageA);
  await startEmpty(pageB);
  await openRadio(pageA, a);
  await openRadio(pageB, b);
});

after(async () => {
  await browser?.close();
  await group?.stop();
});

test('a station sent from A is accepted on B and appears in B\'s list; sending needs a recipient and a station', async () => {
  const cases = [
    { station: { name: 'Nord <i>Welle</i> "eins"', streamURL: 'http://nord-welle.example/Live', genre: 'Küste', country: 'DE', tags: 'nord,see' }, imported: true },
    { station: { name: 'Nord Welle Kopie', streamURL: 'http://nord-welle.example/Live', genre: 'Küste' }, imported: false },
    { station: { name: 'Nord Welle klein', streamURL: 'http://nord-welle.example/live' }, imported: true },
  ];
  for (const [i, { station, imported }] of cases.entries()) {
    await addStation(pageA, station);
    await search(pageA, station.name);
    await row(pageA, station.name).click();
    await pageA.locator('.station-item.selected').waitFor();
    if (i === 0) {
      // The send button needs a recipient as well as a station.
      assert.equal(await pageA.isDisabled('#btn-send-radio'), true);
      await chooseBea(pageA);
    }
    await pageA.click('#btn-send-radio');
    await pageB.locator('#confirm-modal:not(.hidden)').waitFor();
    assert.equal(await pageB.textContent('#modal-filename'), station.name);
    await pageB.click('#btn-accept-transfer');
    await toast(pageA, `Sender '${station.name}' erfolgreich gesendet!`, 'success');
    await pageA.locator('.console-line.success', { hasText: `Übertragung abgeschlossen: '${station.name}' wurde von 'Bea' akzeptiert.` }).waitFor();
    const line = imported ? `[Radio Import] Radiosender '${station.name}' erfolgreich importiert.` : `[Radio Import] Radiosender '${station.name}' existiert bereits.`;
    await pageB.locator('.console-line', { hasText: line }).waitFor();
  }
  await toast(pageB, `Radiosender '${cases[0].station.name}' wurde automatisch importiert!`, 'success');
  const list = await stored(pageB);
  assert.equal(list.length, 2);
  const got = list.slice(-2).map(({ id, ...s }) => s);
  assert.deepEqual(got, [
    { name: 'Nord <i>Welle</i> "eins"', streamURL: 'http://nord-welle.example/Live', genre: 'Küste', country: 'DE', tags: 'nord,see' },
    { name: 'Nord Welle klein', streamURL: 'http://nord-welle.example/live', genre: 'Uncategorized', country: '', tags: '' },
  ]);
  await search(pageB, 'nord');
  await row(pageB, 'Nord <i>Welle</i> "eins"').waitFor();
  assert.equal(await pageB.locator('.station-item i').count(), 0);

  // A filter that shows nothing clears the selection and disables sending.
  assert.equal(await pageA.isDisabled('#btn-send-radio'), false);
  await search(pageA, 'gibt es sicher nicht');
  await pageA.locator('.radio-empty', { hasText: 'Keine Radiosender gefunden.' }).waitFor();
  assert.equal(await pageA.isDisabled('#btn-send-radio'), true);
  await search(pageA, 'Nord Welle klein');
  await row(pageA, 'Nord Welle klein').waitFor();
  assert.equal(await pageA.locator('.station-item.selected').count(), 0);
});
