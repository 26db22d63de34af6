// "Eintrag und Datei löschen" on a history card: the file goes with the
// entry when it lies inside the storage folder; a file elsewhere is refused
// with a reason and both stay.
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { launchBrowser, startProgram, waitFor } from './helpers.mjs';

const entry = (id, fileName) => ({ id, type: 'file', deviceName: 'Tom', content: '', fileName, size: 4, timestamp: Math.floor(Date.now() / 1000), appName: 'Test' });

test('a card deletes its file only inside the storage folder', async () => {
  const program = await startProgram(8080);
  const browser = await launchBrowser({ fakeMedia: false });
  try {
    mkdirSync(program.folder, { recursive: true });
    const outside = join(program.home, 'geheim.txt');
    writeFileSync(outside, 'keep');
    writeFileSync(join(program.folder, 'bericht.txt'), 'gone');
    writeFileSync(join(program.folder, 'bleibt.txt'), 'stay');
    symlinkSync(outside, join(program.folder, 'geheim.txt'));  // a link out of the folder
    writeFileSync(join(program.folder, '.history.json'), JSON.stringify([
      entry('in', 'bericht.txt'), entry('out', 'geheim.txt'), entry('only', 'bleibt.txt')]));
    const page = await browser.newPage({ viewport: { width: 1440, height: 1000 } });
    page.on('dialog', (d) => d.accept());
    await page.goto(program.url);
    const card = (name) => page.locator('.clip-card', { hasText: name });
    await card('bericht.txt').waitFor();

    await card('geheim.txt').getByTitle('Eintrag und Datei löschen').click();
    await page.locator('.toast', { hasText: 'nicht im Speicherordner' }).waitFor();
    assert.ok(existsSync(outside) && lstatSync(join(program.folder, 'geheim.txt')).isSymbolicLink());
    assert.equal(await card('geheim.txt').count(), 1);

    await card('bericht.txt').getByTitle('Eintrag und Datei löschen').click();
    await card('bericht.txt').waitFor({ state: 'detached' });
    assert.ok(await waitFor(() => !existsSync(join(program.folder, 'bericht.txt'))));

    await card('bleibt.txt').getByTitle('Eintrag löschen', { exact: true }).click();
    await card('bleibt.txt').waitFor({ state: 'detached' });
    assert.ok(existsSync(join(program.folder, 'bleibt.txt')));
  } finally {
    await browser.close();
    await program.stop();
  }
});
