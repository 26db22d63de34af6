// The RADIO SENDER tab: the station list kept in this browser's local storage,
// genre pills and search, the add/edit form, list maintenance, CSV import and
// export, and sharing a station with a peer as a ".radio" file.
//
// The list holds about 4,750 stations and is filtered again on every
// keystroke. Only the rows in view are in the page (fixed row height, one
// write per render), so a render costs the same for 5 or 5,000 stations.
import { fileUrl } from "./api.js";
import { fileRecipient } from "./clients.js";
import { $, element, html, render, showToast, writeLog } from "./dom.js";
import { on } from "./events.js";
import { initRadioPlayerListeners, playerMarkup, playRadioStation } from "./radio_player.js";
import { parseStationCsv, stationsToCsv } from "./radio_csv.js";
import { hasSelection, subscribe } from "./state.js";

const LIST_KEY = "radio_stations";
const INIT_KEY = "radio_stations_initialized";
// An unreadable stored list is kept here before anything can overwrite it.
export const BACKUP_KEY = "radio_stations_backup";

const ROW_HEIGHT = 66;  // .station-item: 60 px high, 6 px apart
const LIST_HEIGHT = 480;
const LIST_PADDING = 8;  // 6 px above the rows, the borders
const OVERSCAN = 4;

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

let radioStations = [];
let selectedRadioStation = null;
let selectedGenreFilter = "ALL";
let searchTextFilter = "";
let visible = [];        // the stations the filters let through, in list order
let shownRange = null;   // [first, last) rows in the page
let pillsKey = "";
let pillsCache = null;   // the pill texts, worked out again when the list changes
let scrollPos = 0;       // the list's scroll position, kept from its scroll events
let sending = false;
// Set when an unreadable stored list could not be backed up: it is then only
// overwritten by an action that asked to replace the whole list.
let holdSaves = false;
let ready = Promise.resolve();

export const getRadioStations = () => radioStations;
export const getSelectedRadioStation = () => selectedRadioStation;
// The stations the filters let through (most of them are not in the page).
export const getVisibleStations = () => visible;

// ---------------------------------------------------------------- ids

function randomSuffix() {
  let s = "";
  while (s.length < 5) s += Math.random().toString(36).slice(2);
  return s.slice(0, 5);
}

// Ids stay unique in the list even when two imports fall on the same
// millisecond and draw the same suffix.
function idAllocator() {
  const taken = new Set(radioStations.map((s) => String(s.id)));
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
  pillsCache = null;
  const failed = (why) => {
    showToast(why, "error");
    writeLog(why, "error");
    return false;
  };
  if (holdSaves) return failed("Senderliste nicht gespeichert: die unlesbare gespeicherte Liste konnte nicht gesichert werden und bleibt erhalten.");
  try {
    localStorage.setItem(LIST_KEY, JSON.stringify(radioStations));
    return true;
  } catch (err) {
    console.log("Senderliste speichern:", err);
    return failed("Senderliste konnte nicht gespeichert werden (Browser-Speicher voll). Die Änderung geht beim Neuladen verloren.");
  }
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

function keepUnreadable(raw) {
  try {
    localStorage.setItem(BACKUP_KEY, raw);
    const text = `Gespeicherte Senderliste ist unlesbar und wurde unter '${BACKUP_KEY}' gesichert. Angezeigt werden die eingebauten Sender.`;
    showToast(text, "error");
    writeLog(text, "error");
  } catch (err) {
    console.log(err);
    holdSaves = true;
    const text = "Gespeicherte Senderliste ist unlesbar und konnte nicht gesichert werden. Sie bleibt unverändert; Änderungen werden nicht gespeichert.";
    showToast(text, "error");
    writeLog(text, "error");
  }
}

export function loadRadioStations() {
  let raw, mark;
  try {
    raw = localStorage.getItem(LIST_KEY);
    mark = localStorage.getItem(INIT_KEY);
  } catch (err) {
    console.log("Senderliste lesen:", err);
    radioStations = builtInStations();
    pillsCache = null;
    renderRadioStations();
    return Promise.resolve();
  }
  if (raw === null || mark === null) return restoreDefaultStations(false);
  const list = readList(raw);
  pillsCache = null;
  if (list) {
    radioStations = list;
  } else {
    keepUnreadable(raw);
    radioStations = builtInStations();
  }
  renderRadioStations();
  return Promise.resolve();
}

// Replaces the list with the default list the program serves; the built-in
// four stations when that cannot be loaded.
export async function restoreDefaultStations(fromButton = false) {
  if (fromButton && !confirm("Alle aktuellen Frequenzen werden gelöscht und die Grundversion der Senderliste (4.750 Stationen) neu importiert. Fortfahren?")) return;
  if (fromButton) holdSaves = false;
  showToast("Lade Standard-Senderdatenbank...", "info");
  try {
    const res = await fetch("/RadioStations_Import.csv");
    if (!res.ok) throw new Error("Konnte Standard-Liste nicht abrufen");
    const rows = parseStationCsv(await res.text());
    if (!rows.length) throw new Error("Keine gültigen Sender in CSV gefunden");
    const now = Date.now();
    radioStations = rows.map((r, i) => ({
      id: `${now + i}_${randomSuffix()}`, name: r.name, streamURL: r.streamURL,
      genre: r.genre || "Pop", country: r.country || "Unknown", tags: r.tags || "",
    }));
    selectedRadioStation = null;
    saveRadioStations();
    markInitialized();
    renderRadioStations();
    showToast(`${radioStations.length} Standard-Sender geladen!`, "success");
  } catch (err) {
    console.log("Standard-Senderliste:", err);
    showToast("Fehler beim Laden der CSV. Nutze Inline-Auswahl.", "error");
    radioStations = builtInStations();
    selectedRadioStation = null;
    saveRadioStations();
    markInitialized();
    renderRadioStations();
  }
  validateRadioForm();
}

// ---------------------------------------------------------------- rendering

const genreOf = (s) => String(s.genre || "Uncategorized").trim();
const pillText = (g) => g.charAt(0).toUpperCase() + g.slice(1).toLowerCase();

// What the search looks through, built once per station record.
const haystacks = new WeakMap();
function haystack(s) {
  let text = haystacks.get(s);
  if (text === undefined) {
    text = [s.name, s.genre, s.country, s.tags].map((v) => (v === undefined || v === null ? "" : String(v))).join("\n").toLowerCase();
    haystacks.set(s, text);
  }
  return text;
}

export function renderGenrePills() {
  if (!pillsCache) {
    const seen = new Set();
    for (const s of radioStations) {
      const g = genreOf(s);
      if (g) seen.add(pillText(g));
    }
    pillsCache = ["ALL", ...[...seen].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))];
  }
  const pills = pillsCache;
  const box = $("genre-filter-pills");
  const key = pills.join("\n");
  if (key !== pillsKey) {
    pillsKey = key;
    render(box, html`${pills.map((p) => html`<button type="button" class="genre-pill" data-genre="${p}">${p}</button>`)}`);
  }
  const active = selectedGenreFilter.toUpperCase();
  for (const pill of box.children) pill.classList.toggle("active", pill.dataset.genre.toUpperCase() === active);
}

// One row element; rows are reused while scrolling and filtering, only their
// texts change (set as text, never parsed as markup).
function stationRow() {
  const row = element(html`<div class="station-item">
    <div class="station-name"></div>
    <div class="station-meta"><span class="genre-badge"></span><span class="station-country"></span><span class="station-url"></span></div>
    <div class="station-actions">
    <button type="button" class="station-action play" data-action="play" title="Sender abspielen"></button>
    <button type="button" class="station-action edit" data-action="edit" title="Bearbeiten"></button>
    <button type="button" class="station-action delete" data-action="delete" title="Löschen"></button></div></div>`);
  const [genre, country, url] = row.querySelector(".station-meta").children;
  rowParts.set(row, { name: row.firstElementChild, genre, country, url });
  return row;
}

const rowParts = new WeakMap();
const plainText = (v) => (v === undefined || v === null ? "" : String(v));

function fillRow(row, s, index) {
  const p = rowParts.get(row);
  row.dataset.index = String(index);
  row.classList.toggle("selected", s === selectedRadioStation);
  const name = plainText(s.name);
  setText(p.name, name);
  if (p.name.title !== name) p.name.title = name;
  const genre = plainText(s.genre);
  setText(p.genre, genre);
  p.genre.classList.toggle("hidden", !genre);
  const country = plainText(s.country);
  setText(p.country, country);
  p.country.classList.toggle("hidden", !country);
  const url = plainText(s.streamURL);
  setText(p.url, url);
  if (p.url.title !== url) p.url.title = url;
}

// Writes only what changed: an untouched page outside the list is not laid
// out again.
function setStyle(el, key, value) {
  if (el.style[key] !== value) el.style[key] = value;
}

function setText(el, value) {
  if (el.textContent !== value) el.textContent = value;
}

// Puts the rows in view (plus a few around them) into the page. The list box
// has a size of its own (see the style sheet), so a render lays out only the
// rows, not the page.
function renderRows(force = false) {
  const list = $("radio-stations-list");
  const total = visible.length;
  const height = Math.min(LIST_HEIGHT, total * ROW_HEIGHT + LIST_PADDING);
  // The remembered position, not list.scrollTop: reading that right after a
  // keystroke would lay out the whole page once more.
  const top = Math.min(scrollPos, Math.max(0, total * ROW_HEIGHT + LIST_PADDING - height));
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(total, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
  let win = list.firstElementChild;
  if (!win || !win.classList.contains("station-window")) {
    win = document.createElement("div");
    win.className = "station-window";
    list.replaceChildren(win);
    force = true;
  }
  if (!force && shownRange && shownRange[0] === first && shownRange[1] === last) return;
  shownRange = [first, last];
  setStyle(list, "height", `${height}px`);
  setStyle(win, "height", `${total * ROW_HEIGHT}px`);
  setStyle(win, "paddingTop", `${first * ROW_HEIGHT}px`);
  const count = last - first;
  while (win.children.length > count) win.lastElementChild.remove();
  while (win.children.length < count) win.appendChild(stationRow());
  for (let i = 0; i < count; i++) fillRow(win.children[i], visible[first + i], first + i);
}

export function renderRadioStations() {
  const all = selectedGenreFilter === "ALL";
  const genre = selectedGenreFilter.toUpperCase();
  const search = searchTextFilter.toLowerCase();
  visible = radioStations.filter((s) => (all || genreOf(s).toUpperCase() === genre) && (!search || haystack(s).includes(search)));
  if (visible.length) {
    renderRows(true);
  } else {
    shownRange = null;
    const list = $("radio-stations-list");
    list.style.height = "";
    render(list, html`<div class="radio-empty">Keine Radiosender gefunden.</div>`);
    selectedRadioStation = null;
  }
  setText($("radio-badge"), String(radioStations.length));
  renderGenrePills();
  validateRadioForm();
}

// Send button: a recipient and a station are needed (and no send running).
export function validateRadioForm() {
  const button = $("btn-send-radio");
  if (!button) return;
  const hasTarget = !!$("target-select").value || hasSelection();
  const disabled = sending || !(hasTarget && selectedRadioStation);
  if (button.disabled !== disabled) button.disabled = disabled;
}

function setFilters(genre, search) {
  selectedGenreFilter = genre;
  searchTextFilter = search;
  if (scrollPos !== 0) {
    $("radio-stations-list").scrollTop = 0;
    scrollPos = 0;
  }
  renderRadioStations();
}

function onListClick(e) {
  const item = e.target.closest(".station-item");
  if (!item) return;
  const station = visible[Number(item.dataset.index)];
  if (!station) return;
  const action = e.target.closest("[data-action]");
  if (action) {
    if (action.dataset.action === "play") playRadioStation(station);
    else if (action.dataset.action === "edit") startEditStation(station);
    else deleteStation(station);
    return;
  }
  selectedRadioStation = selectedRadioStation === station ? null : station;
  renderRows(true);
  validateRadioForm();
}

// ---------------------------------------------------------------- form

export function startEditStation(s) {
  const value = (v) => (v === undefined || v === null ? "" : String(v));
  $("radio-id").value = value(s.id);
  $("radio-name").value = value(s.name);
  $("radio-url").value = value(s.streamURL);
  $("radio-genre").value = value(s.genre);
  $("radio-country").value = value(s.country);
  $("radio-tags").value = value(s.tags);
  $("radio-form-title").textContent = "SENDER BEARBEITEN";
  $("btn-cancel-edit").classList.remove("hidden");
}

export function cancelEditStation() {
  $("radio-form").reset();
  $("radio-id").value = "";
  $("radio-form-title").textContent = "SENDER HINZUFÜGEN";
  $("btn-cancel-edit").classList.add("hidden");
}

function saveStationForm() {
  const v = (id) => $(id).value.trim();
  const id = $("radio-id").value;
  const fields = { name: v("radio-name"), streamURL: v("radio-url"), genre: v("radio-genre"), country: v("radio-country"), tags: v("radio-tags") };
  if (!fields.name || !fields.streamURL) return;
  if (id) {
    const i = radioStations.findIndex((s) => String(s.id) === id);
    if (i >= 0) {
      const updated = { id: radioStations[i].id, ...fields };
      if (selectedRadioStation === radioStations[i]) selectedRadioStation = updated;
      radioStations[i] = updated;
      showToast(`Sender '${fields.name}' aktualisiert.`, "success");
    }
  } else {
    radioStations.push({ id: idAllocator()("typed"), ...fields });
    showToast(`Sender '${fields.name}' hinzugefügt.`, "success");
  }
  saveRadioStations();
  cancelEditStation();
  renderRadioStations();
}

function deleteStation(s) {
  if (!confirm(`Möchtest du den Sender '${s.name}' wirklich löschen?`)) return;
  radioStations = radioStations.filter((x) => x !== s);
  if (selectedRadioStation === s) selectedRadioStation = null;
  saveRadioStations();
  renderRadioStations();
  validateRadioForm();
  showToast("Radiosender gelöscht.", "success");
}

// ---------------------------------------------------------------- maintenance

function cleanDuplicates() {
  if (!confirm("Doppelte Sender-URLs werden automatisch entfernt. Fortfahren?")) return;
  const seen = new Set();
  const kept = radioStations.filter((s) => {
    const key = String(s.streamURL ?? "").trim().toLowerCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  const removed = radioStations.length - kept.length;
  if (!removed) return showToast("Keine Duplikate gefunden.", "info");
  if (selectedRadioStation && !kept.includes(selectedRadioStation)) selectedRadioStation = null;
  radioStations = kept;
  saveRadioStations();
  renderRadioStations();
  validateRadioForm();
  showToast(`${removed} doppelte Sender gelöscht.`, "success");
}

// The initialized mark stays, so a reload shows the empty list.
function removeAll(question) {
  if (!confirm(question)) return;
  holdSaves = false;
  radioStations = [];
  selectedRadioStation = null;
  saveRadioStations();
  renderRadioStations();
  validateRadioForm();
  showToast("Alle Radiosender gelöscht.", "success");
}

// ---------------------------------------------------------------- CSV

function exportCsv() {
  if (!radioStations.length) return showToast("Keine Sender zum Exportieren vorhanden.", "error");
  const blob = new Blob([stationsToCsv(radioStations)], { type: "text/csv;charset=utf-8;" });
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
  const known = new Set(radioStations.map((s) => String(s.streamURL ?? "").toLowerCase()));
  const nextId = idAllocator();
  let added = 0;
  for (const r of rows) {
    const key = r.streamURL.toLowerCase();
    if (known.has(key)) continue;
    known.add(key);
    radioStations.push({ id: nextId(), name: r.name, streamURL: r.streamURL, genre: r.genre || "Importiert", country: r.country || "", tags: r.tags || "" });
    added++;
  }
  if (!added) return showToast("Keine neuen Sender importiert (alle existieren bereits).", "info");
  saveRadioStations();
  renderRadioStations();
  showToast(`${added} Radiosender erfolgreich importiert!`, "success");
  writeLog(`[CSV Import] ${added} Sender importiert, ${rows.length - added} übersprungen (Duplikate).`, "success");
}

// ---------------------------------------------------------------- sharing

async function sendSelectedStation() {
  const station = selectedRadioStation;
  if (!station) return;
  const { endpoint, name: target } = fileRecipient();
  if (!endpoint) return showToast("Bitte wähle einen Empfänger aus.", "error");
  writeLog(`Sende Radiosender '${station.name}' an '${target}'...`, "info");
  showToast(`Sende '${station.name}'...`, "info");
  sending = true;
  validateRadioForm();
  const json = JSON.stringify({
    name: station.name, streamURL: station.streamURL, genre: station.genre || "Uncategorized",
    country: station.country || "", tags: station.tags || "",
  });
  const form = new FormData();
  form.append("file", new File([json], `${station.name}.radio`, { type: "application/json" }));
  form.append("endpoint", endpoint);
  form.append("targetName", target);
  form.append("type", "radioStation");
  try {
    const res = await fetch("/api/send", { method: "POST", body: form });
    const text = await res.text();
    let body = null;
    try { body = JSON.parse(text); } catch {}
    if (res.ok) {
      showToast(`Sender '${station.name}' erfolgreich gesendet!`, "success");
      writeLog(`Übertragung abgeschlossen: '${station.name}' wurde von '${target}' akzeptiert.`, "success");
    } else {
      const error = (body && body.error) || "Serverfehler";
      showToast(`Fehler: ${error}`, "error");
      writeLog(`Verbindungsabbruch: ${error}`, "error");
    }
  } catch (err) {
    console.log(err);
    showToast("Netzwerk-Übertragungsfehler beim Senden.", "error");
    writeLog("Netzwerkfehler beim Senden des TCP-Streams.", "error");
  } finally {
    sending = false;
    validateRadioForm();
  }
}

const textOf = (v) => (typeof v === "string" || typeof v === "number" ? String(v) : "");

// A station file another client sent and this user accepted.
export async function importRadioStationFromFile(fileName) {
  try {
    await ready;
    const res = await fetch(fileUrl(fileName, true));
    if (!res.ok) throw new Error("Konnte Radiosender-Datei nicht herunterladen");
    const data = await res.json();
    if (!data || typeof data !== "object") return;
    const name = textOf(data.name);
    const streamURL = textOf(data.streamURL);
    if (!name || !streamURL) return;
    if (radioStations.some((s) => s.streamURL === streamURL)) {
      writeLog(`[Radio Import] Radiosender '${name}' existiert bereits.`, "info");
      return;
    }
    radioStations.push({
      id: newImportedId(), name, streamURL, genre: textOf(data.genre) || "Importiert",
      country: textOf(data.country), tags: textOf(data.tags),
    });
    saveRadioStations();
    renderRadioStations();
    showToast(`Radiosender '${name}' wurde automatisch importiert!`, "success");
    writeLog(`[Radio Import] Radiosender '${name}' erfolgreich importiert.`, "success");
  } catch (err) {
    console.log("Radiosender-Import:", err);
  }
}

// ---------------------------------------------------------------- markup and wiring

function panelMarkup() {
  return html`<div class="radio-layout">
  <div class="radio-main">
    <div class="radio-list-head"><span class="hint">Ausgewählten Sender an Peer übertragen</span>
      <button type="button" class="btn btn-small" id="btn-clear-stations">Verlauf leeren</button></div>
    <input type="text" id="radio-search-input" class="radio-input" placeholder="Sender, Genres oder Tags suchen..." autocomplete="off">
    <div class="genre-pills" id="genre-filter-pills"></div>
    <div class="radio-list-box"><div class="radio-stations-list" id="radio-stations-list"></div></div>
    <button type="button" class="btn btn-accent btn-send" id="btn-send-radio" disabled>AUSGEWÄHLTEN SENDER SENDEN</button>
    ${playerMarkup()}
  </div>
  <aside class="radio-side">
    <section class="radio-card">
      <h3 id="radio-form-title">SENDER HINZUFÜGEN</h3>
      <form id="radio-form" class="radio-form" autocomplete="off">
        <input type="hidden" id="radio-id">
        <label for="radio-name">Sendername *</label>
        <input type="text" id="radio-name" class="radio-input" required placeholder="z.B. Hitradio Ö3">
        <label for="radio-url">Stream-URL *</label>
        <input type="url" id="radio-url" class="radio-input" required placeholder="https://stream.example.at/live.mp3">
        <label for="radio-genre">Genre</label>
        <input type="text" id="radio-genre" class="radio-input" placeholder="z.B. Pop, Rock, Talk">
        <label for="radio-country">Land</label>
        <input type="text" id="radio-country" class="radio-input" placeholder="z.B. Österreich">
        <label for="radio-tags">Tags (kommagetrennt)</label>
        <input type="text" id="radio-tags" class="radio-input" placeholder="z.B. orf, pop, charts">
        <div class="radio-form-actions">
          <button type="button" class="btn hidden" id="btn-cancel-edit">ABBRECHEN</button>
          <button type="submit" class="btn btn-accent" id="btn-save-station">SPEICHERN</button>
        </div>
      </form>
    </section>
    <section class="radio-card">
      <h3>REGISTRY MAINTENANCE</h3>
      <div class="radio-stack">
        <button type="button" class="btn btn-small" id="btn-clean-duplicates">CLEAN DUPLICATES</button>
        <button type="button" class="btn btn-small" id="btn-restore-default">RESTORE DEFAULT</button>
        <button type="button" class="btn btn-small btn-danger" id="btn-remove-all">REMOVE ALL (DESTROY REGISTRY)</button>
      </div>
    </section>
    <section class="radio-card">
      <h3>CSV IMPORTER CONSOLE</h3>
      <p class="hint">Format: Name;URL;Genre;Land;Tags</p>
      <div class="drop-zone csv-drop-zone" id="csv-drop-zone">CSV-Datei ziehen oder klicken</div>
      <input type="file" id="csv-file-input" class="hidden" accept=".csv,.txt">
      <div class="radio-stack">
        <button type="button" class="btn btn-small" id="btn-import-csv">IMPORT CSV</button>
        <button type="button" class="btn btn-small" id="btn-export-csv">EXPORT CSV</button>
        <button type="button" class="btn btn-small btn-radar" id="btn-open-radar-wizard">RADAR WIZARD</button>
      </div>
    </section>
  </aside>
</div>`;
}

function initRadioStationListeners() {
  const input = $("radio-search-input");
  input.addEventListener("input", () => setFilters(selectedGenreFilter, input.value.trim()));
  $("genre-filter-pills").addEventListener("click", (e) => {
    const pill = e.target.closest(".genre-pill");
    if (pill) setFilters(pill.dataset.genre, searchTextFilter);
  });
  const list = $("radio-stations-list");
  list.addEventListener("click", onListClick);
  let frame = 0;
  // A hidden tab loses its scroll position; once shown again the rows follow
  // the list's real position.
  new ResizeObserver(() => {
    if (!list.clientHeight || scrollPos === list.scrollTop || !visible.length) return;
    scrollPos = list.scrollTop;
    renderRows();
  }).observe(list);
  list.addEventListener("scroll", () => {
    scrollPos = list.scrollTop;
    if (frame || !visible.length) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      if (visible.length) renderRows();
    });
  });
  $("radio-form").addEventListener("submit", (e) => {
    e.preventDefault();
    saveStationForm();
  });
  $("btn-cancel-edit").addEventListener("click", cancelEditStation);
  $("btn-clear-stations").addEventListener("click", () => removeAll("Möchtest du wirklich ALLE gespeicherten Sender löschen?"));
  $("btn-remove-all").addEventListener("click", () => removeAll("Möchtest du wirklich alle Frequenzen und Sektoren unwiderruflich aus der Datenbank löschen?"));
  $("btn-clean-duplicates").addEventListener("click", cleanDuplicates);
  $("btn-restore-default").addEventListener("click", () => restoreDefaultStations(true));
  $("btn-export-csv").addEventListener("click", exportCsv);
  $("btn-send-radio").addEventListener("click", sendSelectedStation);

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
  zone.addEventListener("dragleave", () => zone.classList.remove("dragover"));
  zone.addEventListener("dragend", () => zone.classList.remove("dragover"));
  zone.addEventListener("drop", (e) => {
    e.preventDefault();
    zone.classList.remove("dragover");
    if (e.dataTransfer.files.length) importCsvFile(e.dataTransfer.files[0]);
  });

  // The recipient may change from the client cards or a peer refresh.
  subscribe("selection", validateRadioForm);
  subscribe("clients", validateRadioForm);
  on("file_received", (d) => {
    const name = d && typeof d.filename === "string" ? d.filename : "";
    if (/\.radio$/i.test(name)) return importRadioStationFromFile(name);
  });
}

// Builds the tab, starts loading the list (not waited for) and wires it.
export function initRadio() {
  render($("transfer-radio-container"), panelMarkup());
  initRadioStationListeners();
  initRadioPlayerListeners();
  ready = loadRadioStations();
}
