// Search keystroke to the next frame in the RADIO SENDER tab with the shipped
// list (4,750 stations), in headless Chromium with software rendering. Keys
// are typed through the browser's input path; the browser's own event timing
// gives each keystroke's time from the key to the frame that shows its
// result (keystrokes under 16 ms are not reported by the browser and count
// as 16 ms). Prints the median and the slowest for typing "jazz", clearing
// it key by key and clearing it at once.
import { launchBrowser, startProgram } from '../tests/browser/helpers.mjs';

const ROUNDS = Number(process.env.ROUNDS ?? 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const program = await startProgram(8080);
const browser = await launchBrowser({ fakeMedia: false });
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(program.url + '/');
  await page.click('#tab-radio-mode');
  await page.locator('.station-item').first().waitFor();
  // The page decides once how it is drawn here (see web/js/graphics.js).
  await page.locator('html[data-graphics]').waitFor({ state: 'attached' });
  console.log(`drawn by: ${await page.evaluate(() => document.documentElement.dataset.graphics)}`);
  await page.evaluate(() => {
    window.keyFrames = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name === 'keydown' || e.name === 'input') window.keyFrames.push(e.duration);
    }).observe({ type: 'event', durationThreshold: 16, buffered: false });
  });
  const input = page.locator('#radio-search-input');
  const typed = [], cleared = [], clearAll = [];
  // One keystroke; its figure is the longest entry it caused (16 ms if none).
  const key = async (press, into) => {
    await page.evaluate(() => { window.keyFrames = []; });
    await press();
    // Two frames later every entry of the keystroke has been reported.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50)))));
    into.push(Math.max(16, ...(await page.evaluate(() => window.keyFrames))));
  };
  for (let round = 0; round < ROUNDS; round++) {
    await input.click();
    for (const ch of 'jazz') await key(() => page.keyboard.press(ch), typed);
    for (let i = 0; i < 4; i++) await key(() => page.keyboard.press('Backspace'), cleared);
    await input.fill('jazz');
    await page.keyboard.press('Control+A');
    await key(() => page.keyboard.press('Backspace'), clearAll);
  }
  for (const [what, xs] of [['typing "jazz"', typed], ['clearing key by key', cleared], ['clearing at once', clearAll], ['all keystrokes', [...typed, ...cleared, ...clearAll]]]) {
    console.log(`${what}: median ${median(xs).toFixed(0)} ms, slowest ${Math.max(...xs).toFixed(0)} ms (${xs.length} keys)`);
  }
} finally {
  await browser.close();
  await program.stop();
}
