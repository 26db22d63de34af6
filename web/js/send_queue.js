// The sending side of the file panel. Chosen files wait for the send button;
// then they go one after another, each to every chosen recipient at once.
// Every file gets a line of its own (name, size, bar, speed and time left,
// each recipient's answer) that can be cancelled; texts go out at once, past
// the files. The progress box above the list follows the file on its way.
import { errorText, postJson } from "./api.js";
import { sendRecipients, validateForm } from "./clients.js";
import { $, element, formatBytes, getFileIconSvg, html, render, showToast, trusted, writeLog } from "./dom.js";
import { RateMeter } from "./rate.js";
import { setReadyFileCount } from "./state.js";

const SEND_LABEL = "DATEI DIREKT SENDEN";
const TICK_MS = 500;
const LOGGED_CHOICES = 5;  // more chosen files at once get one summary line

// What a recipient's line says, by the state of its part of a transfer.
const SLOT_WORDS = {
  waiting: "wartet",
  upload: "überträgt",
  answer: "wartet auf Antwort",
  accepted: "angenommen",
  declined: "abgelehnt",
  noanswer: "keine Antwort",
  unreachable: "nicht erreichbar",
  error: "Fehler",
  cancelled: "abgebrochen",
};
const FINAL = new Set(["accepted", "declined", "noanswer", "unreachable", "error", "cancelled"]);

const entries = [];
let nextId = 1;
let running = null;  // the file entry on its way
let ticker = null;
let sinceIdle = { files: 0, sent: 0 };

// ---------------------------------------------------------------- choosing

function newEntry(fields) {
  const entry = { id: nextId++, state: "ready", slots: [], meter: null, el: null, type: "", note: "", ...fields };
  entries.push(entry);
  return entry;
}

// `chosen`: [{ file, path }] where path is the place inside a dropped or chosen
// folder ("" for a single file). Files leave with their own name only.
export function addFiles(chosen) {
  if (!chosen.length) return;
  for (const { file, path } of chosen) {
    const inFolder = path && path !== file.name;
    newEntry({
      kind: "file", file, size: file.size, sentName: file.name,
      name: inFolder ? path : file.name,
      note: inFolder ? `aus einem Ordner – kommt ohne Ordnerpfad als „${file.name}“ an` : "",
    });
  }
  if (chosen.length <= LOGGED_CHOICES) {
    for (const { file } of chosen) writeLog(`Datei ausgewählt: '${file.name}' (${formatBytes(file.size)})`, "info");
  } else {
    const total = chosen.reduce((sum, c) => sum + c.file.size, 0);
    writeLog(`${chosen.length} Dateien ausgewählt (${formatBytes(total)})`, "info");
  }
  refresh();
}

const readyEntries = () => entries.filter((e) => e.state === "ready");

function clearReady() {
  for (const entry of readyEntries()) removeEntry(entry);
  $("file-input").value = "";
  $("folder-input").value = "";
  if (!running) $("send-progress-container").classList.add("hidden");
  writeLog("Dateiauswahl entfernt", "system");
  refresh();
}

function removeEntry(entry) {
  entries.splice(entries.indexOf(entry), 1);
  entry.el?.remove();
}

// The chosen-files card, the send button and the list after any change.
function refresh() {
  const ready = readyEntries();
  setReadyFileCount(ready.length);
  const card = $("selected-file-info");
  if (ready.length) {
    const one = ready.length === 1 ? ready[0] : null;
    $("selected-file-name").textContent = one ? one.name : `${ready.length} Dateien ausgewählt`;
    const total = ready.reduce((sum, e) => sum + e.size, 0);
    $("selected-file-size").textContent = one ? formatBytes(one.size) : `${formatBytes(total)} insgesamt`;
    render($("selected-file-icon"), trusted(getFileIconSvg(one ? one.sentName : "")));
  }
  card.classList.toggle("hidden", !ready.length);
  $("drop-zone").classList.toggle("hidden", !!ready.length);
  const button = $("btn-send");
  if (ready.length > 1) button.textContent = `${ready.length} DATEIEN SENDEN`;
  else button.textContent = running && !ready.length ? "VERBINDE..." : SEND_LABEL;
  validateForm();
  // A single chosen file shows in the card alone, as it always did.
  for (const entry of entries) {
    if (entry.state !== "ready" || ready.length > 1) showLine(entry);
    else entry.el?.classList.add("hidden");
  }
  const active = entries.some((e) => e.state === "queued" || e.state === "running");
  $("btn-cancel-queue").classList.toggle("hidden", !active);
  $("btn-clear-queue").classList.toggle("hidden", !entries.some((e) => e.state === "done"));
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
      <button type="button" class="icon-button queue-cancel" title="Abbrechen">✕</button></div>
      <div class="progress-track"><div class="progress-bar"></div></div>
      <div class="queue-foot"><span class="queue-state"></span><span class="queue-rate"></span></div>
      <div class="queue-recipients"></div></li>`);
    entry.el.querySelector(".queue-cancel").addEventListener("click", () => cancelEntry(entry));
    $("send-queue-list").appendChild(entry.el);
  }
  entry.el.classList.remove("hidden");
  updateLine(entry);
}

function progressOf(entry) {
  let loaded = 0, total = 0;
  for (const slot of entry.slots) {
    if (slot.state === "cancelled" || !slot.total) continue;
    loaded += slot.loaded;
    total += slot.total;
  }
  return { loaded, total };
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
  return entry.slots.every((s) => s.state === "cancelled") ? "Abgebrochen" : "Nicht gesendet";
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
  el.querySelector(".queue-cancel").title = entry.state === "ready" ? "Aus der Auswahl entfernen" : "Abbrechen";
  if (entry.state !== "running") el.querySelector(".queue-rate").textContent = "";
  render(el.querySelector(".queue-recipients"), entry.slots.map((s) =>
    html`<span class="${`recipient-chip slot-${s.state}`}" title="${s.error || ""}">${s.name}: ${SLOT_WORDS[s.state]}</span>`));
}

function outcomeOf(entry) {
  const accepted = entry.slots.filter((s) => s.state === "accepted").length;
  if (accepted === entry.slots.length) return "sent";
  if (accepted) return "partial";
  return entry.slots.every((s) => s.state === "cancelled") ? "cancelled" : "failed";
}

// Speed and time left move on a timer of their own, so that they stay calm
// and a stalled upload slows down in the display.
function tick() {
  const now = performance.now();
  let busy = false;
  for (const entry of entries) {
    if (entry.state !== "running") continue;
    busy = true;
    const { loaded, total } = progressOf(entry);
    entry.meter.add(loaded, now);
    const uploading = entry.slots.some((s) => s.state === "upload");
    const text = uploading ? entry.meter.text(loaded, total) : "";
    entry.el.querySelector(".queue-rate").textContent = text;
    if (entry === running) $("send-progress-rate").textContent = text;
  }
  if (!busy) {
    clearInterval(ticker);
    ticker = null;
  }
}

// ---------------------------------------------------------------- sending

function newRequestID() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function queue(entry, recipients) {
  entry.slots = recipients.map((r) => ({ endpoint: r.endpoint, name: r.name, requestID: newRequestID(), xhr: null,
    loaded: 0, total: 0, state: "waiting", error: "", how: "" }));
  entry.state = "queued";
}

// The send button: every chosen file joins the queue for the chosen recipients.
function sendReady() {
  const recipients = sendRecipients();
  const ready = readyEntries();
  if (!recipients.length || !ready.length) return;
  for (const entry of ready) queue(entry, recipients);
  $("file-input").value = "";
  $("folder-input").value = "";
  refresh();
  pump();
}

function pump() {
  if (running) return;
  const next = entries.find((e) => e.state === "queued" && e.kind === "file");
  if (!next) {
    if (sinceIdle.files > 1) {
      showToast(`Warteschlange abgeschlossen: ${sinceIdle.sent} von ${sinceIdle.files} Dateien gesendet.`,
        sinceIdle.sent === sinceIdle.files ? "success" : "info");
    }
    sinceIdle = { files: 0, sent: 0 };
    refresh();
    return;
  }
  running = next;
  run(next).then(() => {
    running = null;
    pump();
  });
}

// A text goes to its recipients at once, past any files in the queue. It
// resolves to true when every recipient took it.
export async function sendText(text, type, label) {
  const recipients = sendRecipients();
  if (!recipients.length) return false;
  const entry = newEntry({ kind: "text", type, file: new Blob([text], { type: "text/plain" }), sentName: "snippet.txt",
    name: label, size: new Blob([text]).size });
  queue(entry, recipients);
  refresh();
  await run(entry);
  return entry.slots.every((s) => s.state === "accepted");
}

function whom(entry) {
  return entry.slots.map((s) => s.name).join(", ");
}

async function run(entry) {
  entry.state = "running";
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
  refresh();
  if (!ticker) ticker = setInterval(tick, TICK_MS);
  await Promise.all(entry.slots.map((slot) => upload(entry, slot)));
  settle(entry);
}

function upload(entry, slot) {
  return new Promise((resolve) => {
    if (slot.state === "cancelled") return resolve();
    // The fields go before the file: the program reads them before the content arrives.
    const form = new FormData();
    form.append("endpoint", slot.endpoint);
    form.append("targetName", slot.name);
    if (entry.type) form.append("type", entry.type);
    form.append("requestID", slot.requestID);
    form.append("file", entry.file, entry.sentName);
    const xhr = new XMLHttpRequest();
    slot.xhr = xhr;
    slot.state = "upload";
    xhr.open("POST", "/api/send");
    xhr.upload.onprogress = (e) => {
      if (!e.lengthComputable || slot.state !== "upload") return;
      slot.loaded = e.loaded;
      slot.total = e.total;
      progressed(entry);
    };
    xhr.upload.onload = () => {
      if (slot.state !== "upload") return;
      if (slot.total) slot.loaded = slot.total;
      slot.state = "answer";
      progressed(entry);
    };
    const end = (state, error = "", how = "") => {
      if (!FINAL.has(slot.state)) {
        slot.state = state;
        slot.error = error;
        slot.how = how;
      }
      slot.xhr = null;
      updateLine(entry);
      resolve();
    };
    xhr.onload = () => {
      let body = null;
      try { body = JSON.parse(xhr.responseText); } catch {}
      const error = (body && body.error) || "Serverfehler";
      if (xhr.status >= 200 && xhr.status < 300) end("accepted");
      else if (xhr.status === 403) end("declined", error);
      else if (xhr.status === 504 && error.startsWith("Keine Antwort")) end("noanswer", error);
      else if (xhr.status === 504) end("unreachable", error);
      else end("error", error);
    };
    xhr.onerror = () => end("error", "Netzwerkfehler beim Senden", "network");
    xhr.onabort = () => end("cancelled", "Verbindung abgebrochen", "aborted");
    xhr.send(form);
  });
}

function progressed(entry) {
  updateLine(entry);
  if (entry !== running) return;
  const { loaded, total } = progressOf(entry);
  if (!total) return;
  const percent = Math.round((loaded / total) * 100);
  $("send-progress-bar").style.width = `${percent}%`;
  $("progress-percent").textContent = `${percent}%`;
  $("progress-status-text").textContent = `Übertrage ${formatBytes(loaded)} von ${formatBytes(total)}...`;
  if (!entry.slots.some((s) => s.state === "upload")) $("send-progress-rate").textContent = "";
}

// The outcome of a whole entry: a line and a log line per recipient, one toast.
function settle(entry) {
  entry.state = "done";
  const file = entry.kind === "file";
  const what = file ? `'${entry.name}'` : "Text";
  for (const slot of entry.slots) {
    if (slot.state === "accepted") {
      writeLog(`Übertragung abgeschlossen: ${what} wurde von '${slot.name}' akzeptiert.`, "success");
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
  const failed = slots.filter((s) => s.state !== "accepted" && s.state !== "cancelled");
  if (accepted === slots.length) {
    showToast(file ? `Datei '${entry.name}' erfolgreich gesendet!` : "Text erfolgreich gesendet!", "success");
  } else if (accepted) {
    showToast(`${file ? what : "Text"}: ${accepted} von ${slots.length} Empfängern haben angenommen.`, "info");
  } else if (!failed.length) {
    showToast(`Übertragung von ${what} abgebrochen.`, "info");
  } else if (slots.length === 1 && failed[0].how === "network") {
    showToast("Netzwerk-Übertragungsfehler beim Senden.", "error");
  } else if (slots.length === 1) {
    showToast(`Fehler: ${failed[0].error}`, "error");
  } else {
    showToast(`Fehler: ${what} wurde von keinem Empfänger angenommen.`, "error");
  }
  if (file) {
    sinceIdle.files++;
    if (accepted) sinceIdle.sent++;
    $("send-progress-container").classList.add("hidden");
    // A file nobody took stays chosen, ready for another try.
    if (!accepted && failed.length) newEntry({ kind: "file", file: entry.file, size: entry.size, sentName: entry.sentName,
      name: entry.name, note: entry.note });
  }
  updateLine(entry);
  refresh();
}

// ---------------------------------------------------------------- cancelling

function cancelSlot(slot) {
  if (FINAL.has(slot.state)) return;
  const started = slot.state !== "waiting";
  slot.state = "cancelled";
  slot.error = "Vom Absender abgebrochen";
  if (!started) return;
  slot.xhr?.abort();
  // The program may already be talking to the receiver: it stops there too,
  // unless the transfer was already complete (409), which the user learns.
  postJson("/api/cancel", { requestID: slot.requestID })
    .then(async (res) => {
      if (res.status === 409) {
        const text = `Abbruch an '${slot.name}' nicht mehr möglich: ${await errorText(res)}`;
        showToast(text, "info");
        writeLog(text, "system");
      } else if (!res.ok && res.status !== 404) console.log("Abbruch nicht bestätigt:", res.status);
    })
    .catch((err) => console.log("Abbruch nicht gesendet:", err));
}

function cancelEntry(entry) {
  if (entry.state === "ready") {
    removeEntry(entry);
    writeLog(`'${entry.name}' aus der Auswahl entfernt`, "system");
    refresh();
    return;
  }
  if (entry.state === "done") return;
  const waiting = entry.state === "queued";
  for (const slot of entry.slots) cancelSlot(slot);
  if (waiting) {
    entry.state = "done";
    writeLog(`'${entry.name}' aus der Warteschlange genommen.`, "system");
    updateLine(entry);
    refresh();
  }
  // A running entry settles once its uploads have ended.
}

function cancelAll() {
  const open = entries.filter((e) => e.state === "queued" || e.state === "running");
  if (!open.length) return;
  for (const entry of open) cancelEntry(entry);
  showToast("Warteschlange abgebrochen.", "info");
}

function clearFinished() {
  for (const entry of entries.filter((e) => e.state === "done")) removeEntry(entry);
  refresh();
}

// ---------------------------------------------------------------- files and folders

function readDirectory(dir) {
  const reader = dir.createReader();
  const all = [];
  return new Promise((resolve, reject) => {
    const more = () => reader.readEntries((batch) => {
      if (!batch.length) return resolve(all);
      all.push(...batch);
      more();
    }, reject);
    more();
  });
}

async function walk(entry, prefix, out) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    out.push({ file, path: prefix + entry.name });
  } else if (entry.isDirectory) {
    for (const child of await readDirectory(entry)) await walk(child, `${prefix}${entry.name}/`, out);
  }
}

// What a drop holds: its files, and the files of any dropped folder. The
// drop's lists are read at once; they are gone after the event.
function dropped(dataTransfer) {
  const items = [...(dataTransfer.items || [])].filter((i) => i.kind === "file");
  const handles = items.map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
  const files = [...dataTransfer.files];
  if (!handles.some((h) => h && h.isDirectory)) return Promise.resolve(files.map((file) => ({ file, path: "" })));
  return (async () => {
    const out = [];
    for (const [i, handle] of handles.entries()) {
      if (!handle) {
        if (files[i]) out.push({ file: files[i], path: "" });
        continue;
      }
      if (handle.isFile) {
        out.push({ file: files[i] || (await new Promise((res, rej) => handle.file(res, rej))), path: "" });
        continue;
      }
      const inside = [];
      try {
        await walk(handle, "", inside);
      } catch (err) {
        showToast(`Ordner '${handle.name}' konnte nicht gelesen werden.`, "error");
        writeLog(`Ordner '${handle.name}' nicht lesbar: ${err.message || err}`, "error");
        continue;
      }
      if (!inside.length) showToast(`Der Ordner '${handle.name}' enthält keine Dateien.`, "info");
      inside.sort((a, b) => a.path.localeCompare(b.path));
      out.push(...inside);
    }
    return out;
  })();
}

function wireDropTarget(target) {
  target.addEventListener("dragover", (e) => {
    e.preventDefault();
    target.classList.add("dragover");
  });
  target.addEventListener("dragleave", () => target.classList.remove("dragover"));
  target.addEventListener("drop", (e) => {
    e.preventDefault();
    target.classList.remove("dragover");
    dropped(e.dataTransfer).then(addFiles);
  });
}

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
  wireDropTarget(zone);
  wireDropTarget($("selected-file-info"));
  $("btn-remove-file").addEventListener("click", clearReady);
  $("btn-send").addEventListener("click", sendReady);
  $("btn-cancel-queue").addEventListener("click", cancelAll);
  $("btn-clear-queue").addEventListener("click", clearFinished);
}
