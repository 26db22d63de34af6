// The walkie-talkie panel as a user works it, and what the pages show.
import { readdirSync } from 'node:fs';

export async function pressAt(page) {
  const box = await page.locator('#btn-ptt').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
}

// Holds the talk button down until the recording runs (300 ms, then the
// microphone opens), keeps it down for `ms` of recording and releases it.
export async function hold(page, ms) {
  await pressAt(page);
  await page.locator('.ptt-btn-wrapper.recording').waitFor();
  await page.waitForTimeout(ms);
  await page.mouse.up();
}

export async function chooseClient(page, name) {
  const card = page.locator('.client-card', { hasText: name });
  if (!(await card.evaluate((el) => el.classList.contains('selected')))) await card.click();
  await page.locator('.client-card.selected', { hasText: name }).waitFor();
}

export async function chooseNobody(page) {
  const selected = page.locator('.client-card.selected');
  if (await selected.count()) await selected.click();
  await page.locator('#walkie-target-peer', { hasText: 'Alle Online-Peers' }).waitFor();
}

// Remembers on the page when a voice card arrives in its history, whether it
// played (with its card and wave strip marked playing) and whether it ended.
export async function watchVoiceCards(page) {
  await page.evaluate(() => {
    window.voiceCards = [];
    const seen = new WeakSet();
    new MutationObserver(() => {
      for (const audio of document.querySelectorAll('#downloads-list audio')) {
        if (seen.has(audio)) continue;
        seen.add(audio);
        const card = audio.closest('.clip-card');
        const entry = { at: Date.now(), file: card.dataset.file, played: false, marked: false, ended: false };
        audio.addEventListener('playing', () => {
          entry.played = true;
          entry.marked = card.classList.contains('playing') && card.querySelector('.wave').classList.contains('playing');
        });
        audio.addEventListener('ended', () => { entry.ended = true; });
        window.voiceCards.push(entry);
      }
    }).observe(document.getElementById('downloads-list'), { childList: true, subtree: true });
  });
}

export const wavFiles = (program) => readdirSync(program.folder).filter((f) => f.toLowerCase().endsWith('.wav'));

export function wavIn(file) {
  return { rate: file.readUInt32LE(24), bytes: file.length, riff: file.readUInt32LE(4), data: file.readUInt32LE(40) };
}

// Runs a gesture inside the page, timed from the moment the recording starts
// (the test's own round trips would stretch a short recording): `hold` presses
// until 300 ms have passed and releases `ms` after the recording started;
// `click` taps, and taps again `ms` after the recording started.
export function shortGesture(page, kind, ms) {
  return page.evaluate(([kind, ms]) => new Promise((resolve) => {
    const button = document.getElementById('btn-ptt');
    const wrapper = button.closest('.ptt-btn-wrapper');
    const mouse = (type) => button.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0 }));
    new MutationObserver((_, watch) => {
      if (!wrapper.classList.contains('recording')) return;
      watch.disconnect();
      setTimeout(() => {
        if (kind === 'click') mouse('mousedown');
        mouse('mouseup');
        mouse('click');
        resolve();
      }, ms);
    }).observe(wrapper, { attributes: true });
    mouse('mousedown');
    if (kind === 'click') {
      mouse('mouseup');
      mouse('click');
    }
  }), [kind, ms]);
}
