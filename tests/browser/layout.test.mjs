// Toasts come and go without covering the send panel's progress line; the
// incoming-transfer box leaves the bottom of the log panel free; without a
// graphics card the page draws without background blur.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launchBrowser, startProgram } from './helpers.mjs';

const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

test('toasts leave the send panel\'s progress line free', async () => {
  const program = await startProgram(8080);
  const browser = await launchBrowser({ fakeMedia: false });
  try {
    for (const viewport of [{ width: 1280, height: 900 }, { width: 1440, height: 1000 }, { width: 1920, height: 1080 }]) {
      const page = await browser.newPage({ viewport });
      await page.goto(program.url);
      await page.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
      await page.evaluate(async () => {
        document.getElementById('send-progress-container').classList.remove('hidden');
        const dom = await import('/js/dom.js');
        for (let i = 0; i < 3; i++) dom.showToast(`Meldung ${i} mit etwas längerem Text für zwei Zeilen`, 'info');
      });
      // The progress line at the bottom of the window, as when the user scrolls to it.
      await page.evaluate(() => {
        const line = document.getElementById('send-progress-container').getBoundingClientRect();
        window.scrollBy(0, line.bottom - window.innerHeight + 10);
      });
      // Where the toasts stay once they have slid in.
      await page.waitForFunction(() => !document.getAnimations().some((a) => a.effect?.target?.classList?.contains('toast') && a.playState === 'running'));
      // Every rectangle read in one step: a toast that times out meanwhile is simply gone.
      const { progress, toasts } = await page.evaluate(() => {
        const box = (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; };
        return { progress: box(document.getElementById('send-progress-container')), toasts: [...document.querySelectorAll('.toast')].map(box) };
      });
      for (const toast of toasts) assert.ok(!overlap(toast, progress), JSON.stringify(viewport));
      await page.close();
    }
  } finally {
    await browser.close();
    await program.stop();
  }
});

test('the incoming-transfer box leaves the bottom of the log panel free', async () => {
  const program = await startProgram(8080);
  const browser = await launchBrowser({ fakeMedia: false });
  try {
    for (const viewport of [{ width: 1280, height: 720 }, { width: 1440, height: 1000 }, { width: 1920, height: 1080 }]) {
      const page = await browser.newPage({ viewport });
      // The page's own event stream, kept so the test can hand it events.
      await page.addInitScript(() => {
        const Source = window.EventSource;
        window.EventSource = class extends Source {
          constructor(...args) { super(...args); window.liveSource = this; }
        };
      });
      await page.goto(program.url);
      await page.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
      await page.evaluate(async () => {
        const dom = await import('/js/dom.js');
        for (let i = 0; i < 40; i++) dom.writeLog(`Zeile ${i}`, 'info');
        for (let i = 0; i < 3; i++) {
          const data = JSON.stringify({ direction: 'in', requestID: `r${i}`, fileName: `datei-${i}.bin`, peer: 'Bea', bytes: 10 * i, total: 1000 });
          window.liveSource.dispatchEvent(new MessageEvent('transfer_progress', { data }));
        }
      });
      await page.locator('.incoming-transfer').nth(2).waitFor();
      // The log's bottom in view, as when the user scrolls to its last lines.
      await page.evaluate(() => {
        const log = document.querySelector('.log-panel').getBoundingClientRect();
        window.scrollBy(0, log.bottom - window.innerHeight + 10);
      });
      const log = await page.locator('.log-panel').boundingBox();
      for (const box of await page.locator('.incoming-transfer').all()) assert.ok(!overlap(await box.boundingBox(), log), JSON.stringify(viewport));
      await page.close();
    }
  } finally {
    await browser.close();
    await program.stop();
  }
});

// Headless Chromium here draws without a graphics card: the page finds that
// out and draws the panels without their background blur, holds the orbs
// still, and leaves hidden dialogs undrawn (each blur would be computed again
// for every frame). A dialog still fades in, blurs, and fades out again.
test('drawn without a graphics card: no background blur, still orbs, hidden dialogs not drawn', async () => {
  const program = await startProgram(8080);
  const browser = await launchBrowser({ fakeMedia: false });
  try {
    const page = await browser.newPage({ viewport: { width: 1440, height: 1000 } });
    await page.goto(program.url);
    await page.locator('html[data-graphics="software"].software-rendering').waitFor({ state: 'attached' });
    const look = () => page.evaluate(() => ({
      panelBlurs: [...document.querySelectorAll('.glass-panel')].map((p) => getComputedStyle(p).backdropFilter).filter((f) => f !== 'none'),
      orbsMoving: document.getAnimations().filter((a) => a.effect?.target?.classList?.contains('bg-orb')).length,
      drawnDialogs: [...document.querySelectorAll('.modal-overlay')].filter((m) => getComputedStyle(m).visibility !== 'hidden').map((m) => m.id),
    }));
    assert.deepEqual(await look(), { panelBlurs: [], orbsMoving: 0, drawnDialogs: [] });
    assert.equal(await page.locator('.glass-panel').count() > 5, true);
    await page.click('#tab-radio-mode');
    await page.click('#btn-open-radar-wizard');
    await page.locator('#radar-search-input').waitFor({ state: 'visible' });
    assert.deepEqual((await look()).drawnDialogs, ['api-radar-wizard-modal']);
    assert.match(await page.evaluate(() => getComputedStyle(document.getElementById('api-radar-wizard-modal')).backdropFilter), /blur/);
    await page.click('#btn-close-radar-wizard');
    await page.locator('#radar-search-input').waitFor({ state: 'hidden' });
    assert.deepEqual(await look(), { panelBlurs: [], orbsMoving: 0, drawnDialogs: [] });
  } finally {
    await browser.close();
    await program.stop();
  }
});
