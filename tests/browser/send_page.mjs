// The sending panel as a user works it: programs in one group, pages that
// answer requests, files dropped on the drop zone.
import assert from 'node:assert/strict';
import { launchBrowser, startDiscovery, startProgram, waitFor } from './helpers.mjs';

// The discovery server and one program per name (Anna first, she sends), all
// in one group, with a page each.
export async function startGroup(names) {
  const discovery = await startDiscovery();
  const programs = [];
  let browser;
  const stop = async () => {
    await browser?.close();
    await Promise.all(programs.map((p) => p.stop()));
    discovery.stop();
  };
  try {
    // One after another: each takes the first free web port.
    for (let i = 0; i < names.length; i++) programs.push(await startProgram(8080 + i));
    const save = (i) => programs[i].api('/api/settings', { PeerName: names[i], GroupID: 'Team', Port: 12345 + i,
      DiscoveryURL: 'http://localhost:8700' });
    for (let i = names.length - 1; i >= 0; i--) assert.equal((await save(i)).status, 200);
    // A save polls the discovery server at once; one that ran before the
    // others had registered is repeated rather than waiting for the next round.
    const seesAll = async () => {
      const peers = JSON.stringify(await (await programs[0].api('/api/peers')).json());
      return names.slice(1).every((n) => peers.includes(n));
    };
    let seen = false;
    for (let round = 0; round < 6 && !seen; round++) {
      seen = await waitFor(seesAll, 5000);
      if (!seen) await save(0);
    }
    assert.ok(seen, 'the programs did not find each other');
    browser = await launchBrowser();
    const pages = [];
    for (const program of programs) pages.push(await openPage(browser, program));
    return { programs, pages, browser, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

// Painting the glass effects in software makes every frame slow on a busy
// machine, and each click waits for frames; these tests look at behaviour only.
const LIGHT = '*, *::before, *::after { backdrop-filter: none !important; animation: none !important; transition: none !important; }';

export async function openPage(context, program) {
  const page = await context.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(program.url + '/');
  await page.addStyleTag({ content: LIGHT });
  await page.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
  return page;
}

// Answers the request for `name` on a receiving page. The next request of a
// queue may open the dialog again at once.
export async function answer(page, name, accept = true) {
  await page.locator('#confirm-modal:not(.hidden) #modal-filename', { hasText: name }).waitFor();
  await page.click(accept ? '#btn-accept-transfer' : '#btn-decline-transfer');
  await page.waitForFunction((n) => document.getElementById('confirm-modal').classList.contains('hidden') ||
    document.getElementById('modal-filename').textContent !== n, name);
}

// The queue line of a file or text.
export const line = (page, name) => page.locator('.queue-line', { has: page.locator('.queue-name', { hasText: name }) });

// Drops files on the drop zone as a file manager would.
export async function dropFiles(page, files) {
  const transfer = await page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([f.text], f.name, { type: 'text/plain' }));
    return dt;
  }, files);
  await page.dispatchEvent('#drop-zone', 'drop', { dataTransfer: transfer });
}

// Nothing queued or on its way any more; the finished lines are cleared.
export async function queueDone(page) {
  await page.locator('#btn-cancel-queue.hidden').waitFor({ state: 'attached' });
  await page.click('#btn-clear-queue');
}
