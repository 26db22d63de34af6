// The control page is for this machine only: another web site may neither
// drive the API nor read its answers, nor frame the page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, servePage, startProgram } from './helpers.mjs';

let program, browser;
before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  program?.stop();
});

test('the program\'s own page reads the API', async () => {
  const page = await browser.newPage();
  await page.goto(program.url + '/');
  assert.equal(await page.title(), 'P2P FARSPAN // QUORVA');
  const status = await page.evaluate(async () => (await fetch('/api/logs')).status);
  assert.equal(status, 200);
  await page.close();
});

test('a page of another site can neither read nor drive the API', async () => {
  const attacker = await servePage('<!doctype html><title>fremd</title>');
  try {
    const page = await browser.newPage();
    const seen = [];
    page.on('response', (r) => { if (r.url().includes('/api/')) seen.push(r.status()); });
    await page.goto(attacker.url);
    const outcome = await page.evaluate(async (target) => {
      const results = {};
      try {
        const r = await fetch(target + '/api/logs');
        results.logs = await r.text();
      } catch (e) {
        results.logs = 'blocked';
      }
      try {
        await fetch(target + '/api/settings', { method: 'POST', mode: 'no-cors', body: '{"PeerName":"gekapert"}' });
        results.settings = 'sent';
      } catch (e) {
        results.settings = 'blocked';
      }
      return results;
    }, program.url);
    assert.equal(outcome.logs, 'blocked');
    const status = await (await fetch('http://127.0.0.1:8080/api/status', { headers: { Host: 'localhost' } })).json();
    assert.equal(status.PeerName, 'Virel-Client');
    assert.ok(seen.length > 0 && seen.every((s) => s === 403), `answers seen: ${seen}`);
    await page.close();
  } finally {
    attacker.close();
  }
});

test('another site cannot frame the control page', async () => {
  const attacker = await servePage(`<!doctype html><iframe id="f" src="${'http://localhost:8080/'}"></iframe>`);
  try {
    const page = await browser.newPage();
    await page.goto(attacker.url);
    await page.waitForTimeout(500);
    const frame = page.frames().find((f) => f.url().startsWith('http://localhost:8080'));
    const framedTitle = frame ? await frame.title().catch(() => '') : '';
    assert.notEqual(framedTitle, 'P2P FARSPAN // QUORVA');
    await page.close();
  } finally {
    attacker.close();
  }
});
