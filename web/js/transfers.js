// Streamed files arriving on this device: one line per transfer with a bar of
// the bytes received and a cancel button. Lines come and go with the
// transfer_progress, transfer_cancelled and transfer_failed events; a finished file is also
// announced by the approvals panel (file_received).
import { postJson, errorText } from "./api.js";
import { element, formatBytes, html, showToast, writeLog } from "./dom.js";
import { on } from "./events.js";

const lines = new Map(); // requestID -> { row, done }
let panel = null;

function ensurePanel() {
  if (!panel) {
    panel = element(html`<div class="incoming-transfers" id="incoming-transfers" aria-live="polite"></div>`);
    // In the sidebar's flow below the log, so it never covers the log's last lines.
    const log = document.querySelector(".log-panel");
    if (log) log.after(panel);
    else document.body.appendChild(panel);
  }
  return panel;
}

function addLine(d) {
  const row = element(html`
    <div class="incoming-transfer" data-request-id="${d.requestID}">
      <div class="incoming-transfer-head">
        <span class="incoming-transfer-name">${d.fileName}</span>
        <button type="button" class="incoming-transfer-cancel" title="Übertragung abbrechen">Abbrechen</button>
      </div>
      <div class="incoming-transfer-from">von ${d.peer}</div>
      <div class="progress-track"><div class="progress-bar"></div></div>
      <div class="incoming-transfer-bytes"></div>
      <div class="incoming-transfer-rate"></div>
    </div>`);
  row.querySelector("button").addEventListener("click", () => cancelTransfer(d.requestID, d.fileName));
  ensurePanel().appendChild(row);
  const line = { row, done: false };
  lines.set(d.requestID, line);
  return line;
}

function removeLine(requestID, delay = 0) {
  const line = lines.get(requestID);
  if (!line) return;
  lines.delete(requestID);
  setTimeout(() => line.row.remove(), delay);
}

function onProgress(d) {
  if (d.direction !== "in") return;
  const line = lines.get(d.requestID) || addLine(d);
  const percent = d.total > 0 ? Math.min(100, Math.round((d.bytes / d.total) * 100)) : 0;
  line.row.querySelector(".progress-bar").style.width = `${percent}%`;
  line.row.querySelector(".incoming-transfer-bytes").textContent =
    `${formatBytes(d.bytes)} von ${formatBytes(d.total)} empfangen (${percent}%)`;
  if (d.bytes >= d.total && !line.done) {
    line.done = true;
    line.row.querySelector("button").disabled = true;
    removeLine(d.requestID, 1500);
  }
}

function onCancelled(d) {
  if (d.direction !== "in") return;
  removeLine(d.requestID);
  if (d.by === "remote") {
    showToast(`Übertragung von '${d.fileName}' wurde vom Absender abgebrochen.`, "error");
    writeLog(`[Live] Übertragung von '${d.fileName}' wurde vom Absender abgebrochen.`, "error");
  } else {
    showToast(`Übertragung von '${d.fileName}' abgebrochen.`, "info");
    writeLog(`[Live] Übertragung von '${d.fileName}' abgebrochen.`, "info");
  }
}

// The transfer ended here for a reason of this side (the disk); what arrived
// may stay for a resume, which the sender starts by sending again.
function onFailed(d) {
  if (d.direction !== "in") return;
  removeLine(d.requestID);
  const kept = d.partialKept ? " Das Empfangene bleibt erhalten; erneutes Senden setzt fort." : "";
  showToast(`Empfang von '${d.fileName}' fehlgeschlagen: ${d.reason}.${kept}`, "error");
  writeLog(`[Live] Empfang von '${d.fileName}' fehlgeschlagen: ${d.reason}.${kept}`, "error");
}

export async function cancelTransfer(requestID, fileName) {
  try {
    const res = await postJson("/api/cancel", { requestID });
    if (!res.ok) throw new Error(await errorText(res));
  } catch (err) {
    showToast(`Abbrechen von '${fileName}' fehlgeschlagen: ${err.message}`, "error");
  }
}

export function initTransfers() {
  on("transfer_progress", (d) => d && onProgress(d));
  on("transfer_cancelled", (d) => d && onCancelled(d));
  on("transfer_failed", (d) => d && onFailed(d));
}
