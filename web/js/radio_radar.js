// The RADAR WIZARD: searches the public radio directory from the browser and
// imports hits into the station list once the program has checked that their
// stream answers (or the user wants them anyway).
import { getJson } from "./api.js";
import { $, element, html, render, showToast } from "./dom.js";
import { commit, getRadioStations, newImportedId } from "./radio_store.js";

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
    // The directory is another site: a plain request, not the program's own
    // API client (api.js), which is for this page's origin only.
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
    online = (await getJson(`/api/radio/check-stream?url=${encodeURIComponent(url)}`, "Stream-Check fehlgeschlagen")).online === true;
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
  commit();
  showToast(`Radiosender '${name}' importiert!`, "success");
}

export function initRadarWizard() {
  const modal = $("api-radar-wizard-modal");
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
