// Speed and time left of incoming transfers, worked out from the program's
// "transfer_progress" events. One short line per running transfer above the
// history; incomingRateText() gives the same numbers to other panels.
import { $, element, formatBytes, html } from "./dom.js";
import { on } from "./events.js";
import { RateMeter } from "./rate.js";

const TICK_MS = 500;
const STALE_MS = 30000;   // a transfer that stopped reporting is dropped from view
const DONE_SHOW_MS = 2500;

const transfers = new Map();  // requestID -> { meter, bytes, total, el, seenAt, done }
let ticker = null;

export function incomingRateText(requestID) {
  const t = transfers.get(requestID);
  return t ? t.meter.text(t.bytes, t.total) : "";
}

function list() {
  let el = $("incoming-rates");
  if (!el) {
    el = element(html`<ul class="incoming-rates" id="incoming-rates"></ul>`);
    $("downloads-list").before(el);
  }
  return el;
}

function drop(id) {
  transfers.get(id)?.el.remove();
  transfers.delete(id);
}

function show(id, t) {
  const percent = t.total ? Math.min(100, Math.round((t.bytes / t.total) * 100)) : 0;
  t.el.querySelector(".incoming-percent").textContent = `${percent}%`;
  t.el.querySelector(".incoming-bytes").textContent = `${formatBytes(t.bytes)} von ${formatBytes(t.total)}`;
  t.el.querySelector(".incoming-rate").textContent = t.done ? "empfangen" : incomingRateText(id);
}

function onProgress(d) {
  if (!d || d.direction !== "in" || !d.requestID) return;
  const id = String(d.requestID);
  let t = transfers.get(id);
  if (!t) {
    t = { meter: new RateMeter(), bytes: 0, total: 0, done: false };
    t.el = element(html`<li class="incoming-line"><span class="incoming-name" title="${d.fileName}">⬇ ${d.fileName}</span>
      <span class="incoming-peer">von ${d.peer}</span><span class="incoming-percent"></span>
      <span class="incoming-bytes"></span><span class="incoming-rate"></span></li>`);
    list().appendChild(t.el);
    transfers.set(id, t);
  }
  t.bytes = Number(d.bytes) || 0;
  t.total = Number(d.total) || 0;
  t.seenAt = performance.now();
  t.meter.add(t.bytes, t.seenAt);
  if (t.total && t.bytes >= t.total && !t.done) {
    t.done = true;
    setTimeout(() => drop(id), DONE_SHOW_MS);
  }
  show(id, t);
  if (!ticker) ticker = setInterval(tick, TICK_MS);
}

// Between reports the speed keeps being worked out, so a stalled transfer
// slows down in the display instead of showing its last speed.
function tick() {
  const now = performance.now();
  for (const [id, t] of transfers) {
    if (t.done) continue;
    if (now - t.seenAt > STALE_MS) {
      drop(id);
      continue;
    }
    t.meter.add(t.bytes, now);
    show(id, t);
  }
  if (!transfers.size) {
    clearInterval(ticker);
    ticker = null;
  }
}

export function initTransferRates() {
  on("transfer_progress", onProgress);
  on("transfer_cancelled", (d) => d && d.requestID && drop(String(d.requestID)));
}
