// The sending panel as a user works it: programs in one group, pages that
// answer requests, files dropped on the drop zone.
import { openPage as openGroupPage, startGroup as startProgramGroup } from './group.mjs';
import { launchBrowser } from './helpers.mjs';

// The programs of `names` in one group (Anna first, she sends), with a page
// each; `restart(i)` starts a stopped program again on its home.
export async function startGroup(names) {
  const group = await startProgramGroup(names);
  let browser;
  const stop = async () => {
    await browser?.close();
    await group.stop();
  };
  try {
    browser = await launchBrowser();
    const pages = [];
    for (const program of group.programs) pages.push(await openPage(browser, program));
    return { programs: group.programs, restart: group.restart, pages, browser, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

// Painting the glass effects in software makes every frame slow on a busy
// machine, and each click waits for frames; these tests look at behaviour only.
const LIGHT = '*, *::before, *::after { backdrop-filter: none !important; animation: none !important; transition: none !important; }';

export async function openPage(context, program) {
  const page = await openGroupPage(context, program);
  await page.addStyleTag({ content: LIGHT });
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
