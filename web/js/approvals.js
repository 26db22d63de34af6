// Incoming transfer requests: the approval modal, the answer to the program,
// and the notice of a received file.
import { postJson } from "./api.js";
import { $, formatBytes, getFileIconSvg, render, showToast, trusted, writeLog } from "./dom.js";
import { on } from "./events.js";

let activeRequestID = null;

async function onFileRequest(d) {
  if (activeRequestID) await respondToTransfer(false);
  activeRequestID = d.requestID;
  $("modal-sender").textContent = d.deviceName;
  $("modal-filename").textContent = d.filename;
  $("modal-filesize").textContent = formatBytes(d.size);
  render($("modal-file-icon-container"), trusted(getFileIconSvg(d.filename)));
  $("confirm-modal").classList.remove("hidden");
  showToast(`Eingehende Übertragung von ${d.deviceName}: ${d.filename}`, "info");
  writeLog(`[Live] Eingehende Dateianfrage '${d.filename}' von '${d.deviceName}'. Warte auf Bestätigung...`, "info");
}

export async function respondToTransfer(accepted) {
  const id = activeRequestID;
  if (!id) return;
  $("confirm-modal").classList.add("hidden");
  activeRequestID = null;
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
    if (!d || d.requestID !== activeRequestID) return;
    $("confirm-modal").classList.add("hidden");
    activeRequestID = null;
    showToast("Übertragungsanfrage abgelaufen oder abgelehnt.", "info");
    writeLog("[Live] Eingehende Dateianfrage abgelaufen.", "info");
  });
  // The history panel reloads on this event too (also when the data did not parse).
  on("file_received", (d) => {
    if (!d) return;
    showToast(`Neue Datei empfangen: ${d.filename}`, "success");
    writeLog(`[Live] Neue Datei empfangen: ${d.filename}`, "success");
  });
}
