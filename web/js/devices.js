// The "Geräte" panel: devices met over encrypted connections with their
// fingerprint, state (neu / verifiziert / Schlüssel geändert) and last
// contact; the comparison code of a new device, and the user's choices:
// verify, forget, accept automatically (verified devices only). Devices
// met in plain packets are listed as "unverschlüsselt".
import { getJson, postJson } from "./api.js";
import { $, formatRelativeTime, html, render, showToast } from "./dom.js";
import { on } from "./events.js";

let devices = [];

// Only a verified device can be switched to accept automatically.
function autoBox(d) {
  if (d.state !== "verifiziert") return html`<input type="checkbox" data-action="auto-accept" disabled>`;
  return d.auto_accept ? html`<input type="checkbox" data-action="auto-accept" checked>`
                       : html`<input type="checkbox" data-action="auto-accept">`;
}

function row(d) {
  const since = formatRelativeTime(d.lastSeen);
  const changed = d.state === "Schlüssel geändert";
  return html`<li class="device-row${changed ? " device-key-changed" : ""}" data-uuid="${d.uuid}">
    <div class="device-main">
      <strong>${d.name || d.endpoint || d.uuid}</strong>
      <span class="device-state">${d.state}</span>
      <span class="hint">zuletzt: ${since}</span>
    </div>
    <div class="device-fingerprint hint">${d.encrypted ? d.fingerprint : "unverschlüsselt"}</div>
    ${d.comparisonCode ? html`<div class="device-code">Vergleichscode: <strong>${d.comparisonCode}</strong></div>` : ""}
    ${d.encrypted ? html`<div class="device-actions">
      ${d.state === "neu" ? html`<button type="button" class="btn btn-small" data-action="verify">Code stimmt – verifizieren</button>` : ""}
      <label class="device-auto">${autoBox(d)} automatisch annehmen</label>
      <button type="button" class="btn btn-small" data-action="forget">Gerät vergessen</button>
    </div>` : ""}
  </li>`;
}

export async function fetchDevices() {
  try {
    devices = await getJson("/api/devices", "Geräte konnten nicht geladen werden");
  } catch (err) {
    console.log(err);
    return;
  }
  const list = $("devices-list");
  if (!list) return;
  render(list, devices.length ? devices.map(row) : html`<li class="empty-history">Noch keine Geräte bekannt.</li>`);
}

async function act(uuid, action, enabled) {
  const body = action === "auto-accept" ? { uuid, enabled } : { uuid };
  const res = await postJson(`/api/devices/${action}`, body).catch(() => null);
  if (!res || !res.ok) {
    let message = "Aktion fehlgeschlagen";
    try { message = (await res.json()).error || message; } catch { /* keep the general text */ }
    showToast(message, "error");
  }
  fetchDevices();
}

export function initDevices() {
  const list = $("devices-list");
  if (!list) return;
  list.addEventListener("click", (e) => {
    const button = e.target.closest("button[data-action]");
    const item = e.target.closest("[data-uuid]");
    if (button && item) act(item.dataset.uuid, button.dataset.action);
  });
  list.addEventListener("change", (e) => {
    const box = e.target.closest("input[data-action]");
    const item = e.target.closest("[data-uuid]");
    if (box && item) act(item.dataset.uuid, "auto-accept", box.checked);
  });
  on("device_key_changed", (d) => {
    if (d) showToast(d.message, "error");
    fetchDevices();
  });
  on("auto_accepted", (d) => {
    if (d) showToast(`'${d.filename}' von ${d.deviceName} automatisch angenommen`, "success");
  });
  on("file_request", () => fetchDevices());
  fetchDevices();
  setInterval(fetchDevices, 30000);
}
