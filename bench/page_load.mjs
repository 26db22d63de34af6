// Page-load figures: ten fresh loads of the page (a new browser context each,
// so nothing is cached), the median time to the load event and to the
// moment the fonts are ready, and every address the page asked for that is
// not its own origin.
import { launchBrowser, startProgram } from '../tests/browser/helpers.mjs';

const LOADS = Number(process.env.LOADS ?? 10);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const program = await startProgram(8080);
const browser = await launchBrowser({ fakeMedia: false });
try {
  const load = [], fonts = [], foreign = new Set();
  for (let i = 0; i < LOADS; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.on('request', (r) => { if (!r.url().startsWith(program.url)) foreign.add(r.url()); });
    await page.goto(program.url, { waitUntil: 'load' });
    const t = await page.evaluate(async () => {
      await document.fonts.ready;
      const nav = performance.getEntriesByType('navigation')[0];
      return { load: nav.loadEventEnd, fonts: performance.now() };
    });
    load.push(t.load);
    fonts.push(t.fonts);
    await context.close();
  }
  console.log(`loads: ${LOADS}`);
  console.log(`load event, median: ${median(load).toFixed(0)} ms`);
  console.log(`fonts ready, median: ${median(fonts).toFixed(0)} ms`);
  console.log(`requests to other origins: ${foreign.size}${foreign.size ? ` (${[...foreign].join(', ')})` : ''}`);
} finally {
  await browser.close();
  await program.stop();
}
