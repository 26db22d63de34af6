// The header's connection status follows the registration with the
// discovery server as soon as it changes, not at the next refresh.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launchBrowser, startDiscovery, startProgram } from './helpers.mjs';

test('the status turns OFFLINE and back to CONNECTED with the registration', async () => {
  let discovery = await startDiscovery();
  const program = await startProgram(8080);
  const browser = await launchBrowser({ fakeMedia: false });
  const settings = () => program.api('/api/settings', { PeerName: 'Anna', GroupID: 'Team', Port: 12345, DiscoveryURL: 'http://localhost:8700' });
  try {
    assert.equal((await settings()).status, 200);
    const page = await browser.newPage();
    await page.goto(program.url);
    await page.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
    const status = page.locator('#stat-status');
    await status.filter({ hasText: 'CONNECTED' }).waitFor();
    // The page reads the status again only on events: the change comes
    // with the event of the registration.
    discovery.stop();
    assert.equal((await settings()).status, 200);
    await status.filter({ hasText: 'OFFLINE' }).waitFor({ timeout: 5000 });
    discovery = await startDiscovery();
    assert.equal((await settings()).status, 200);
    await status.filter({ hasText: 'CONNECTED' }).waitFor({ timeout: 5000 });
  } finally {
    await browser.close();
    await program.stop();
    discovery.stop();
  }
});
