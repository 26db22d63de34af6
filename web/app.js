"use strict";
// Quorva web app: one script of plain functions and page-wide variables.
// Every text from the program, a peer or a file goes into the page as text
// or through escapeHtml.

let currentClients = [];
let selectedClientEndpoint = "";
let selectedClientName = "";
let loadedGroupsOnce = false;
let activeRequestID = null;
let selectedFile = null;
let eventSource = null;

// A service worker left behind by another application on this address must
// not cache or intercept our requests.
if ("serviceWorker" in navigator) {
  navigator.serviceWorker.getRegistrations()
    .then((regs) => regs.forEach((r) => r.unregister().then((ok) => console.log("Service Worker entfernt:", ok))))
    .catch((err) => console.log("Service Worker:", err));
}

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- helpers

function escapeHtml(text) {
  if (text === undefined || text === null || text === "") return "";
  return String(text)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#039;");
}

function formatRelativeTime(seconds) {
  if (!seconds) return "Nie";
  const d = Math.floor(Date.now() / 1000 - seconds);
  if (d <= 5) return "Aktiv";
  if (d < 60) return `vor ${d}s`;
  const minutes = Math.floor(d / 60);
  if (minutes < 60) return `vor ${minutes}m`;
  return `vor ${Math.floor(minutes / 60)}h`;
}

function formatBytes(bytes) {
  if (!bytes) return "0 Bytes";
  const units = ["Bytes", "KB", "MB", "GB"];
  const i = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), units.length - 1);
  return `${parseFloat((bytes / Math.pow(1024, i)).toFixed(2))} ${units[i]}`;
}

const ICONS = {
  radio: '<path d="M4 9h16v11H4z"/><path d="M8 9 17 4"/><circle cx="9" cy="14.5" r="2.5"/><path d="M15 13h2M15 16h2"/>',
  image: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="2"/><path d="m21 16-5-5-9 9"/>',
  archive: '<path d="M4 7h16v13H4z"/><path d="M3 4h18v3H3z"/><path d="M10 11h4"/>',
  video: '<rect x="3" y="6" width="13" height="12" rx="2"/><path d="m16 10 5-3v10l-5-3z"/>',
  audio: '<path d="M9 18V5l11-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="17" cy="16" r="3"/>',
  document: '<path d="M14 3H6v18h12V7z"/><path d="M14 3v4h4"/><path d="M9 12h6M9 16h6"/>',
  file: '<path d="M14 3H6v18h12V7z"/><path d="M14 3v4h4"/>',
};

function getFileIconSvg(name) {
  const text = String(name || "");
  const ext = text.includes(".") ? text.split(".").pop().toLowerCase() : text.toLowerCase();
  let kind = "file";
  if (ext === "radio") kind = "radio";
  else if (["png", "jpg", "jpeg", "gif", "svg", "webp"].includes(ext)) kind = "image";
  else if (["zip", "rar", "tar", "gz", "7z"].includes(ext)) kind = "archive";
  else if (["mp4", "mov", "avi", "mkv"].includes(ext)) kind = "video";
  else if (["mp3", "wav", "aac", "flac"].includes(ext)) kind = "audio";
  else if (["pdf", "doc", "docx", "txt", "md", "xls", "xlsx"].includes(ext)) kind = "document";
  return `<svg class="icon icon-${kind}" viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round">${ICONS[kind]}</svg>`;
}

function showToast(message, type = "info") {
  const icons = {
    success: '<circle cx="12" cy="12" r="9"/><path d="m8 12 3 3 5-6"/>',
    error: '<circle cx="12" cy="12" r="9"/><path d="m9 9 6 6M15 9l-6 6"/>',
    info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8h.01"/>',
  };
  const toast = document.createElement("div");
  toast.className = `toast toast-${type}`;
  toast.innerHTML = `<svg class="toast-icon" viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" stroke-width="2">${icons[type] || icons.info}</svg><span class="toast-message"></span>`;
  toast.querySelector(".toast-message").textContent = message;
  $("toast-container").appendChild(toast);
  setTimeout(() => {
    toast.classList.add("toast-closing");
    toast.addEventListener("transitionend", () => toast.remove(), { once: true });
    setTimeout(() => toast.remove(), 600);
  }, 4000);
}

function appendConsoleLine(text, type) {
  const panel = $("console-logs");
  const line = document.createElement("div");
  line.className = type ? `console-line ${type}` : "console-line";
  line.textContent = text;
  panel.appendChild(line);
  panel.scrollTop = panel.scrollHeight;
}

function writeLog(message, type = "system") {
  appendConsoleLine(`[${new Date().toLocaleTimeString()}] ${message}`, type);
}

async function getJson(url, failure) {
  const res = await fetch(url);
  if (!res.ok) throw new Error(failure);
  return res.json();
}

// ---------------------------------------------------------------- status

async function loadStatus() {
  let s;
  try {
    s = await getJson("/api/status", "Status konnte nicht geladen werden");
  } catch (err) {
    console.log(err);
    return;
  }
  const fill = (id, value) => {
    const el = $(id);
    if (document.activeElement !== el) el.value = value;
  };
  fill("peerName", s.PeerName || "");
  if ($("groupIdSelect").value !== "__custom__") fill("groupId", s.GroupID || "");
  fill("port", s.Port || 12346);
  fill("discoveryUrl", s.DiscoveryURL || "");
  if (!loadedGroupsOnce && s.GroupID) {
    await loadGroups(s.GroupID);
    loadedGroupsOnce = true;
  }
  if (s.PeerName) {
    $("my-client-name").textContent = s.PeerName;
    $("avatar-letter").textContent = s.PeerName.charAt(0).toUpperCase();
  }
  $("info-public-ip").textContent = s.PublicIP || "Unbekannt";
  $("info-local-ip").textContent = s.LocalIP || "Unbekannt";
  const listener = $("info-listener");
  listener.textContent = s.TCPListenerActive ? `Aktiv (Port ${s.Port})` : "Inaktiv";
  listener.className = s.TCPListenerActive ? "text-green" : "text-red";
  $("stat-group-id").textContent = s.GroupID ? s.GroupID.toUpperCase() : "-";
  const status = $("stat-status");
  status.textContent = s.DiscoveryRegistered ? "CONNECTED" : "OFFLINE";
  status.classList.toggle("connected", !!s.DiscoveryRegistered);
}

// ---------------------------------------------------------------- events

function parseEvent(e) {
  try {
    return JSON.parse(e.data);
  } catch (err) {
    console.log("Ungültige Event-Daten:", err);
    return null;
  }
}

function subscribeToEvents() {
  writeLog("Abonniere P2P Live-Stream-Events...", "system");
  eventSource = new EventSource("/api/events");
  eventSource.onopen = () => writeLog("Live-Verbindung zum Server hergestellt.", "success");
  eventSource.onerror = () => {
    if (eventSource.readyState !== EventSource.CLOSED) return;
    writeLog("Live-Verbindung geschlossen. Versuche erneute Verbindung in 4s...", "error");
    eventSource.close();
    setTimeout(subscribeToEvents, 4000);
  };
  eventSource.addEventListener("peers_changed", () => fetchPeers());
  eventSource.addEventListener("log_added", (e) => {
    const d = parseEvent(e);
    if (!d || !d.type) return;
    appendConsoleLine(`[${d.time}] [${String(d.type).toUpperCase()}] ${d.message}`, d.type);
  });
  eventSource.addEventListener("file_request", (e) => {
    const d = parseEvent(e);
    if (d) onFileRequest(d);
  });
  eventSource.addEventListener("file_declined", (e) => {
    const d = parseEvent(e);
    if (!d || d.requestID !== activeRequestID) return;
    $("confirm-modal").classList.add("hidden");
    activeRequestID = null;
    showToast("Übertragungsanfrage abgelaufen oder abgelehnt.", "info");
    writeLog("[Live] Eingehende Dateianfrage abgelaufen.", "info");
  });
  eventSource.addEventListener("file_received", async (e) => {
    const d = parseEvent(e);
    if (d) {
      showToast(`Neue Datei empfangen: ${d.filename}`, "success");
      writeLog(`[Live] Neue Datei empfangen: ${d.filename}`, "success");
      if (String(d.filename || "").toLowerCase().endsWith(".radio") && typeof importRadioStationFromFile === "function")
        await importRadioStationFromFile(d.filename);
    }
    fetchDownloads();
  });
  eventSource.addEventListener("clip_received", () => fetchDownloads());
}

// ---------------------------------------------------------------- peers

async function fetchPeers() {
  try {
    const peers = (await getJson("/api/peers", "Peers konnte nicht geladen werden")) || [];
    const entries = [];
    for (const p of peers) {
      const endpoint = `${p.ip}:${p.port}`;
      const base = { endpoint, lastSeen: p.last_seen, bidirectional: !!p.is_bidirectional };
      if (Array.isArray(p.clients) && p.clients.length) p.clients.forEach((name) => entries.push({ ...base, name }));
      else {
        const name = String(p.name || "");
        entries.push({ ...base, name: name.endsWith(" Gateway") ? name.slice(0, -8) : name });
      }
    }
    currentClients = entries;
    $("stat-peers-count").textContent = String(entries.length);
    renderClientsGrid();
    updateTargetSelectDropdown();
    resetPTTUI();
  } catch (err) {
    writeLog(`Discovery-Fehler: ${err.message}`, "error");
  }
}

function renderClientsGrid() {
  const grid = $("clients-grid-container");
  if (!currentClients.length) {
    grid.innerHTML = '<div class="empty-state"><div class="spinner"></div><p>Warte auf aktive Clients im Netzwerk...</p></div>';
    return;
  }
  grid.innerHTML = currentClients.map((c) => {
    const selected = c.endpoint === selectedClientEndpoint && c.name === selectedClientName;
    const route = c.bidirectional ? '<span class="route-badge bidirectional">↔ BIDIR</span>' : '<span class="route-badge passive">→ PASSIV</span>';
    return `<div class="client-card${selected ? " selected" : ""}" data-endpoint="${escapeHtml(c.endpoint)}" data-name="${escapeHtml(c.name)}">
      <div class="client-top"><div class="avatar small">${escapeHtml(c.name.charAt(0).toUpperCase())}</div>
      <div class="badges"><span class="online-badge">ONLINE</span>${route}</div></div>
      <div class="client-name">${escapeHtml(c.name)}</div>
      <div class="client-endpoint">${escapeHtml(c.endpoint)}</div>
      <div class="client-seen">${escapeHtml(formatRelativeTime(c.lastSeen))}</div></div>`;
  }).join("");
  grid.querySelectorAll(".client-card").forEach((card) => card.addEventListener("click", () => {
    const { endpoint, name } = card.dataset;
    if (endpoint === selectedClientEndpoint && name === selectedClientName) {
      selectedClientEndpoint = "";
      selectedClientName = "";
      $("target-select").value = "";
      $("selected-target-badge").classList.add("hidden");
      resetPTTUI();
      renderClientsGrid();
      writeLog("Empfänger-Auswahl aufgehoben (Broadcast an alle)", "info");
      validateForm();
    } else {
      selectClient(endpoint, name);
    }
  }));
}

function updateTargetSelectDropdown() {
  const select = $("target-select");
  select.innerHTML = '<option value="" disabled selected>Wähle einen Online-Peer...</option>';
  for (const c of currentClients) {
    const option = document.createElement("option");
    option.value = `${c.endpoint}|${c.name}`;
    option.textContent = `${c.name} (${c.endpoint})`;
    select.appendChild(option);
  }
  if (selectedClientEndpoint && selectedClientName) select.value = `${selectedClientEndpoint}|${selectedClientName}`;
}

function selectClient(endpoint, name) {
  selectedClientEndpoint = endpoint;
  selectedClientName = name;
  $("target-select").value = `${endpoint}|${name}`;
  $("selected-target-name").textContent = name;
  $("selected-target-badge").classList.remove("hidden");
  resetPTTUI();
  renderClientsGrid();
  writeLog(`Empfänger-Client festgelegt: ${name} (${endpoint})`, "info");
  validateForm();
}

// The voice and screen-share panels arrive later; their hints are refreshed here.
function resetPTTUI() {}

function validateForm() {
  const hasTarget = !!$("target-select").value || (!!selectedClientEndpoint && !!selectedClientName);
  $("btn-send").disabled = !(hasTarget && selectedFile);
  if (typeof validateRadioForm === "function") validateRadioForm();
}

// ---------------------------------------------------------------- sending

function handleFileSelect(file) {
  if (!file) return;
  selectedFile = file;
  $("selected-file-name").textContent = file.name;
  $("selected-file-size").textContent = formatBytes(file.size);
  $("selected-file-icon").innerHTML = getFileIconSvg(file.name);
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

function recipient() {
  let endpoint = selectedClientEndpoint;
  let name = selectedClientName;
  const value = $("target-select").value;
  if (value) [endpoint, name] = value.split("|");
  return { endpoint, name };
}

function sendSelectedFile() {
  const file = selectedFile;
  const { endpoint, name } = recipient();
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

  const form = new FormData();
  form.append("file", file, file.name);
  form.append("endpoint", endpoint);
  form.append("targetName", name);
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
    progress.classList.add("hidden");
    finish();
  };
  xhr.onerror = () => {
    showToast("Netzwerk-Übertragungsfehler beim Senden.", "error");
    writeLog("Netzwerkfehler beim Senden des TCP-Streams.", "error");
    progress.classList.add("hidden");
    finish();
  };
  xhr.onabort = () => {
    writeLog("Verbindung abgebrochen.", "error");
    progress.classList.add("hidden");
    finish();
  };
  xhr.send(form);
}

// ---------------------------------------------------------------- approvals

async function onFileRequest(d) {
  if (activeRequestID) await respondToTransfer(false);
  activeRequestID = d.requestID;
  $("modal-sender").textContent = d.deviceName;
  $("modal-filename").textContent = d.filename;
  $("modal-filesize").textContent = formatBytes(d.size);
  $("modal-file-icon-container").innerHTML = getFileIconSvg(d.filename);
  $("confirm-modal").classList.remove("hidden");
  showToast(`Eingehende Übertragung von ${d.deviceName}: ${d.filename}`, "info");
  writeLog(`[Live] Eingehende Dateianfrage '${d.filename}' von '${d.deviceName}'. Warte auf Bestätigung...`, "info");
}

async function respondToTransfer(accepted) {
  const id = activeRequestID;
  if (!id) return;
  $("confirm-modal").classList.add("hidden");
  activeRequestID = null;
  const word = accepted ? "akzeptiert" : "abgelehnt";
  try {
    const res = await fetch(accepted ? "/api/accept" : "/api/decline", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ requestID: id }),
    });
    if (!res.ok) throw new Error(`Server antwortete mit ${res.status}`);
    showToast(`Übertragungsanfrage ${word}.`, accepted ? "success" : "info");
    writeLog(`Datei-Übertragung ${word} (ID: ${id})`, accepted ? "success" : "info");
  } catch (err) {
    showToast(`Fehler bei Übertragungsantwort: ${err.message}`, "error");
    writeLog(`Fehler beim Antworten auf Übertragungsanfrage: ${err.message}`, "error");
  }
}

// ---------------------------------------------------------------- history

function fileUrl(name, inline) {
  return `/api/download/file?name=${encodeURIComponent(name)}${inline ? "&inline=true" : ""}`;
}

function isWebAddress(text) {
  try {
    const url = new URL(String(text).trim());
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

function historyCard(h) {
  const type = String(h.type || "");
  const kind = type.toLowerCase();
  const label = type === "url" ? "link" : type;
  const sender = h.deviceName || "";
  const app = h.appName || "Clipboard";
  const name = h.fileName || "";
  const actions = [];
  const download = `<a class="action" href="${escapeHtml(fileUrl(name))}" download="${escapeHtml(name)}" title="Herunterladen">LADEN</a>`;
  const reveal = `<button type="button" class="action" data-action="reveal" title="Im Finder anzeigen">ORDNER</button>`;
  const copy = `<button type="button" class="action" data-action="copy" title="Kopieren">KOPIEREN</button>`;
  let body;
  if (kind === "file") {
    body = `<div class="card-file">${getFileIconSvg(name)}<div><div class="file-name" title="${escapeHtml(name)}">${escapeHtml(name)}</div><div class="file-size">${escapeHtml(formatBytes(h.size))}</div></div></div>`;
    actions.push(download, reveal);
  } else if (kind === "image") {
    body = `<div class="card-image" style="background-image:url('${escapeHtml(fileUrl(name, true))}')"><div class="image-overlay"><span class="file-name">${escapeHtml(name)}</span><span class="file-size">${escapeHtml(formatBytes(h.size))}</span></div></div>`;
    actions.push(download, reveal);
  } else if (kind === "walkietalkie") {
    body = `<div class="card-voice"><div class="wave">🎤${"<span></span>".repeat(8)}</div><audio controls preload="none" src="${escapeHtml(fileUrl(name, true))}"></audio></div>`;
    actions.push(reveal);
  } else if (kind === "code") {
    body = `<pre class="card-code">${escapeHtml(h.content)}</pre>`;
    actions.push(copy);
  } else if (kind === "link" || kind === "url") {
    body = isWebAddress(h.content)
      ? `<a class="card-link" href="${escapeHtml(String(h.content).trim())}" target="_blank" rel="noopener noreferrer" title="Link in neuem Tab öffnen">${escapeHtml(h.content)} ↗</a>`
      : `<div class="card-text">${escapeHtml(h.content)}</div>`;
    actions.push(copy);
  } else {
    body = `<div class="card-text">${escapeHtml(h.content)}</div>`;
    actions.push(copy);
  }
  return `<li class="clip-card" data-id="${escapeHtml(h.id)}" data-file="${escapeHtml(name)}">
    <div class="card-head"><div class="avatar small">${escapeHtml((sender.charAt(0) || "C").toUpperCase())}</div>
    <span class="card-sender" title="${escapeHtml(`${sender} von ${app}`)}">${escapeHtml(sender)}</span>
    <span class="type-badge type-${escapeHtml(label)}">${escapeHtml(label)}</span></div>
    <div class="card-body">${body}</div>
    <div class="card-foot"><span class="card-time">${escapeHtml(formatRelativeTime(h.timestamp))}</span>
    <span class="card-actions">${actions.join("")}<button type="button" class="action delete" data-action="delete" title="Eintrag löschen">✕</button></span></div></li>`;
}

async function fetchDownloads() {
  let items;
  try {
    items = (await getJson("/api/history", "Verlauf konnte nicht geladen werden")) || [];
  } catch (err) {
    console.log(err);
    return;
  }
  const list = $("downloads-list");
  list.innerHTML = items.length ? items.map(historyCard).join("") : '<li class="empty-history">Noch keine Clips oder Dateien empfangen.</li>';
  list.querySelectorAll(".clip-card").forEach((card, i) => {
    const entry = items[i];
    card.querySelectorAll("[data-action]").forEach((button) => button.addEventListener("click", () => {
      if (button.dataset.action === "copy") copyContent(entry.content);
      else if (button.dataset.action === "reveal") revealFile(entry.fileName);
      else deleteEntry(entry.id);
    }));
  });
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
  const res = await fetch(`/api/reveal?name=${encodeURIComponent(name)}`, { method: "POST" }).catch(() => null);
  if (res && res.ok) return showToast("Im Finder/Explorer geöffnet", "success");
  const text = res ? (await res.text()).trim() : "";
  showToast(text || "Fehler beim Öffnen des Ordners", "error");
}

async function postJson(url, body) {
  return fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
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

// ---------------------------------------------------------------- log panel

async function fetchLogs() {
  let lines;
  try {
    lines = (await getJson("/api/logs", "Verlaufsprotokoll konnte nicht geladen werden")) || [];
  } catch (err) {
    console.log(err);
    return;
  }
  const panel = $("console-logs");
  panel.textContent = "";
  for (const line of lines) {
    const lower = line.toLowerCase();
    const marker = ["error", "warning", "success", "system", "incoming"]
      .map((t) => ({ t, at: lower.indexOf(`[${t}]`) }))
      .filter((m) => m.at >= 0)
      .sort((a, b) => a.at - b.at)[0];
    appendConsoleLine(line, marker ? marker.t : "");
  }
}

// ---------------------------------------------------------------- settings

async function loadGroups(activeGroupID) {
  let groups;
  try {
    groups = (await getJson("/api/groups", "Gruppen-API fehlgeschlagen")) || [];
  } catch (err) {
    console.log(err);
    return;
  }
  const select = $("groupIdSelect");
  const wanted = select.value || activeGroupID;
  select.textContent = "";
  const add = (value, text, first) => {
    const option = document.createElement("option");
    option.value = value;
    option.textContent = text;
    option.selected = value === wanted;
    if (first) select.insertBefore(option, select.firstChild);
    else select.appendChild(option);
  };
  groups.forEach((g) => add(g, g));
  if (activeGroupID && !groups.includes(activeGroupID)) add(activeGroupID, activeGroupID, true);
  add("__custom__", "+ Neue Gruppe erstellen...");
  select.value = wanted && [...select.options].some((o) => o.value === wanted) ? wanted : activeGroupID;
  updateGroupIdVisibility();
}

function updateGroupIdVisibility() {
  const select = $("groupIdSelect");
  const field = $("groupId");
  if (select.value === "__custom__") {
    field.classList.remove("hidden");
    if (document.activeElement !== field && field.value === "__custom__") field.value = "";
  } else {
    field.classList.add("hidden");
    field.value = select.value;
  }
}

async function saveSettings(event) {
  event.preventDefault();
  const custom = $("groupIdSelect").value === "__custom__";
  const group = custom ? $("groupId").value.trim() : $("groupIdSelect").value;
  if (!group) return showToast("Bitte wähle eine Gruppe aus oder gib einen Gruppennamen ein.", "error");
  const name = $("peerName").value.trim();
  const body = { PeerName: name, GroupID: group, Port: parseInt($("port").value, 10), DiscoveryURL: $("discoveryUrl").value.trim() };
  writeLog(`Aktualisiere Einstellungen auf Client Name='${name}' und Gruppe='${group}'...`, "info");
  try {
    const res = await postJson("/api/settings", body);
    if (!res.ok) throw new Error("Einstellungen konnten nicht gespeichert werden");
    loadedGroupsOnce = false;
    showToast("Client-Einstellungen erfolgreich aktualisiert!", "success");
    writeLog("Client-Einstellungen gespeichert. Starte Listener neu...", "success");
    $("settings-panel").classList.add("collapsed");
    await loadStatus();
    await fetchPeers();
  } catch (err) {
    showToast(err.message, "error");
    writeLog(`Einstellungsfehler: ${err.message}`, "error");
  }
}

// ---------------------------------------------------------------- wiring

function initWorkspaceTabs() {
  const tabs = document.querySelectorAll(".workspace-tab");
  tabs.forEach((tab) => tab.addEventListener("click", () => {
    tabs.forEach((t) => {
      t.classList.remove("active");
      $(t.dataset.panel).classList.add("hidden");
    });
    tab.classList.add("active");
    $(tab.dataset.panel).classList.remove("hidden");
  }));
}

function initControls() {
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
  $("btn-accept-transfer").addEventListener("click", () => respondToTransfer(true));
  $("btn-decline-transfer").addEventListener("click", () => respondToTransfer(false));
  $("btn-clear-logs").addEventListener("click", () => {
    $("console-logs").textContent = "";
    writeLog("Konsolen-Protokoll geleert", "system");
  });
  $("btn-clear-history").addEventListener("click", clearHistory);
  $("btn-toggle-settings").addEventListener("click", () => $("settings-panel").classList.toggle("collapsed"));
  $("settings-form").addEventListener("submit", saveSettings);
  $("groupIdSelect").addEventListener("change", () => {
    updateGroupIdVisibility();
    if ($("groupIdSelect").value === "__custom__") {
      $("groupId").value = "";
      $("groupId").focus();
    }
  });
}

async function init() {
  await fetchLogs();
  await loadStatus();
  await fetchPeers();
  await fetchDownloads();
  initWorkspaceTabs();
  initControls();
  subscribeToEvents();
  setInterval(loadStatus, 30000);
  setInterval(fetchPeers, 30000);
  setInterval(fetchDownloads, 45000);
  setInterval(fetchLogs, 60000);
}

init();
