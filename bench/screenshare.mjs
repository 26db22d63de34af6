// Screen sharing end to end: A's tab (1920 x 1080, captured by Chromium's
// fake capture device) shared with B for 10 s. Prints the pictures per
// second B actually showed, the median delay from A painting a picture to
// B showing it, and the CPU use of both programs. A's page paints the
// current time as a strip of black and white blocks into its top left
// corner; B reads the strip back out of every picture it shows.
import { readFileSync } from 'node:fs';
import { launchBrowser, startDiscovery, startProgram, waitFor } from '../tests/browser/helpers.mjs';

const SECONDS = Number(process.env.SECONDS_SHARED ?? 10);
const BITS = 44;
const BLOCK = 24;
const EFFECTS = process.env.EFFECTS === '1';
const FLAT = '*, *::before, *::after { animation: none !important; transition: none !important; backdrop-filter: none !important; filter: none !important; }';
const CAPTURE = ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream=display-media-type=browser'];

// user + system CPU time of a process, in seconds.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

const discovery = await startDiscovery();
const a = await startProgram(8080);
const b = await startProgram(8081);
let browser;
try {
  const settings = (p, name, Port) => p.api('/api/settings', { PeerName: name, GroupID: 'Bench', Port, DiscoveryURL: 'http://localhost:8700' });
  await settings(b, 'Bea', 12346);
  await settings(a, 'Anna', 12345);
  await settings(b, 'Bea', 12346);
  const listed = async (p, name) => JSON.stringify(await (await p.api('/api/peers')).json()).includes(name);
  for (let i = 0; i < 5 && !(await listed(b, 'Anna')); i++) {
    await settings(b, 'Bea', 12346);  // polls the discovery server now
    await waitFor(() => listed(b, 'Anna'), 5000);
  }
  if (!(await waitFor(() => listed(a, 'Bea'))) || !(await listed(b, 'Anna'))) throw new Error('peers not listed');

  browser = await launchBrowser({ fakeMedia: false, extraArgs: CAPTURE });
  // Two contexts, as on two machines: the pages never share a renderer.
  const pageA = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
  const pageB = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
  await pageA.goto(a.url + '/');
  await pageB.goto(b.url + '/');
  await pageA.locator('.client-card', { hasText: 'Bea' }).click();
  await pageA.click('#tab-screen-mode');

  // Headless Chromium draws in software: the pages' blur effects and endless
  // animations then take the processor time that capture, encoding and
  // display need. EFFECTS=1 keeps them.
  if (!EFFECTS) for (const page of [pageA, pageB]) await page.addStyleTag({ content: FLAT });

  // The time stamp strip on A, repainted with every frame of the page.
  await pageA.evaluate(({ BITS, BLOCK }) => {
    const c = document.createElement('canvas');
    c.width = BITS * BLOCK;
    c.height = BLOCK;
    c.style.cssText = 'position:fixed;left:0;top:0;z-index:99999';
    document.body.append(c);
    const ctx = c.getContext('2d');
    const paint = () => {
      const now = Date.now();
      for (let i = 0; i < BITS; i++) {
        ctx.fillStyle = Math.floor(now / 2 ** i) % 2 ? '#fff' : '#000';
        ctx.fillRect(i * BLOCK, 0, BLOCK, BLOCK);
      }
      requestAnimationFrame(paint);
    };
    paint();
  }, { BITS, BLOCK });

  // B reads the stamp of every picture it shows.
  await pageB.evaluate(({ BITS, BLOCK }) => {
    window.shown = [];
    const img = document.getElementById('screen-image');
    const c = document.createElement('canvas');
    c.width = BITS * BLOCK;
    c.height = BLOCK;
    const ctx = c.getContext('2d', { willReadFrequently: true });
    img.addEventListener('load', () => {
      const at = Date.now();
      ctx.drawImage(img, 0, 0, c.width, c.height, 0, 0, c.width, c.height);
      const px = ctx.getImageData(0, 0, c.width, c.height).data;
      let stamp = 0;
      for (let i = 0; i < BITS; i++) {
        const o = ((BLOCK >> 1) * c.width + i * BLOCK + (BLOCK >> 1)) * 4;
        if (px[o] > 127) stamp += 2 ** i;
      }
      window.shown.push({ at, delay: at - stamp, width: img.naturalWidth, height: img.naturalHeight });
    });
  }, { BITS, BLOCK });

  await pageA.click('#btn-screenshare-start');
  await pageB.locator('#screenshare-confirm-modal:not(.hidden)').waitFor();
  await pageB.click('#btn-screenshare-accept');
  await pageB.waitForFunction(() => window.shown.length > 3);

  const before = { a: cpuSeconds(a.child.pid), b: cpuSeconds(b.child.pid), shown: await pageB.evaluate(() => window.shown.length) };
  const start = Date.now();
  await pageB.waitForTimeout(SECONDS * 1000);
  const wall = (Date.now() - start) / 1000;
  const cpuA = cpuSeconds(a.child.pid) - before.a;
  const cpuB = cpuSeconds(b.child.pid) - before.b;
  const shown = (await pageB.evaluate(() => window.shown)).slice(before.shown);
  await pageA.click('#btn-screenshare-stop');

  const delays = shown.map((s) => s.delay).filter((d) => d >= 0 && d < 60000).sort((x, y) => x - y);
  const median = delays.length ? delays[Math.floor(delays.length / 2)] : NaN;
  const p90 = delays.length ? delays[Math.floor(delays.length * 0.9)] : NaN;
  console.log(`capture ${shown[0]?.width} x ${shown[0]?.height}, shared for ${wall.toFixed(1)} s, page effects ${EFFECTS ? 'on' : 'off'}`);
  console.log(`pictures shown on B: ${shown.length} = ${(shown.length / wall).toFixed(2)} per second`);
  console.log(`delay from A painting to B showing: median ${median} ms, 90th percentile ${p90} ms (${delays.length} stamps read)`);
  console.log(`CPU: sender program ${(100 * cpuA / wall).toFixed(1)} %, receiver program ${(100 * cpuB / wall).toFixed(1)} % of one core`);
} finally {
  await browser?.close();
  await a.stop();
  await b.stop();
  discovery.stop();
}
