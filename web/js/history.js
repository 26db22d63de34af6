// The history section: one card per received transfer. A refresh updates the
// list card by card: unchanged cards stay in place (a voice message playing in
// one keeps playing), new ones are added, changed ones replaced, gone ones
// removed.
import { errorText, fileUrl, getJson, post, postJson } from "./api.js";
import { $, cssUrl, element, formatBytes, formatRelativeTime, getFileIconSvg, html, showToast, trusted } from "./dom.js";
import { stationOf } from "./arrival.js";
import { on } from "./events.js";

const cards = new Map();  // key -> { el, sig, entry }
const cardHooks = [];
let requested = 0;
let applied = 0;

// fn(card, entry) runs for every card that is newly built.
// A hook added after cards were built also sees those.
export function onCardBuilt(fn) {
  cardHooks.push(fn);
  for (const { el, entry } of cards.values()) fn(el, entry);
}

export function findCard(fileName) {
  for (const { el } of cards.values()) if (el.dataset.file === fileName) return el;
  return null;
}

function isWebAddress(text) {
  try {
    const url = new URL(String(text).trim());
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

function cardBody(h, kind, name) {
  const download = html`<a class="action" href="/api/download/file?name=${name}" download="${name}" title="Herunterladen">LADEN</a>`;
  const reveal = html`<button type="button" class="action" data-action="reveal" title="Im Finder anzeigen">ORDNER</button>`;
  const copy = html`<button type="button" class="action" data-action="copy" title="Kopieren">KOPIEREN</button>`;
  const removeFile = html`<button type="button" class="action delete" data-action="delete-file" title="Eintrag und Datei löschen" aria-label="Eintrag und Datei löschen">DATEI ✕</button>`;
  const size = formatBytes(h.size);
  if (kind === "file")
    return [html`<div class="card-file">${trusted(getFileIconSvg(name))}<div><div class="file-name" title="${name}">${name}</div><div class="file-size">${size}</div></div></div>`, [download, reveal, removeFile]];
  if (kind === "image")
    // The picture is set from script (see buildCard): a file name may hold any character.
    return [html`<div class="card-image"><div class="image-overlay"><span class="file-name">${name}</span><span class="file-size">${size}</span></div></div>`, [download, reveal, removeFile]];
  if (kind === "walkietalkie")
    return [html`<div class="card-voice"><div class="wave"><span class="mic">🎤</span>${trusted('<i class="bar"></i>'.repeat(8))}</div><audio controls preload="none" src="/api/download/file?name=${name}&amp;inline=true"></audio></div>`, [reveal]];
  if (kind === "radiostation") {
    const station = stationOf(h.content);
    if (station) {
      const play = html`<button type="button" class="action" data-action="play" title="Sender abspielen">▶ ABSPIELEN</button>`;
      return [html`<div class="card-station"><span class="radio-icon">📻</span><div><div class="station-name">${station.name}</div><div class="file-size">${station.genre || ""}</div></div></div>`, [play]];
    }
  }
  if (kind === "code") return [html`<pre class="card-code">${h.content}</pre>`, [copy]];
  if ((kind === "link" || kind === "url") && isWebAddress(h.content))
    return [html`<a class="card-link" href="${String(h.content).trim()}" target="_blank" rel="noopener noreferrer" title="Link in neuem Tab öffnen">${h.content} ↗</a>`, [copy]];
  return [html`<div class="card-text">${h.content}</div>`, [copy]];
}

function buildCard(h) {
  const type = String(h.type || "");
  const kind = type.toLowerCase();
  const label = type === "url" ? "link" : type;
  const sender = String(h.deviceName || "");
  const app = h.appName || "Clipboard";
  const name = String(h.fileName || "");
  const [body, actions] = cardBody(h, kind, name);
  const card = element(html`<li class="clip-card" data-id="${h.id}" data-file="${name}">
    <div class="card-head"><div class="avatar small">${(sender.charAt(0) || "C").toUpperCase()}</div>
    <span class="card-sender" title="${`${sender} von ${app}`}">${sender}</span>
    <span class="${`type-badge type-${label}`}">${label}</span></div>
    <div class="card-body">${body}</div>
    <div class="card-foot"><span class="card-time">${formatRelativeTime(h.timestamp)}</span>
    <span class="card-actions">${actions}<button type="button" class="action delete" data-action="delete" title="Eintrag löschen">✕</button></span></div></li>`);
  const image = card.querySelector(".card-image");
  if (image) image.style.backgroundImage = cssUrl(fileUrl(name, true));
  card.querySelectorAll("[data-action]").forEach((button) => button.addEventListener("click", () => {
    if (button.dataset.action === "copy") copyContent(h.content);
    else if (button.dataset.action === "reveal") revealFile(h.fileName);
    else if (button.dataset.action === "delete-file") deleteEntryAndFile(h);
    else if (button.dataset.action === "play") playStation(stationOf(h.content));
    else deleteEntry(h.id);
  }));
  for (const hook of cardHooks) hook(card, h);
  return card;
}

function showHistory(items) {
  const list = $("downloads-list");
  if (!items.length) {
    cards.clear();
    if (!list.querySelector(".empty-history") || list.children.length !== 1)
      list.replaceChildren(element(html`<li class="empty-history">Noch keine Clips oder Dateien empfangen.</li>`));
    return;
  }
  const old = new Map(cards);
  cards.clear();
  const wanted = items.map((h, i) => {
    let key = h.id !== undefined && h.id !== null ? `id:${h.id}` : `at:${i}`;
    if (cards.has(key)) key += `#${i}`;
    const sig = JSON.stringify(h);
    const kept = old.get(key);
    let el;
    if (kept && kept.sig === sig) {
      el = kept.el;
      old.delete(key);
      el.querySelector(".card-time").textContent = formatRelativeTime(h.timestamp);
    } else {
      el = buildCard(h);
    }
    cards.set(key, { el, sig, entry: h });
    return el;
  });
  for (const { el } of old.values()) el.remove();
  list.querySelectorAll(".empty-history").forEach((li) => li.remove());
  // Move only what is out of place, so kept cards are not taken out of the page.
  wanted.forEach((el, i) => {
    if (list.children[i] !== el) list.insertBefore(el, list.children[i] || null);
  });
  while (list.children.length > wanted.length) list.lastElementChild.remove();
}

// Reloads the history. `pending` is an already started request (page start).
// An answer older than the one on show is dropped, so a slow refresh cannot
// bring back an entry that was deleted meanwhile.
export async function fetchDownloads(pending) {
  const seq = ++requested;
  let items;
  try {
    items = (await (pending || getJson("/api/history", "Verlauf konnte nicht geladen werden"))) || [];
  } catch (err) {
    console.log(err);
    return;
  }
  if (seq < applied) return;
  applied = seq;
  showHistory(items);
}

// The radio panel loads after the first view; its player is fetched when asked.
async function playStation(station) {
  if (!station) return;
  const { playRadioStation } = await import("./radio_player.js");
  $("tab-radio-mode").click();
  playRadioStation({ name: String(station.name), streamURL: String(station.streamURL || ""), genre: String(station.genre || "") });
}

async function copyContent(text) {
  try {
    await navigator.clipboard.writeText(text || "");
    showToast("In die Zwischenablage kopiert!", "success");
  } catch (err) {
    showToast(`Kopieren fehlgeschlagen: ${err.message}`, "error");
  }
}

async function revealFile(name) {
  const failure = "Fehler beim Öffnen des Ordners";
  const res = await post(`/api/reveal?name=${encodeURIComponent(name)}`).catch(() => null);
  if (res && res.ok) return showToast("Im Finder/Explorer geöffnet", "success");
  showToast(res ? await errorText(res, failure) : failure, "error");
}

async function deleteEntry(id) {
  const res = await postJson("/api/history/delete", { id }).catch(() => null);
  if (res && res.ok) {
    showToast("Eintrag gelöscht", "info");
    fetchDownloads();
  } else {
    showToast("Fehler beim Löschen", "error");
  }
}

// The file goes only when it lies inside the storage folder; the program
// refuses any other with a reason, and the entry then stays.
async function deleteEntryAndFile(h) {
  if (!confirm(`Eintrag und Datei „${h.fileName}“ löschen?`)) return;
  const failure = "Fehler beim Löschen";
  const res = await postJson("/api/history/delete", { id: h.id, withFile: true }).catch(() => null);
  if (res && res.ok) {
    showToast("Eintrag und Datei gelöscht", "info");
    fetchDownloads();
  } else {
    showToast(res ? await errorText(res, failure) : failure, "error");
  }
}

async function clearHistory() {
  if (!confirm("Möchtest du den gesamten Verlauf wirklich leeren?")) return;
  const res = await postJson("/api/history/delete", { all: true }).catch(() => null);
  if (res && res.ok) {
    showToast("Verlauf geleert", "success");
    fetchDownloads();
  } else {
    showToast("Fehler beim Leeren des Verlaufs", "error");
  }
}

export function initHistory() {
  $("btn-clear-history").addEventListener("click", clearHistory);
  on("file_received", () => fetchDownloads());
}
