// Speed and time left of incoming transfers, worked out from the program's
// "transfer_progress" events and written into each transfer's line of the
// transfers panel (its ".incoming-transfer-rate" place).
import { on } from "./events.js";
import { RateMeter } from "./rate.js";

const TICK_MS = 500;
const transfers = new Map();  // requestID -> { meter, bytes, total, seenAt }
let ticker = null;

export function incomingRateText(requestID) {
  const t = transfers.get(requestID);
  return t ? t.meter.text(t.bytes, t.total, performance.now()) : "";
}

function place(id) {
  for (const row of document.querySelectorAll(".incoming-transfer[data-request-id]")) {
    if (row.dataset.requestId === id) return row.querySelector(".incoming-transfer-rate");
  }
  return null;
}

function show(id) {
  const target = place(id);
  if (target) target.textContent = incomingRateText(id);
}

function onProgress(d) {
  if (!d || d.direction !== "in" || !d.requestID) return;
  const id = String(d.requestID);
  let t = transfers.get(id);
  if (!t) {
    t = { meter: new RateMeter(), bytes: 0, total: 0 };
    transfers.set(id, t);
  }
  t.bytes = Number(d.bytes) || 0;
  t.total = Number(d.total) || 0;
  t.seenAt = performance.now();
  t.meter.add(t.bytes, t.seenAt);
  if (t.total && t.bytes >= t.total) {
    transfers.delete(id);
    return;
  }
  if (!ticker) ticker = setInterval(tick, TICK_MS);
}

// Between reports the speed keeps being worked out, so a stalled transfer
// says so ("stockt", later "unterbrochen") instead of showing its last speed;
// it goes on by itself when bytes come again.
function tick() {
  const now = performance.now();
  for (const [id, t] of transfers) {
    if (!place(id)) {
      transfers.delete(id);
      continue;
    }
    t.meter.add(t.bytes, now);
    show(id);
  }
  if (!transfers.size) {
    clearInterval(ticker);
    ticker = null;
  }
}

export function initTransferRates() {
  on("transfer_progress", onProgress);
  on("transfer_cancelled", (d) => d && d.requestID && transfers.delete(String(d.requestID)));
  on("transfer_failed", (d) => d && d.requestID && transfers.delete(String(d.requestID)));
}
