// The storage line of the history section: how much space the partial files
// of interrupted transfers hold, with a button that removes those no
// running transfer uses.
import { getJson, postJson } from "./api.js";
import { $, formatBytes, showToast } from "./dom.js";
import { on } from "./events.js";

export async function fetchPartialFiles() {
  let figures;
  try {
    figures = await getJson("/api/partial-files", "Teildateien konnten nicht geladen werden");
  } catch (err) {
    console.log(err);
    return;
  }
  const line = $("partial-files");
  line.classList.toggle("hidden", !figures.count);
  $("partial-files-text").textContent =
    `Teildateien unterbrochener Übertragungen: ${figures.count} (${formatBytes(figures.bytes)})`;
  $("btn-remove-partial-files").disabled = figures.count === figures.inUse;
}

async function removePartialFiles() {
  const res = await postJson("/api/partial-files/remove", {}).catch(() => null);
  if (res && res.ok) {
    const removed = await res.json();
    showToast(`${removed.removed} Teildateien entfernt (${formatBytes(removed.bytes)} frei)`, "success");
  } else {
    showToast("Fehler beim Entfernen der Teildateien", "error");
  }
  fetchPartialFiles();
}

// The figures change when an incoming transfer starts writing its partial
// file (its first progress event) and when a transfer ends.
export function initPartialFiles() {
  $("btn-remove-partial-files").addEventListener("click", removePartialFiles);
  const writing = new Set();  // incoming transfers already counted
  on("transfer_progress", (d) => {
    if (d?.direction !== "in" || writing.has(String(d.requestID))) return;
    writing.add(String(d.requestID));
    fetchPartialFiles();
  });
  // "file_received" names no transfer: the transfers still running are
  // counted again at their next progress.
  const ended = () => {
    writing.clear();
    fetchPartialFiles();
  };
  on("transfer_cancelled", ended);
  on("transfer_failed", ended);
  on("file_received", ended);
  fetchPartialFiles();
}
