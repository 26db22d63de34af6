// The page asks nothing of any other origin when it loads: its fonts come
// from the program itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startProgram } from './helpers.mjs';

test('a page load requests nothing but its own origin, and the fonts load from there', async () => {
  const program = await startProgram(8080);
  const browser = await launchBrowser({ fakeMedia: false });
  try {
    const page = await browser.newPage();
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.goto(program.url, { waitUntil: 'load' });
    const fonts = await page.evaluate(async () => {
      await document.fonts.load('16px "Inter"');
      await document.fonts.load('16px "JetBrains Mono"');
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replaceAll('"', ''));
    });
    await page.waitForLoadState('networkidle');
    const foreign = requests.filter((url) => !url.startsWith(`${program.url}/`));
    assert.deepEqual(foreign, []);
    assert.ok(fonts.includes('Inter') && fonts.includes('JetBrains Mono'), `geladene Schriften: ${fonts}`);
    assert.ok(requests.some((url) => url.includes('/fonts/Inter-')));
  } finally {
    await browser.close();
    await program.stop();
  }
});
