// Incoming transfer requests: a queue of approval dialogs (the oldest first,
// with its place "Anfrage 1 von 3"), the answer to the program, and the
// notice of a received file. Besides the live events the page reads the
// program's waiting list when it loads, whenever its event stream
// (re)connects and every few seconds, so a request whose event was lost is
// still shown before it runs out.
import { getJson, postJson } from "./api.js";
import { $, formatBytes, getFileIconSvg, render, showToast, trusted, writeLog } from "./dom.js";
import { describeArrival } from "./arrival.js";
import { deviceStateWord, isWarningState } from "./device_states.js";
import { on, onOpen } from "./events.js";

const REFRESH_MS = 5000;
const queue = [];           // waiting requests, the oldest first
const answered = new Set(); // ids answered here that the program may still list
let shownID = null;

// The head of the queue in the dialog, or the dialog closed when it is empty.
function showHead() {
  const d = queue[0];
  if (!d) {
    shownID = null;
    $("confirm-modal").classList.add("hidden");
    return;
  }
  if (shownID !== d.requestID) {
    shownID = d.requestID;
    const arrival = describeArrival(d.type, d.textContent, d.filename);
    $("modal-sender").textContent = d.deviceName;
    $("modal-what").textContent = arrival.what;
    $("modal-filename").textContent = d.filename;
    // A text, link or station shows what it says instead of a byte size.
    $("modal-filesize").textContent = arrival.isFile ? formatBytes(d.size) : "";
    $("modal-preview").textContent = arrival.preview;
    $("modal-preview").classList.toggle("hidden", !arrival.preview);
    render($("modal-file-icon-container"), trusted(getFileIconSvg(d.filename)));
    const security = $("modal-security");
    // Plain packets that claim a known device are said to be what they are.
    const plain = d.impersonates ? `Unverschlüsselt · gibt sich als ${d.impersonates} aus` : "Unverschlüsselt · Gerät nicht geprüft";
    security.textContent = d.encrypted ? `Verschlüsselt · Gerät: ${deviceStateWord(d.deviceState)}` : plain;
    security.classList.toggle("text-green", d.encrypted && d.deviceState === "verified");
    security.classList.toggle("text-red", !d.encrypted || isWarningState(d.deviceState));
  }
  const count = $("modal-queue-count");
  count.textContent = `Anfrage 1 von ${queue.length}`;
  count.classList.toggle("hidden", queue.length < 2);
  $("confirm-modal").classList.remove("hidden");
}

function removeRequest(id) {
  const at = queue.findIndex((r) => r.requestID === id);
  if (at >= 0) queue.splice(at, 1);
  return at;
}

function onFileRequest(d) {
  if (answered.has(d.requestID)) return;
  removeRequest(d.requestID);  // a request sent again with its id replaces the old one
  queue.push(d);
  showHead();
  showToast(`Eingehende Übertragung von ${d.deviceName}: ${d.filename}`, "info");
  writeLog(`[Live] Eingehende Dateianfrage '${d.filename}' von '${d.deviceName}'. Warte auf Bestätigung...`, "info");
}

// Takes the program's list as the truth for every request known before it
// was asked; requests announced meanwhile stay behind the listed ones.
async function refreshWaiting() {
  const known = new Set(queue.map((r) => r.requestID));
  let list;
  try {
    list = await getJson("/api/pending", "Wartende Anfragen konnten nicht geladen werden");
  } catch {
    return;
  }
  if (!Array.isArray(list)) return;
  const listed = new Set(list.map((r) => r.requestID));
  for (const id of [...answered]) if (!listed.has(id)) answered.delete(id);
  const later = queue.filter((r) => !listed.has(r.requestID) && !known.has(r.requestID));
  queue.splice(0, queue.length, ...list.filter((r) => !answered.has(r.requestID)), ...later);
  showHead();
}

export async function respondToTransfer(accepted) {
  const id = queue[0]?.requestID;
  if (!id) return;
  queue.shift();
  answered.add(id);
  showHead();
  const word = accepted ? "akzeptiert" : "abgelehnt";
  try {
    const res = await postJson(accepted ? "/api/accept" : "/api/decline", { requestID: id });
    if (!res.ok) throw new Error(`Server antwortete mit ${res.status}`);
    showToast(`Übertragungsanfrage ${word}.`, accepted ? "success" : "info");
    writeLog(`Datei-Übertragung ${word} (ID: ${id})`, accepted ? "success" : "info");
  } catch (err) {
    showToast(`Fehler bei Übertragungsantwort: ${err.message}`, "error");
    writeLog(`Fehler beim Antworten auf Übertragungsanfrage: ${err.message}`, "error");
  }
}

export function initApprovals() {
  $("btn-accept-transfer").addEventListener("click", () => respondToTransfer(true));
  $("btn-decline-transfer").addEventListener("click", () => respondToTransfer(false));
  on("file_request", (d) => d && onFileRequest(d));
  on("file_declined", (d) => {
    if (!d) return;
    const wasShown = d.requestID === shownID;
    if (removeRequest(d.requestID) < 0) return;
    showHead();
    if (!wasShown) return;
    showToast("Übertragungsanfrage abgelaufen oder abgelehnt.", "info");
    writeLog("[Live] Eingehende Dateianfrage abgelaufen.", "info");
  });
  // The history panel reloads on this event too (also when the data did not parse).
  on("file_received", (d) => {
    if (!d) return;
    showToast(`Neue Datei empfangen: ${d.filename}`, "success");
    writeLog(`[Live] Neue Datei empfangen: ${d.filename}`, "success");
  });
  onOpen(refreshWaiting);
  refreshWaiting();
  // Kept as a timer: the stream drops events for a page that falls behind
  // (a screen share fills its queue), and nothing tells the page that it
  // missed a request, which would run out unseen; nor does an event tell
  // that another page answered one.
  setInterval(refreshWaiting, REFRESH_MS);
}
