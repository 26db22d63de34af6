// Client cards from the discovery peer list, the recipient choice, and
// sending one chosen file with upload progress.
import { getJson } from "./api.js";
import { $, formatBytes, formatRelativeTime, getFileIconSvg, html, render, showToast, trusted, writeLog } from "./dom.js";
import { on } from "./events.js";
import { clearSelection, getClients, getSelection, hasSelection, isSelected, select, setClients } from "./state.js";

let selectedFile = null;

// Reloads the peers. `pending` is an already started request (page start).
export async function fetchPeers(pending) {
  try {
    const peers = (await (pending || getJson("/api/peers", "Peers konnte nicht geladen werden"))) || [];
    const entries = [];
    for (const p of peers) {
      const endpoint = `${p.ip}:${p.port}`;
      const base = { endpoint, lastSeen: p.last_seen, bidirectional: !!p.is_bidirectional };
      if (Array.isArray(p.clients) && p.clients.length) p.clients.forEach((name) => entries.push({ ...base, name: String(name) }));
      else {
        const name = String(p.name || "");
        entries.push({ ...base, name: name.endsWith(" Gateway") ? name.slice(0, -8) : name });
      }
    }
    renderClientsGrid(entries);
    updateTargetSelectDropdown(entries);
    setClients(entries);
  } catch (err) {
    writeLog(`Discovery-Fehler: ${err.message}`, "error");
  }
}

function clientCard(c) {
  const route = c.bidirectional
    ? html`<span class="route-badge bidirectional">↔ BIDIR</span>`
    : html`<span class="route-badge passive">→ PASSIV</span>`;
  return html`<div class="${isSelected(c) ? "client-card selected" : "client-card"}" data-endpoint="${c.endpoint}" data-name="${c.name}">
    <div class="client-top"><div class="avatar small">${c.name.charAt(0).toUpperCase()}</div>
    <div class="badges"><span class="online-badge">ONLINE</span>${route}</div></div>
    <div class="client-name">${c.name}</div>
    <div class="client-endpoint">${c.endpoint}</div>
    <div class="client-seen">${formatRelativeTime(c.lastSeen)}</div></div>`;
}

export function renderClientsGrid(entries = getClients()) {
  const grid = $("clients-grid-container");
  if (!entries.length) {
    render(grid, html`<div class="empty-state"><div class="spinner"></div><p>Warte auf aktive Clients im Netzwerk...</p></div>`);
    return;
  }
  render(grid, entries.map(clientCard));
}

function onCardClick(e) {
  const card = e.target.closest(".client-card");
  if (!card) return;
  const { endpoint, name } = card.dataset;
  if (isSelected({ endpoint, name })) {
    $("target-select").value = "";
    $("selected-target-badge").classList.add("hidden");
    clearSelection();
    renderClientsGrid();
    writeLog("Empfänger-Auswahl aufgehoben (Broadcast an alle)", "info");
    validateForm();
  } else {
    selectClient(endpoint, name);
  }
}

export function updateTargetSelectDropdown(entries = getClients()) {
  const sel = $("target-select");
  render(sel, html`<option value="" disabled selected>Wähle einen Online-Peer...</option>${entries.map((c) =>
    html`<option value="${`${c.endpoint}|${c.name}`}">${c.name} (${c.endpoint})</option>`)}`);
  const { endpoint, name } = getSelection();
  if (endpoint && name) sel.value = `${endpoint}|${name}`;
}

export function selectClient(endpoint, name) {
  $("target-select").value = `${endpoint}|${name}`;
  $("selected-target-name").textContent = name;
  $("selected-target-badge").classList.remove("hidden");
  select(endpoint, name);
  renderClientsGrid();
  writeLog(`Empfänger-Client festgelegt: ${name} (${endpoint})`, "info");
  validateForm();
}

// The recipient a file goes to: the chosen client, replaced by the select's
// value when that is set. A chosen client that has left the list keeps its
// remembered endpoint.
export function fileRecipient() {
  let { endpoint, name } = getSelection();
  const value = $("target-select").value;
  if (value) [endpoint, name] = splitRecipient(value);
  return { endpoint, name };
}

export function splitRecipient(value) {
  const bar = value.indexOf("|");
  return [value.slice(0, bar), value.slice(bar + 1)];
}

export function validateForm() {
  const hasTarget = !!$("target-select").value || hasSelection();
  $("btn-send").disabled = !(hasTarget && selectedFile);
}

// ---------------------------------------------------------------- sending

export function handleFileSelect(file) {
  if (!file) return;
  selectedFile = file;
  $("selected-file-name").textContent = file.name;
  $("selected-file-size").textContent = formatBytes(file.size);
  render($("selected-file-icon"), trusted(getFileIconSvg(file.name)));
  $("drop-zone").classList.add("hidden");
  $("selected-file-info").classList.remove("hidden");
  writeLog(`Datei ausgewählt: '${file.name}' (${formatBytes(file.size)})`, "info");
  validateForm();
}

function clearFileSelection() {
  selectedFile = null;
  $("file-input").value = "";
  $("selected-file-info").classList.add("hidden");
  $("drop-zone").classList.remove("hidden");
}

function sendSelectedFile() {
  const file = selectedFile;
  const { endpoint, name } = fileRecipient();
  if (!file || !endpoint) return;
  writeLog(`Initialisiere Datenübertragung zu '${name}' (${endpoint})...`, "info");
  showToast(`Sende '${file.name}' an ${name}...`, "info");
  const button = $("btn-send");
  button.disabled = true;
  button.textContent = "VERBINDE...";
  const progress = $("send-progress-container");
  progress.classList.remove("hidden");
  $("send-progress-bar").style.width = "0%";
  $("progress-percent").textContent = "0%";
  $("progress-status-text").textContent = "Bereite Daten vor...";

  // The fields go before the file: the program reads them first and can
  // then pipe the file to the receiver while it is still uploading.
  const form = new FormData();
  form.append("endpoint", endpoint);
  form.append("targetName", name);
  form.append("requestID", crypto.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(16).slice(2)}`);
  form.append("file", file, file.name);
  const xhr = new XMLHttpRequest();
  xhr.open("POST", "/api/send");
  xhr.upload.onprogress = (e) => {
    if (!e.lengthComputable) return;
    const percent = Math.round((e.loaded / e.total) * 100);
    $("send-progress-bar").style.width = `${percent}%`;
    $("progress-percent").textContent = `${percent}%`;
    $("progress-status-text").textContent = `Übertrage ${formatBytes(e.loaded)} von ${formatBytes(e.total)}...`;
  };
  const finish = () => {
    progress.classList.add("hidden");
    button.textContent = "DATEI DIREKT SENDEN";
    validateForm();
  };
  xhr.onload = () => {
    let body = null;
    try { body = JSON.parse(xhr.responseText); } catch {}
    if (xhr.status >= 200 && xhr.status < 300) {
      showToast(`Datei '${file.name}' erfolgreich gesendet!`, "success");
      writeLog(`Übertragung abgeschlossen: '${file.name}' wurde von '${name}' akzeptiert.`, "success");
      clearFileSelection();
    } else {
      const error = (body && body.error) || "Serverfehler";
      showToast(`Fehler: ${error}`, "error");
      writeLog(`Verbindungsabbruch: ${error}`, "error");
    }
    finish();
  };
  xhr.onerror = () => {
    showToast("Netzwerk-Übertragungsfehler beim Senden.", "error");
    writeLog("Netzwerkfehler beim Senden des TCP-Streams.", "error");
    finish();
  };
  xhr.onabort = () => {
    writeLog("Verbindung abgebrochen.", "error");
    finish();
  };
  xhr.send(form);
}

export function initClients() {
  $("clients-grid-container").addEventListener("click", onCardClick);
  const zone = $("drop-zone");
  zone.addEventListener("click", () => $("file-input").click());
  $("file-input").addEventListener("change", (e) => handleFileSelect(e.target.files[0]));
  zone.addEventListener("dragover", (e) => {
    e.preventDefault();
    zone.classList.add("dragover");
  });
  zone.addEventListener("dragleave", () => zone.classList.remove("dragover"));
  zone.addEventListener("drop", (e) => {
    e.preventDefault();
    zone.classList.remove("dragover");
    if (e.dataTransfer.files.length) handleFileSelect(e.dataTransfer.files[0]);
  });
  $("btn-remove-file").addEventListener("click", () => {
    clearFileSelection();
    $("send-progress-container").classList.add("hidden");
    writeLog("Dateiauswahl entfernt", "system");
    validateForm();
  });
  $("btn-send").addEventListener("click", sendSelectedFile);
  on("peers_changed", () => fetchPeers());
}
