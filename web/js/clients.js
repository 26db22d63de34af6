// Client cards from the discovery peer list and the recipient choice: one
// client by a click, more beside it by a modifier-click or the card's box.
import { getJson } from "./api.js";
import { $, formatRelativeTime, html, render, writeLog } from "./dom.js";
import { on } from "./events.js";
import {
  clearSelection, getClients, getExtraRecipients, getSelection, hasSelection, isPrimary, isSelected, readyFileCount,
  recipientFromValue, recipientValue, sameRecipient, select, setClients, toggleRecipient,
} from "./state.js";

const DISPUTED_TITLE = "Mehrere Adressen geben sich als dieses Gerät aus; gesendet wird nur an das Gerät mit dem bekannten Schlüssel";

// Reloads the peers. `pending` is an already started request (page start).
export async function fetchPeers(pending) {
  try {
    const peers = (await (pending || getJson("/api/peers", "Peers konnte nicht geladen werden"))) || [];
    const entries = [];
    for (const p of peers) {
      // An IPv6 address (a link-local one with its interface) in brackets.
      const ip = String(p.ip || "");
      const endpoint = ip.includes(":") ? `[${ip}]:${p.port}` : `${ip}:${p.port}`;
      // Seen on the local network ("lan", or "both" with the discovery server).
      const lan = p.via === "lan" || p.via === "both";
      // The device a send names; "" for a client that announces none.
      const id = typeof p.id === "string" ? p.id : "";
      const base = { endpoint, id, disputed: p.disputed === true, lastSeen: p.last_seen, bidirectional: !!p.is_bidirectional, lan };
      if (Array.isArray(p.clients) && p.clients.length) p.clients.forEach((name) => entries.push({ ...base, name: String(name) }));
      else {
        const name = String(p.name || "");
        entries.push({ ...base, name: name.endsWith(" Gateway") ? name.slice(0, -8) : name });
      }
    }
    // The state first: a chosen device seen at a new address follows it there.
    setClients(entries);
    renderClientsGrid(entries);
    updateTargetSelectDropdown(entries);
  } catch (err) {
    writeLog(`Discovery-Fehler: ${err.message}`, "error");
  }
}

function clientCard(c) {
  const picked = isSelected(c);
  const route = c.bidirectional
    ? html`<span class="route-badge bidirectional">↔ BIDIR</span>`
    : html`<span class="route-badge passive">→ PASSIV</span>`;
  const lan = c.lan ? html`<span class="route-badge lan" title="Im lokalen Netz gefunden">LAN</span>` : "";
  const disputed = c.disputed ? html`<span class="route-badge disputed" title="${DISPUTED_TITLE}">umstritten</span>` : "";
  return html`<div class="${picked ? "client-card selected" : "client-card"}" data-endpoint="${c.endpoint}" data-name="${c.name}" data-device-id="${c.id}">
    <div class="client-top"><div class="avatar small">${c.name.charAt(0).toUpperCase()}</div>
    <div class="badges"><span class="online-badge">ONLINE</span>${route}${lan}${disputed}</div></div>
    <div class="client-name">${c.name}</div>
    <div class="client-endpoint">${c.endpoint}</div>
    <div class="client-seen">${formatRelativeTime(c.lastSeen)}</div>
    <span class="card-pick" role="checkbox" aria-checked="${picked ? "true" : "false"}" title="Mehrere Empfänger: diesen Client dazunehmen oder abwählen">✓</span></div>`;
}

export function renderClientsGrid(entries = getClients()) {
  const grid = $("clients-grid-container");
  if (!entries.length) {
    render(grid, html`<div class="empty-state"><div class="spinner"></div><p>Warte auf aktive Clients im Netzwerk...</p><p class="hint empty-hint">Computer im selben Netzwerk erscheinen von selbst. Für andere Netzwerke braucht es einen Discovery-Server (Einstellungen).</p></div>`);
    return;
  }
  render(grid, entries.map(clientCard));
}

function onCardClick(e) {
  const card = e.target.closest(".client-card");
  if (!card) return;
  const client = { endpoint: card.dataset.endpoint, name: card.dataset.name, id: card.dataset.deviceId || "" };
  if (e.ctrlKey || e.metaKey || e.shiftKey || e.target.closest(".card-pick")) {
    toggleClient(client);
  } else if (isPrimary(client) && !getExtraRecipients().length) {
    clearRecipients();
  } else {
    selectClient(client);
  }
}

function clearRecipients() {
  $("target-select").value = "";
  $("selected-target-badge").classList.add("hidden");
  clearSelection();
  renderClientsGrid();
  writeLog("Empfänger-Auswahl aufgehoben (Broadcast an alle)", "info");
  validateForm();
}

// A modifier-click: the client joins the chosen recipients or leaves them.
function toggleClient(client) {
  const { endpoint, name } = client;
  const joining = !isSelected(client);
  toggleRecipient(client);
  if (!hasSelection()) return clearRecipients();
  $("target-select").value = recipientValue(getSelection());
  showRecipientBadge();
  renderClientsGrid();
  writeLog(joining ? `Weiterer Empfänger: ${name} (${endpoint})` : `Empfänger abgewählt: ${name} (${endpoint})`, "info");
  validateForm();
}

function showRecipientBadge() {
  const names = [getSelection(), ...getExtraRecipients()].map((r) => r.name);
  $("selected-target-name").textContent = names.join(", ");
  $("selected-target-badge").classList.remove("hidden");
}

export function updateTargetSelectDropdown(entries = getClients()) {
  const sel = $("target-select");
  render(sel, html`<option value="" disabled selected>Wähle einen Online-Peer...</option>${entries.map((c) =>
    html`<option value="${recipientValue(c)}">${c.name} (${c.endpoint})${c.disputed ? " – umstritten" : ""}</option>`)}`);
  if (hasSelection()) sel.value = recipientValue(getSelection());
}

export function selectClient(client) {
  const { endpoint, name } = client;
  $("target-select").value = recipientValue(client);
  select(client);
  showRecipientBadge();
  renderClientsGrid();
  writeLog(`Empfänger-Client festgelegt: ${name} (${endpoint})`, "info");
  validateForm();
}

// The recipient a file goes to: the chosen client, replaced by the select's
// value when that is set. A chosen client that has left the list keeps its
// remembered endpoint and device.
export function fileRecipient() {
  const value = $("target-select").value;
  return value ? recipientFromValue(value) : { ...getSelection() };
}

// Everyone a file or text goes to: that recipient first, then the further
// chosen ones (without repeating the first).
export function sendRecipients() {
  const first = fileRecipient();
  if (!first.endpoint) return [];
  const rest = getExtraRecipients().filter((r) => !sameRecipient(r, first));
  return [first, ...rest];
}

export function validateForm() {
  const hasTarget = !!$("target-select").value || hasSelection();
  $("btn-send").disabled = !(hasTarget && readyFileCount() > 0);
}

export function initClients() {
  $("clients-grid-container").addEventListener("click", onCardClick);
  on("peers_changed", () => fetchPeers());
}
