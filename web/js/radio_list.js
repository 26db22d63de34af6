// The station list of the RADIO SENDER tab as the user sees it: genre pills
// and search, the chosen station and the send button that needs it.
//
// The list holds about 4,750 stations and is filtered again on every
// keystroke. Only the rows in view are in the page (fixed row height, one
// write per render), so a render costs the same for 5 or 5,000 stations.
import { $, element, html, render } from "./dom.js";
import { getRadioStations, onStationsChanged, stationsRevision } from "./radio_store.js";
import { hasSelection, subscribe } from "./state.js";

const ROW_HEIGHT = 66;  // .station-item: 60 px high, 6 px apart
const LIST_HEIGHT = 480;
const LIST_PADDING = 8;  // 6 px above the rows, the borders
const OVERSCAN = 4;

let selected = null;
let genreFilter = "ALL";
let searchFilter = "";
let visible = [];        // the stations the filters let through, in list order
let shownRange = null;   // [first, last) rows in the page
let pillsKey = "";
let pills = { revision: -1, texts: [] };  // worked out again when the list changes
let scrollPos = 0;       // the list's scroll position, kept from its scroll events
let sending = false;

export const getSelectedRadioStation = () => selected;
// The stations the filters let through (most of them are not in the page).
export const getVisibleStations = () => visible;

// An edited station takes the place of its old record, also as the chosen one.
export function stationReplaced(old, updated) {
  if (selected === old) selected = updated;
}

// A share of the chosen station is on its way: the send button waits.
export function setSending(on) {
  sending = on;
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

// A genre gets a pill when many stations share it: at least one in
// SHARE_DIVISOR of the list (a short list of one's own shows all its genres,
// the shipped list of thousands only those of ten stations or more).
// Frequencies ("1150 am", "98.5") name single stations, not genres.
const SHARE_DIVISOR = 500;
const FREQUENCY = /^\d+([.,]\d+)?\s*(am|fm|mhz|khz)?$/i;

export function sharedGenres(stations) {
  const counts = new Map();
  for (const s of stations) {
    const g = pillText(genreOf(s));
    if (g && !FREQUENCY.test(g)) counts.set(g, (counts.get(g) || 0) + 1);
  }
  const least = Math.max(1, Math.ceil(stations.length / SHARE_DIVISOR));
  return [...counts].filter(([, n]) => n >= least).map(([g]) => g).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export function renderGenrePills() {
  if (pills.revision !== stationsRevision()) {
    const shared = sharedGenres(getRadioStations());
    // The chosen genre keeps its pill, so the user can see and leave it.
    const chosen = pillText(genreFilter);
    if (genreFilter !== "ALL" && !shared.includes(chosen)) shared.push(chosen);
    pills = { revision: stationsRevision(), texts: ["ALL", ...shared] };
  }
  const box = $("genre-filter-pills");
  const key = pills.texts.join("\n");
  if (key !== pillsKey) {
    pillsKey = key;
    render(box, html`${pills.texts.map((p) => html`<button type="button" class="genre-pill" data-genre="${p}">${p}</button>`)}`);
  }
  const active = genreFilter.toUpperCase();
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
  row.classList.toggle("selected", s === selected);
  const name = plainText(s.name);
  setText(p.name, name);
  if (p.name.title !== name) p.name.title = name;
  for (const [el, value] of [[p.genre, plainText(s.genre)], [p.country, plainText(s.country)]]) {
    setText(el, value);
    el.classList.toggle("hidden", !value);
  }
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
  const stations = getRadioStations();
  // A station that left the list (deleted, replaced by another list) is no longer chosen.
  if (selected && !stations.includes(selected)) selected = null;
  const all = genreFilter === "ALL";
  const genre = genreFilter.toUpperCase();
  const search = searchFilter.toLowerCase();
  visible = stations.filter((s) => (all || genreOf(s).toUpperCase() === genre) && (!search || haystack(s).includes(search)));
  if (visible.length) {
    renderRows(true);
  } else {
    shownRange = null;
    const list = $("radio-stations-list");
    list.style.height = "";
    render(list, html`<div class="radio-empty">Keine Radiosender gefunden.</div>`);
    selected = null;
  }
  setText($("radio-badge"), String(stations.length));
  renderGenrePills();
  validateRadioForm();
}

// Send button: a recipient and a station are needed (and no send running).
export function validateRadioForm() {
  const button = $("btn-send-radio");
  if (!button) return;
  const hasTarget = !!$("target-select").value || hasSelection();
  const disabled = sending || !(hasTarget && selected);
  if (button.disabled !== disabled) button.disabled = disabled;
}

function setFilters(genre, search) {
  genreFilter = genre;
  searchFilter = search;
  if (scrollPos !== 0) {
    $("radio-stations-list").scrollTop = 0;
    scrollPos = 0;
  }
  renderRadioStations();
}

// ---------------------------------------------------------------- wiring

// `actions`: { play(station), edit(station), delete(station) } for the row buttons.
export function initRadioList(actions) {
  const input = $("radio-search-input");
  input.addEventListener("input", () => setFilters(genreFilter, input.value.trim()));
  $("genre-filter-pills").addEventListener("click", (e) => {
    const pill = e.target.closest(".genre-pill");
    if (pill) setFilters(pill.dataset.genre, searchFilter);
  });
  const list = $("radio-stations-list");
  list.addEventListener("click", (e) => {
    const item = e.target.closest(".station-item");
    const station = item && visible[Number(item.dataset.index)];
    if (!station) return;
    const action = e.target.closest("[data-action]");
    if (action) return actions[action.dataset.action](station);
    selected = selected === station ? null : station;
    renderRows(true);
    validateRadioForm();
  });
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
  onStationsChanged(renderRadioStations);
  // The recipient may change from the client cards or a peer refresh.
  subscribe("selection", validateRadioForm);
  subscribe("clients", validateRadioForm);
}
