// The RADAR WIZARD: searches the public radio directory from the browser and
// imports hits into the station list once the program has checked that their
// stream answers (or the user wants them anyway).
import { $, element, html, render, showToast } from "./dom.js";
import { getRadioStations, newImportedId, renderRadioStations, saveRadioStations } from "./radio_stations.js";

let directory = "https://de1.api.radio-browser.info";

// Another mirror of the directory (or a local stand-in).
export function setRadarDirectory(base) {
  directory = String(base).replace(/\/+$/, "");
}

const streamOf = (hit) => String(hit.url_resolved || hit.url || "");
const nameOf = (hit) => String(hit.name || "").trim() || "Unbenannt";
const tagsOf = (hit) => String(hit.tags || "").split(",").map((t) => t.trim()).filter(Boolean);

export function isAlreadyImported(hit) {
  const url = streamOf(hit).toLowerCase();
  const name = String(hit.name || "").trim().toLowerCase();
  return getRadioStations().some((s) =>
    (url && String(s.streamURL ?? "").toLowerCase() === url) || (name && String(s.name ?? "").trim().toLowerCase() === name));
}

function message(text, cls) {
  render($("radar-results-container"), html`<div class="${`radar-message ${cls}`}">${text}</div>`);
}

export async function performRadarSearch() {
  const query = $("radar-search-input").value.trim();
  if (!query) return message("Bitte gib einen Suchbegriff ein.", "text-red");
  message("Scanne Orbit nach Beacons...", "text-cyan");
  let hits;
  try {
    const res = await fetch(`${directory}/json/stations/search?name=${encodeURIComponent(query)}&limit=30`);
    if (!res.ok) throw new Error("API-Anfrage fehlgeschlagen");
    hits = await res.json();
  } catch (err) {
    console.log("Radio-Verzeichnis:", err);
    return message("Verbindung zum globalen Register fehlgeschlagen.", "text-red");
  }
  renderRadarResults(hits);
}

const IMPORTED = () => html`<span class="radar-imported">✓ IMPORTED</span>`;
const IMPORT_BUTTON = () => html`<button type="button" class="btn btn-small radar-import">IMPORT</button>`;

export function renderRadarResults(hits) {
  const box = $("radar-results-container");
  if (!Array.isArray(hits) || !hits.length) return message("Keine Signale im Orbit gefunden.", "");
  box.replaceChildren();
  for (const raw of hits) {
    const hit = raw && typeof raw === "object" ? raw : {};
    const details = [];
    if (hit.country) details.push(html`<span>${hit.country}</span>`);
    if (hit.codec || hit.bitrate) {
      const parts = [];
      if (hit.codec) parts.push(String(hit.codec));
      if (hit.bitrate) parts.push(`${hit.bitrate} kbps`);
      details.push(html`<span>${parts.join(" / ")}</span>`);
    }
    const row = element(html`<div class="radar-row">
      <div class="radar-info">
        <div class="radar-title"><span class="radar-name">${nameOf(hit)}</span>${tagsOf(hit).slice(0, 2).map((t) => html`<span class="genre-badge">${t}</span>`)}</div>
        <div class="radar-details">${details}</div>
      </div>
      <div class="radar-action">${isAlreadyImported(hit) ? IMPORTED() : IMPORT_BUTTON()}</div></div>`);
    row.querySelector(".radar-action").addEventListener("click", (e) => {
      if (e.target.closest(".radar-import")) verifyAndImportRadarStation(hit, row.querySelector(".radar-action"));
    });
    box.appendChild(row);
  }
}

export async function verifyAndImportRadarStation(hit, action) {
  const url = streamOf(hit);
  if (!url) return;
  const show = (markup) => render(action, markup);
  if (isAlreadyImported(hit)) return show(IMPORTED());
  show(html`<span class="radar-checking"><span class="spinner tiny"></span>CHECKING...</span>`);
  let online = null;  // null: the check itself failed
  try {
    const res = await fetch(`/api/radio/check-stream?url=${encodeURIComponent(url)}`);
    if (res.ok) online = (await res.json()).online === true;
  } catch (err) {
    console.log("Stream-Check:", err);
  }
  const name = nameOf(hit);
  let wanted = online === true;
  if (online === false) wanted = confirm(`Stream offline!\n\nDer Sender "${name}" reagiert nicht auf Verbindungstests. Möchtest du ihn trotzdem importieren?`);
  else if (online === null) wanted = confirm(`Stream check failed!\n\nVerbindungstest fehlgeschlagen. Möchtest du "${name}" trotzdem importieren?`);
  if (!wanted) return show(IMPORT_BUTTON());
  importValidatedStation(hit);
  show(IMPORTED());
}

export function importValidatedStation(hit) {
  // Another import may have added it while the check ran.
  if (isAlreadyImported(hit)) return;
  const tags = tagsOf(hit);
  const first = tags[0] || "";
  const genre = first ? first.charAt(0).toUpperCase() + first.slice(1).toLowerCase() : "Importiert";
  const name = nameOf(hit);
  getRadioStations().push({
    id: newImportedId(), name, streamURL: streamOf(hit), genre,
    country: String(hit.country || "") || "Unknown", tags: String(hit.tags || ""),
  });
  saveRadioStations();
  renderRadioStations();
  showToast(`Radiosender '${name}' importiert!`, "success");
}

function modalMarkup() {
  return html`<div class="radar-head">
    <span class="radar-icon"><svg viewBox="0 0 24 24" width="22" height="22" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"><circle cx="12" cy="12" r="2"/><path d="M8.5 8.5a5 5 0 0 0 0 7M15.5 8.5a5 5 0 0 1 0 7M5.6 5.6a9 9 0 0 0 0 12.8M18.4 5.6a9 9 0 0 1 0 12.8"/></svg></span>
    <h3>GLOBAL STATION RADAR</h3>
    <button type="button" class="icon-button" id="btn-close-radar-wizard" title="Schließen">✕</button>
  </div>
  <div class="radar-search">
    <input type="text" id="radar-search-input" class="radio-input" placeholder="Sendername, Genre oder Tag suchen..." autocomplete="off">
    <button type="button" class="btn btn-radar" id="btn-radar-search">SCAN ORBIT</button>
  </div>
  <div class="radar-results" id="radar-results-container"><div class="radar-message">Gib einen Suchbegriff ein und scanne den globalen Äther...</div></div>`;
}

export function initRadarWizard() {
  const modal = $("api-radar-wizard-modal");
  const box = modal.querySelector(".modal-box");
  box.classList.add("radar-box");
  render(box, modalMarkup());
  $("btn-open-radar-wizard").addEventListener("click", () => {
    modal.classList.remove("hidden");
    $("radar-search-input").focus();
  });
  $("btn-close-radar-wizard").addEventListener("click", () => modal.classList.add("hidden"));
  $("btn-radar-search").addEventListener("click", performRadarSearch);
  $("radar-search-input").addEventListener("keydown", (e) => {
    if (e.key === "Enter") performRadarSearch();
  });
}
