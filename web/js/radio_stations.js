// The RADIO SENDER tab: wires the station list (radio_store.js), its view
// (radio_list.js), the add/edit form (radio_form.js), the maintenance and CSV
// buttons and the player, and passes stations between clients: the chosen
// one goes to a peer as a ".radio" file, one a peer sent is taken in.
import { fileUrl, getJson, sendTransfer } from "./api.js";
import { fileRecipient } from "./clients.js";
import { $, showToast, writeLog } from "./dom.js";
import { on } from "./events.js";
import { deleteStation, initRadioForm, startEditStation } from "./radio_form.js";
import { getSelectedRadioStation, initRadioList, setSending } from "./radio_list.js";
import { initRadioPlayerListeners, playRadioStation } from "./radio_player.js";
import {
  cleanDuplicates, commit, exportCsv, getRadioStations, importCsvFile, loadRadioStations, newImportedId,
  removeAll, restoreDefaultStations, stationsReady,
} from "./radio_store.js";

// The faces other modules (and tests) know this tab by.
export { getSelectedRadioStation, getVisibleStations, renderRadioStations, validateRadioForm } from "./radio_list.js";
export { cancelEditStation, startEditStation } from "./radio_form.js";
export {
  BACKUP_KEY, getRadioStations, importCsvFile, loadRadioStations, newImportedId, restoreDefaultStations, saveRadioStations,
} from "./radio_store.js";

// ---------------------------------------------------------------- sharing

async function sendSelectedStation() {
  const station = getSelectedRadioStation();
  if (!station) return;
  const { endpoint, name: target, id } = fileRecipient();
  if (!endpoint) return showToast("Bitte wähle einen Empfänger aus.", "error");
  writeLog(`Sende Radiosender '${station.name}' an '${target}'...`, "info");
  showToast(`Sende '${station.name}'...`, "info");
  setSending(true);
  const json = JSON.stringify({
    name: station.name, streamURL: station.streamURL, genre: station.genre || "Uncategorized",
    country: station.country || "", tags: station.tags || "",
  });
  const file = new Blob([json], { type: "application/json" });
  const answer = await sendTransfer({ endpoint, targetName: target, deviceId: id, type: "radioStation", file,
    fileName: `${station.name}.radio` });
  if (answer.ok) {
    showToast(`Sender '${station.name}' erfolgreich gesendet!`, "success");
    writeLog(`Übertragung abgeschlossen: '${station.name}' wurde von '${target}' akzeptiert.`, "success");
  } else if (answer.how === "network") {
    showToast("Netzwerk-Übertragungsfehler beim Senden.", "error");
    writeLog("Netzwerkfehler beim Senden des TCP-Streams.", "error");
  } else {
    showToast(`Fehler: ${answer.error}`, "error");
    writeLog(`Verbindungsabbruch: ${answer.error}`, "error");
  }
  setSending(false);
}

const textOf = (v) => (typeof v === "string" || typeof v === "number" ? String(v) : "");

// A station file another client sent and this user accepted.
export async function importRadioStationFromFile(fileName) {
  try {
    await stationsReady();
    const data = await getJson(fileUrl(fileName, true), "Konnte Radiosender-Datei nicht herunterladen");
    if (!data || typeof data !== "object") return;
    const name = textOf(data.name);
    const streamURL = textOf(data.streamURL);
    if (!name || !streamURL) return;
    if (getRadioStations().some((s) => s.streamURL === streamURL)) {
      writeLog(`[Radio Import] Radiosender '${name}' existiert bereits.`, "info");
      return;
    }
    getRadioStations().push({
      id: newImportedId(), name, streamURL, genre: textOf(data.genre) || "Importiert",
      country: textOf(data.country), tags: textOf(data.tags),
    });
    commit();
    showToast(`Radiosender '${name}' wurde automatisch importiert!`, "success");
    writeLog(`[Radio Import] Radiosender '${name}' erfolgreich importiert.`, "success");
  } catch (err) {
    console.log("Radiosender-Import:", err);
  }
}

// ---------------------------------------------------------------- wiring

function wireCsvDrop() {
  const zone = $("csv-drop-zone");
  const fileInput = $("csv-file-input");
  const pick = () => fileInput.click();
  zone.addEventListener("click", pick);
  $("btn-import-csv").addEventListener("click", pick);
  fileInput.addEventListener("change", async () => {
    const file = fileInput.files[0];
    fileInput.value = "";  // the same file can be chosen again
    await importCsvFile(file);
  });
  zone.addEventListener("dragover", (e) => {
    e.preventDefault();
    zone.classList.add("dragover");
  });
  for (const end of ["dragleave", "dragend"]) zone.addEventListener(end, () => zone.classList.remove("dragover"));
  zone.addEventListener("drop", (e) => {
    e.preventDefault();
    zone.classList.remove("dragover");
    if (e.dataTransfer.files.length) importCsvFile(e.dataTransfer.files[0]);
  });
}

// Wires the tab (its markup is in the page, hidden until now) and starts
// loading the list (not waited for).
export function initRadio() {
  initRadioList({ play: playRadioStation, edit: startEditStation, delete: deleteStation });
  initRadioForm();
  $("btn-clear-stations").addEventListener("click", () => removeAll("Möchtest du wirklich ALLE gespeicherten Sender löschen?"));
  $("btn-remove-all").addEventListener("click", () => removeAll("Möchtest du wirklich alle Frequenzen und Sektoren unwiderruflich aus der Datenbank löschen?"));
  $("btn-clean-duplicates").addEventListener("click", cleanDuplicates);
  $("btn-restore-default").addEventListener("click", () => restoreDefaultStations(true));
  $("btn-export-csv").addEventListener("click", exportCsv);
  $("btn-send-radio").addEventListener("click", sendSelectedStation);
  wireCsvDrop();
  on("file_received", (d) => {
    const name = d && typeof d.filename === "string" ? d.filename : "";
    if (/\.radio$/i.test(name)) return importRadioStationFromFile(name);
  });
  initRadioPlayerListeners();
  loadRadioStations();
  $("radio-layout").classList.remove("hidden");
}
