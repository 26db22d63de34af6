// The station list of the RADIO SENDER tab: kept in this browser's local
// storage, with ids that stay unique, the default list the program serves,
// and CSV import and export. Every change of the list ends in `changed()`,
// which the list view listens to.
import { getText } from "./api.js";
import { showToast, writeLog } from "./dom.js";
import { parseStationCsv, stationsToCsv } from "./radio_csv.js";

const LIST_KEY = "radio_stations";
const INIT_KEY = "radio_stations_initialized";
// An unreadable stored list is kept here before anything can overwrite it.
export const BACKUP_KEY = "radio_stations_backup";

// The four stations used when the default list cannot be loaded.
function builtInStations() {
  const at = (id, name, streamURL, genre, tags) => ({ id, name, streamURL, genre, country: "AT", tags });
  return [
    at("1", "ORF Hitradio Ö3 | HQ", "https://orf-live.ors-shoutcast.at/oe3-q2a", "Orf", "orf,pop"),
    at("2", "FM4 | ORF | HQ", "https://orf-live.ors-shoutcast.at/fm4-q2a", "Orf", "orf,alternative mainstream,electronic"),
    at("3", "Eurodance-X-Press", "https://daydeeeurodance.stream.laut.fm/daydeeeurodance", "90s", "90s,dance,eurodance"),
    at("4", "Radio 88.6", "http://radio886.at/streams/radio_88.6/mp3", "Rock", "rock"),
  ];
}

let stations = [];
// Set when an unreadable stored list could not be backed up: it is then only
// overwritten by an action that asked to replace the whole list.
let holdSaves = false;
let revision = 0;  // counts the changes, so views know when to work things out again
let ready = Promise.resolve();
const listeners = [];

export const getRadioStations = () => stations;
export const stationsRevision = () => revision;
// Resolves once the stored (or default) list is loaded.
export const stationsReady = () => ready;

// fn() runs after every change of the list.
export function onStationsChanged(fn) {
  listeners.push(fn);
}

export function changed() {
  revision++;
  for (const fn of listeners) fn();
}

function replaceAll(list) {
  stations = list;
  changed();
}

// ---------------------------------------------------------------- ids

function randomSuffix() {
  let s = "";
  while (s.length < 5) s += Math.random().toString(36).slice(2);
  return s.slice(0, 5);
}

// Ids stay unique in the list even when two imports fall on the same
// millisecond and draw the same suffix.
export function idAllocator() {
  const taken = new Set(stations.map((s) => String(s.id)));
  return (kind = "imported") => {
    let id;
    if (kind === "typed") {
      let t = Date.now();
      while (taken.has(String(t))) t++;
      id = String(t);
    } else {
      do id = `${Date.now()}_${randomSuffix()}`; while (taken.has(id));
    }
    taken.add(id);
    return id;
  };
}

export const newImportedId = () => idAllocator()("imported");

// ---------------------------------------------------------------- storage

// Writes the whole list; a failure (storage full) is reported, not swallowed,
// since the change would silently be gone after a reload.
export function saveRadioStations() {
  revision++;
  const failed = (why) => {
    showToast(why, "error");
    writeLog(why, "error");
    return false;
  };
  if (holdSaves) return failed("Senderliste nicht gespeichert: die unlesbare gespeicherte Liste konnte nicht gesichert werden und bleibt erhalten.");
  try {
    localStorage.setItem(LIST_KEY, JSON.stringify(stations));
    return true;
  } catch (err) {
    console.log("Senderliste speichern:", err);
    return failed("Senderliste konnte nicht gespeichert werden (Browser-Speicher voll). Die Änderung geht beim Neuladen verloren.");
  }
}

// The list after a change of the user: saved, then shown.
export function commit(list = stations) {
  stations = list;
  saveRadioStations();
  changed();
}

function markInitialized() {
  try {
    localStorage.setItem(INIT_KEY, "true");
  } catch (err) {
    console.log(err);
  }
}

// A stored list is a JSON array of station objects; anything else is unreadable.
function readList(raw) {
  let list;
  try {
    list = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!Array.isArray(list) || !list.every((s) => s && typeof s === "object" && !Array.isArray(s))) return null;
  return list;
}

function reportError(text) {
  showToast(text, "error");
  writeLog(text, "error");
}

function keepUnreadable(raw) {
  try {
    localStorage.setItem(BACKUP_KEY, raw);
    reportError(`Gespeicherte Senderliste ist unlesbar und wurde unter '${BACKUP_KEY}' gesichert. Angezeigt werden die eingebauten Sender.`);
  } catch (err) {
    console.log(err);
    holdSaves = true;
    reportError("Gespeicherte Senderliste ist unlesbar und konnte nicht gesichert werden. Sie bleibt unverändert; Änderungen werden nicht gespeichert.");
  }
}

function loadStored() {
  let raw, mark;
  try {
    raw = localStorage.getItem(LIST_KEY);
    mark = localStorage.getItem(INIT_KEY);
  } catch (err) {
    console.log("Senderliste lesen:", err);
    replaceAll(builtInStations());
    return Promise.resolve();
  }
  if (raw === null || mark === null) return restoreDefaultStations(false);
  const list = readList(raw);
  if (!list) keepUnreadable(raw);
  replaceAll(list || builtInStations());
  return Promise.resolve();
}

// Starts loading the list; imports wait for it.
export function loadRadioStations() {
  ready = loadStored();
  return ready;
}

// Replaces the list with the default list the program serves; the built-in
// four stations when that cannot be loaded.
export async function restoreDefaultStations(fromButton = false) {
  if (fromButton && !confirm("Alle aktuellen Frequenzen werden gelöscht und die Grundversion der Senderliste (4.750 Stationen) neu importiert. Fortfahren?")) return;
  if (fromButton) holdSaves = false;
  showToast("Lade Standard-Senderdatenbank...", "info");
  try {
    const rows = parseStationCsv(await getText("/RadioStations_Import.csv", "Konnte Standard-Liste nicht abrufen"));
    if (!rows.length) throw new Error("Keine gültigen Sender in CSV gefunden");
    const now = Date.now();
    stations = rows.map((r, i) => ({
      id: `${now + i}_${randomSuffix()}`, name: r.name, streamURL: r.streamURL,
      genre: r.genre || "Pop", country: r.country || "Unknown", tags: r.tags || "",
    }));
    saveRadioStations();
    markInitialized();
    changed();
    showToast(`${stations.length} Standard-Sender geladen!`, "success");
  } catch (err) {
    console.log("Standard-Senderliste:", err);
    showToast("Fehler beim Laden der CSV. Nutze Inline-Auswahl.", "error");
    stations = builtInStations();
    saveRadioStations();
    markInitialized();
    changed();
  }
}

// ---------------------------------------------------------------- maintenance

export function cleanDuplicates() {
  if (!confirm("Doppelte Sender-URLs werden automatisch entfernt. Fortfahren?")) return;
  const seen = new Set();
  const kept = stations.filter((s) => {
    const key = String(s.streamURL ?? "").trim().toLowerCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  const removed = stations.length - kept.length;
  if (!removed) return showToast("Keine Duplikate gefunden.", "info");
  commit(kept);
  showToast(`${removed} doppelte Sender gelöscht.`, "success");
}

// The initialized mark stays, so a reload shows the empty list.
export function removeAll(question) {
  if (!confirm(question)) return;
  holdSaves = false;
  commit([]);
  showToast("Alle Radiosender gelöscht.", "success");
}

// ---------------------------------------------------------------- CSV

export function exportCsv() {
  if (!stations.length) return showToast("Keine Sender zum Exportieren vorhanden.", "error");
  const blob = new Blob([stationsToCsv(stations)], { type: "text/csv;charset=utf-8;" });
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = "RadioStations_Export.csv";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  showToast("CSV-Export abgeschlossen.", "success");
}

export async function importCsvFile(file) {
  if (!file) return;
  if (!/\.(csv|txt)$/i.test(file.name)) return showToast("Ungültiges Dateiformat. Bitte wähle eine .csv oder .txt Datei.", "error");
  let text;
  try {
    text = await file.text();
  } catch (err) {
    console.log(err);
    return showToast("Fehler beim Lesen der Datei.", "error");
  }
  await ready;
  const rows = parseStationCsv(text);
  if (!rows.length) return showToast("Keine gültigen Sender in der CSV-Datei gefunden.", "error");
  const known = new Set(stations.map((s) => String(s.streamURL ?? "").toLowerCase()));
  const nextId = idAllocator();
  let added = 0;
  for (const r of rows) {
    const key = r.streamURL.toLowerCase();
    if (known.has(key)) continue;
    known.add(key);
    stations.push({ id: nextId(), name: r.name, streamURL: r.streamURL, genre: r.genre || "Importiert", country: r.country || "", tags: r.tags || "" });
    added++;
  }
  if (!added) return showToast("Keine neuen Sender importiert (alle existieren bereits).", "info");
  commit();
  showToast(`${added} Radiosender erfolgreich importiert!`, "success");
  writeLog(`[CSV Import] ${added} Sender importiert, ${rows.length - added} übersprungen (Duplikate).`, "success");
}
