// A new installation as its user meets it: the page invites to name the
// computer (prefilled with its host name), saving renames it, and the
// switch for finding computers on the local network goes to the program and
// back, also across a restart.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startDiscovery, startProgram, waitFor } from './helpers.mjs';

let discovery, program, browser, page;

const status = async () => (await program.api('/api/status')).json();

before(async () => {
  discovery = await startDiscovery();
  program = await startProgram(8080);
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1440, height: 1000 } });
  await page.goto(program.url + '/');
});

after(async () => {
  await browser?.close();
  await program?.stop();
  discovery?.stop();
});

test('the invitation offers the host name and renames the computer only when saved', async () => {
  const first = await status();
  assert.equal(first.PeerName, 'Virel-Client');
  assert.ok(first.HostName, 'the status names the host');
  await page.locator('#name-invite').waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#name-invite-input'), first.HostName);
  // Nothing is changed or saved before the user saves.
  assert.equal((await status()).PeerName, 'Virel-Client');
  assert.equal(existsSync(join(program.folder, '.settings.json')), false);

  await page.fill('#name-invite-input', 'Werkbank');
  await page.click('#btn-name-invite');
  assert.ok(await waitFor(async () => (await status()).PeerName === 'Werkbank'));
  await page.locator('#name-invite').waitFor({ state: 'hidden' });
  await page.locator('#my-client-name', { hasText: 'Werkbank' }).waitFor();
  // The other settings stay as they were.
  const now = await status();
  assert.equal(now.GroupID, first.GroupID);
  assert.equal(now.DiscoveryURL, first.DiscoveryURL);
  assert.equal(now.LocalDiscovery, true);
});

test('the empty peer list tells how other computers appear', async () => {
  await page.locator('.empty-hint', { hasText: 'Computer im selben Netzwerk erscheinen von selbst' }).waitFor();
});

async function saveSettingsWithSwitch(on) {
  await page.click('#btn-toggle-settings');
  await page.locator('#settings-panel:not(.collapsed)').waitFor();
  await page.locator('#groupIdSelect option').first().waitFor({ state: 'attached' });
  await page.setChecked('#localDiscovery', on);
  await page.click('#settings-form button[type=submit]');
  await page.locator('#settings-panel.collapsed').waitFor({ state: 'attached' });
}

test('the switch for the local network goes to the program, back to the page and survives a restart', async () => {
  assert.equal(await page.isChecked('#localDiscovery'), true);
  await saveSettingsWithSwitch(false);
  assert.ok(await waitFor(async () => (await status()).LocalDiscovery === false));

  await program.stop();
  program = await startProgram(8080, program.home);
  const restarted = await status();
  assert.equal(restarted.LocalDiscovery, false);
  assert.equal(restarted.PeerName, 'Werkbank');
  await page.goto(program.url + '/');
  await page.locator('#my-client-name', { hasText: 'Werkbank' }).waitFor();
  assert.ok(await waitFor(async () => (await page.isChecked('#localDiscovery')) === false));
  assert.equal(await page.isVisible('#name-invite'), false);

  await saveSettingsWithSwitch(true);
  assert.ok(await waitFor(async () => (await status()).LocalDiscovery === true));
});
