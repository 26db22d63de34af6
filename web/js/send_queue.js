// The sending side of the file panel as the user sees it. The queue itself
// (send_queue_model.js) decides what goes when; this module shows it: the
// chosen-files card, the send button, a line per file (name, size, bar, speed
// and time left, each recipient's answer) that can be cancelled, the progress
// box above the list that follows the file on its way, and the log lines and
// toasts of every step.
import { errorText, postJson, sendTransfer } from "./api.js";
import { sendRecipients, validateForm } from "./clients.js";
import { $, element, formatBytes, getFileIconSvg, html, render, showToast, trusted, writeLog } from "./dom.js";
import { on } from "./events.js";
import { RateMeter } from "./rate.js";
import { wireDropTarget } from "./send_drop.js";
import { outcomeOf, progressOf, retryable, SendQueue, SLOT_WORDS } from "./send_queue_model.js";
import { setReadyFileCount } from "./state.js";

const SEND_LABEL = "DATEI DIREKT SENDEN";
const TICK_MS = 500;
const LOGGED_CHOICES = 5;  // more chosen files at once get one summary line

let ticker = null;

function newRequestID() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The program may already be talking to the receiver: it stops there too,
// unless the transfer was already complete (409), which the user learns.
function cancelOnProgram(requestID, recipient) {
  postJson("/api/cancel", { requestID })
    .then(async (res) => {
      if (res.status === 409) {
        const text = `Abbruch an '${recipient}' nicht mehr möglich: ${await errorText(res)}`;
        showToast(text, "info");
        writeLog(text, "system");
      } else if (!res.ok && res.status !== 404) console.log("Abbruch nicht bestätigt:", res.status);
    })
    .catch((err) => console.log("Abbruch nicht gesendet:", err));
}

const model = new SendQueue({
  send: sendTransfer,
  cancel: cancelOnProgram,
  newRequestID,
  hooks: {
    changed: refresh,
    line: updateLine,
    removed: (entry) => entry.el?.remove(),
    started,
    progressed,
    settled,
    idle,
  },
});

// ---------------------------------------------------------------- choosing

// `chosen`: [{ file, path }] where path is the place inside a dropped or chosen
// folder ("" for a single file). Files leave with their own name only.
export function addFiles(chosen) {
  if (!chosen.length) return;
  const known = model.addFiles(chosen);
  for (const file of known) {
    const text = `'${file.name}' ist bereits in der Liste.`;
    writeLog(text, "system");
    showToast(text, "info");
  }
  chosen = chosen.filter(({ file }) => !known.includes(file));
  if (chosen.length <= LOGGED_CHOICES) {
    for (const { file } of chosen) writeLog(`Datei ausgewählt: '${file.name}' (${formatBytes(file.size)})`, "info");
  } else {
    const total = chosen.reduce((sum, c) => sum + c.file.size, 0);
    writeLog(`${chosen.length} Dateien ausgewählt (${formatBytes(total)})`, "info");
  }
}

function clearInputs() {
  $("file-input").value = "";
  $("folder-input").value = "";
}

function clearReady() {
  clearInputs();
  if (!model.running) $("send-progress-container").classList.add("hidden");
  writeLog("Dateiauswahl entfernt", "system");
  model.clearReady();
}

// The chosen-files card, the send button and the list after any change.
function refresh() {
  const ready = model.ready();
  setReadyFileCount(ready.length);
  if (ready.length) {
    const one = ready.length === 1 ? ready[0] : null;
    $("selected-file-name").textContent = one ? one.name : `${ready.length} Dateien ausgewählt`;
    const total = ready.reduce((sum, e) => sum + e.size, 0);
    $("selected-file-size").textContent = one ? formatBytes(one.size) : `${formatBytes(total)} insgesamt`;
    render($("selected-file-icon"), trusted(getFileIconSvg(one ? one.sentName : "")));
  }
  $("selected-file-info").classList.toggle("hidden", !ready.length);
  $("drop-zone").classList.toggle("hidden", !!ready.length);
  const button = $("btn-send");
  if (ready.length > 1) button.textContent = `${ready.length} DATEIEN SENDEN`;
  else button.textContent = model.running && !ready.length ? "SENDE..." : SEND_LABEL;
  validateForm();
  // A single chosen file shows in the card alone, as it always did.
  for (const entry of model.entries) {
    if (entry.state !== "ready" || ready.length > 1) showLine(entry);
    else entry.el?.classList.add("hidden");
  }
  $("btn-cancel-queue").classList.toggle("hidden", !model.active());
  $("btn-clear-queue").classList.toggle("hidden", !model.entries.some((e) => e.state === "done"));
  $("send-queue").classList.toggle("hidden", !$("send-queue-list").querySelector(".queue-line:not(.hidden)"));
}

// ---------------------------------------------------------------- the list

function showLine(entry) {
  if (!entry.el) {
    entry.el = element(html`<li class="queue-line" data-id="${entry.id}">
      <div class="queue-head"><div class="file-icon">${trusted(getFileIconSvg(entry.kind === "file" ? entry.sentName : "snippet.txt"))}</div>
      <div class="queue-meta"><div class="queue-name" title="${entry.name}">${entry.name}</div>
      <div class="queue-sub">${formatBytes(entry.size)}${entry.note ? ` · ${entry.note}` : ""}</div></div>
      <span class="queue-percent">0%</span>
      <button type="button" class="queue-retry hidden">Erneut senden</button>
      <button type="button" class="icon-button queue-cancel" title="Abbrechen">✕</button></div>
      <div class="progress-track"><div class="progress-bar"></div></div>
      <div class="queue-foot"><span class="queue-state"></span><span class="queue-rate"></span></div>
      <div class="queue-recipients"></div></li>`);
    entry.el.querySelector(".queue-cancel").addEventListener("click", () => cancelEntry(entry));
    entry.el.querySelector(".queue-retry").addEventListener("click", () => retry(entry));
    $("send-queue-list").appendChild(entry.el);
  }
  entry.el.classList.remove("hidden");
  updateLine(entry);
}

function stateText(entry) {
  if (entry.state === "ready") return "Bereit";
  if (entry.state === "queued") return "In der Warteschlange";
  if (entry.state === "running") {
    const { loaded, total } = progressOf(entry);
    if (entry.slots.some((s) => s.state === "upload")) return total ? `Übertrage ${formatBytes(loaded)} von ${formatBytes(total)}...` : "Bereite Daten vor...";
    return "Warte auf Antwort des Empfängers...";
  }
  const done = entry.slots.filter((s) => s.state === "accepted").length;
  if (done === entry.slots.length) return "Gesendet";
  if (done) return `Gesendet an ${done} von ${entry.slots.length}`;
  const outcome = outcomeOf(entry);
  if (outcome === "cancelled") return "Abgebrochen";
  if (outcome === "stopped") return `Abgebrochen von ${entry.slots.filter((s) => s.state === "stopped").map((s) => s.name).join(", ")}`;
  return "Nicht gesendet";
}

function updateLine(entry) {
  const el = entry.el;
  if (!el) return;
  const { loaded, total } = progressOf(entry);
  const finished = entry.state === "done";
  let percent = total ? Math.round((loaded / total) * 100) : 0;
  if (finished && entry.slots.some((s) => s.state === "accepted")) percent = 100;
  el.className = `queue-line state-${entry.state}${finished ? ` outcome-${outcomeOf(entry)}` : ""}`;
  el.querySelector(".progress-bar").style.width = `${percent}%`;
  el.querySelector(".queue-percent").textContent = `${percent}%`;
  el.querySelector(".queue-state").textContent = stateText(entry);
  el.querySelector(".queue-cancel").classList.toggle("hidden", finished);
  el.querySelector(".queue-retry").classList.toggle("hidden", !retryable(entry));
  el.querySelector(".queue-cancel").title = entry.state === "ready" ? "Aus der Auswahl entfernen" : "Abbrechen";
  if (entry.state !== "running") el.querySelector(".queue-rate").textContent = "";
  render(el.querySelector(".queue-recipients"), entry.slots.map((s) =>
    html`<span class="${`recipient-chip slot-${s.state}`}" title="${s.error || ""}">${s.name}: ${SLOT_WORDS[s.state]}</span>`));
}

// Speed and time left move on a timer of their own, so that they stay calm
// and a stalled upload slows down in the display.
function tick() {
  const now = performance.now();
  let busy = false;
  for (const entry of model.entries) {
    if (entry.state !== "running") continue;
    busy = true;
    const { loaded, total } = progressOf(entry);
    entry.meter.add(loaded, now);
    const uploading = entry.slots.some((s) => s.state === "upload");
    const text = uploading ? entry.meter.text(loaded, total, now) : "";
    entry.el.querySelector(".queue-rate").textContent = text;
    if (entry === model.running) $("send-progress-rate").textContent = text;
  }
  if (!busy) {
    clearInterval(ticker);
    ticker = null;
  }
}

// ---------------------------------------------------------------- sending

// The send button: every chosen file joins the queue for the chosen recipients.
function sendReady() {
  const recipients = sendRecipients();
  if (!recipients.length || !model.ready().length) return;
  clearInputs();
  model.sendReady(recipients);
}

// A text goes to its recipients at once, past any files in the queue. It
// resolves to true when every recipient took it.
export function sendText(text, type, label) {
  return model.sendText(text, type, label, sendRecipients());
}

const whom = (entry) => entry.slots.map((s) => s.name).join(", ");

function started(entry) {
  entry.meter = new RateMeter();
  const file = entry.kind === "file";
  for (const slot of entry.slots) {
    if (file) writeLog(`Initialisiere Datenübertragung zu '${slot.name}' (${slot.endpoint})...`, "info");
    else writeLog(`Sende Text an '${slot.name}' (${slot.endpoint})...`, "info");
  }
  showToast(file ? `Sende '${entry.name}' an ${whom(entry)}...` : `Sende Text an ${whom(entry)}...`, "info");
  if (file) {
    $("send-progress-container").classList.remove("hidden");
    $("send-progress-bar").style.width = "0%";
    $("progress-percent").textContent = "0%";
    $("progress-status-text").textContent = "Bereite Daten vor...";
    $("send-progress-rate").textContent = "";
  }
  if (!ticker) ticker = setInterval(tick, TICK_MS);
}

function progressed(entry) {
  updateLine(entry);
  if (entry !== model.running) return;
  const { loaded, total } = progressOf(entry);
  if (!total) return;
  const percent = Math.round((loaded / total) * 100);
  $("send-progress-bar").style.width = `${percent}%`;
  $("progress-percent").textContent = `${percent}%`;
  $("progress-status-text").textContent = stateText(entry);
  if (!entry.slots.some((s) => s.state === "upload")) $("send-progress-rate").textContent = "";
}

// The outcome of a whole entry: a log line per recipient, one toast.
function settled(entry) {
  const file = entry.kind === "file";
  const what = file ? `'${entry.name}'` : "Text";
  for (const slot of entry.slots) {
    if (slot.state === "accepted") {
      writeLog(`Übertragung abgeschlossen: ${what} wurde von '${slot.name}' akzeptiert.`, "success");
    } else if (slot.state === "stopped") {
      writeLog(`Übertragung von ${what} wurde von '${slot.name}' abgebrochen.`, "error");
    } else if (slot.state === "cancelled") {
      writeLog(slot.how === "aborted" ? "Verbindung abgebrochen." : `Übertragung von ${what} an '${slot.name}' abgebrochen.`, "error");
    } else if (slot.how === "network") {
      writeLog("Netzwerkfehler beim Senden des TCP-Streams.", "error");
    } else {
      writeLog(`Verbindungsabbruch: ${slot.error}`, "error");
    }
  }
  const slots = entry.slots;
  const accepted = slots.filter((s) => s.state === "accepted").length;
  const failed = slots.filter((s) => s.state !== "accepted" && s.state !== "cancelled" && s.state !== "stopped");
  const stopped = slots.filter((s) => s.state === "stopped");
  if (accepted === slots.length) {
    showToast(file ? `Datei '${entry.name}' erfolgreich gesendet!` : "Text erfolgreich gesendet!", "success");
  } else if (accepted) {
    showToast(`${file ? what : "Text"}: ${accepted} von ${slots.length} Empfängern haben angenommen.`, "info");
  } else if (!failed.length && stopped.length) {
    showToast(`${what} wurde von ${stopped.map((s) => `'${s.name}'`).join(", ")} abgebrochen.`, "info");
  } else if (!failed.length) {
    showToast(`Übertragung von ${what} abgebrochen.`, "info");
  } else if (slots.length === 1 && failed[0].how === "network") {
    showToast("Netzwerk-Übertragungsfehler beim Senden.", "error");
  } else if (slots.length === 1) {
    showToast(`Fehler: ${failed[0].error}`, "error");
  } else {
    showToast(`Fehler: ${what} wurde von keinem Empfänger angenommen.`, "error");
  }
  if (file) $("send-progress-container").classList.add("hidden");
}

function idle({ files, sent }) {
  if (files > 1) showToast(`Warteschlange abgeschlossen: ${sent} von ${files} Dateien gesendet.`, sent === files ? "success" : "info");
}

// ---------------------------------------------------------------- cancelling

function cancelEntry(entry) {
  const done = model.cancelEntry(entry);
  if (done === "removed") writeLog(`'${entry.name}' aus der Auswahl entfernt`, "system");
  else if (done === "dequeued") writeLog(`'${entry.name}' aus der Warteschlange genommen.`, "system");
}

function retry(entry) {
  if (model.retry(entry)) writeLog(`Sende '${entry.name}' erneut.`, "info");
}

function cancelAll() {
  if (model.cancelAll()) showToast("Warteschlange abgebrochen.", "info");
}

// ---------------------------------------------------------------- wiring

export function initSendQueue() {
  const zone = $("drop-zone");
  zone.addEventListener("click", (e) => {
    if (e.target.closest("#btn-choose-folder")) return;
    $("file-input").click();
  });
  $("btn-choose-folder").addEventListener("click", () => $("folder-input").click());
  $("btn-add-files").addEventListener("click", () => $("file-input").click());
  $("file-input").addEventListener("change", (e) => {
    addFiles([...e.target.files].map((file) => ({ file, path: "" })));
    e.target.value = "";
  });
  $("folder-input").addEventListener("change", (e) => {
    const chosen = [...e.target.files].map((file) => ({ file, path: file.webkitRelativePath || "" }));
    chosen.sort((a, b) => a.path.localeCompare(b.path));
    addFiles(chosen);
    e.target.value = "";
  });
  wireDropTarget(zone, addFiles);
  wireDropTarget($("selected-file-info"), addFiles);
  $("btn-remove-file").addEventListener("click", clearReady);
  $("btn-send").addEventListener("click", sendReady);
  $("btn-cancel-queue").addEventListener("click", cancelAll);
  $("btn-clear-queue").addEventListener("click", () => model.clearFinished());
  // What the program wrote towards a recipient, and a receiver's cancel.
  on("transfer_progress", (d) => d?.direction === "out" && model.programProgress(String(d.requestID), Number(d.bytes) || 0, Number(d.total) || 0));
  on("transfer_cancelled", (d) => d?.direction === "out" && d.by === "remote" && model.receiverCancelled(String(d.requestID)));
}
