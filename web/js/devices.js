// The "Geräte" panel: devices met over encrypted connections with their
// fingerprint, state and last contact; the comparison code of a new device,
// and the user's choices: verify, forget, accept automatically (verified
// devices only), and which key to keep when a device came with a second key
// before the first was confirmed. Devices met in plain packets are listed as
// "unverschlüsselt"; plain packets that claim a known device are a warning,
// never that device. A send refused because a device did not prove itself
// is a warning that stays until it is closed.
import { errorText, getJson, postJson } from "./api.js";
import { deviceStateWord, isWarningState } from "./device_states.js";
import { $, formatRelativeTime, html, render, showToast, writeLog } from "./dom.js";
import { on } from "./events.js";

let devices = [];
const warnings = new Map();  // text -> its open toast, so a repeated warning shows once

// Only a verified device can be switched to accept automatically.
function autoBox(d) {
  if (d.state !== "verified") return html`<input type="checkbox" data-action="auto-accept" disabled>`;
  return d.auto_accept ? html`<input type="checkbox" data-action="auto-accept" checked>`
                       : html`<input type="checkbox" data-action="auto-accept">`;
}

// A second key came before the first was confirmed: the user keeps one.
function keyChoice(d) {
  const option = (label, fingerprint) => html`<li class="device-key-option" data-fingerprint="${fingerprint}">
    <span class="device-key-label">${label}</span>
    <span class="device-key-fingerprint">${fingerprint}</span>
    <button type="button" class="btn btn-small" data-action="keep-key">Diesen Schlüssel behalten</button></li>`;
  return html`<div class="device-dispute">
    <p class="device-question">Welchen Schlüssel behalten?</p>
    <ul class="device-key-options">${option("zuerst gesehen (unbestätigt)", d.fingerprint)}${option("neu angeboten", d.offeredFingerprint)}</ul>
  </div>`;
}

// Plain packets naming a known device: shown by where they came from, with
// the name of the device they claim to be.
function impersonationRow(d) {
  return html`<li class="device-row device-warning" data-uuid="">
    <div class="device-main">
      <strong>${d.endpoint || "Unbekannter Absender"}</strong>
      <span class="device-state">${deviceStateWord(d.state, d.claimedName || d.name)}</span>
      <span class="hint">zuletzt: ${formatRelativeTime(d.lastSeen)}</span>
    </div>
  </li>`;
}

function row(d) {
  if (d.state === "impersonation") return impersonationRow(d);
  const since = formatRelativeTime(d.lastSeen);
  const disputed = d.state === "disputed" && d.offeredFingerprint;
  const changed = d.state === "key_changed";
  return html`<li class="device-row${isWarningState(d.state) ? " device-warning" : ""}" data-uuid="${d.uuid}">
    <div class="device-main">
      <strong>${d.name || d.endpoint || d.uuid}</strong>
      <span class="device-state">${deviceStateWord(d.state)}</span>
      <span class="hint">zuletzt: ${since}</span>
    </div>
    ${disputed ? keyChoice(d) : html`<div class="device-fingerprint hint">${d.encrypted ? d.fingerprint : "unverschlüsselt"}</div>`}
    ${changed && d.offeredFingerprint ? html`<div class="device-offered hint">Angeboten: ${d.offeredFingerprint}</div>` : ""}
    ${d.comparisonCode && !disputed ? html`<div class="device-code">Vergleichscode: <strong>${d.comparisonCode}</strong></div>` : ""}
    ${d.encrypted ? html`<div class="device-actions">
      ${d.state === "new" ? html`<button type="button" class="btn btn-small" data-action="verify">Code stimmt – verifizieren</button>` : ""}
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

const FAILED = "Aktion fehlgeschlagen";

async function act(action, body) {
  const res = await postJson(`/api/devices/${action}`, body).catch(() => null);
  if (!res || !res.ok) showToast(res ? await errorText(res, FAILED) : FAILED, "error");
  fetchDevices();
}

// A send was refused because the device did not prove itself (or a key
// changed): a warning that stays until closed, and a log line.
function warn(message) {
  const text = String(message || "");
  if (!text) return;
  writeLog(text, "error");
  if (warnings.get(text)?.isConnected) return;
  warnings.set(text, showToast(text, "warning", { persist: true }));
}

export function initDevices() {
  const list = $("devices-list");
  if (!list) return;
  list.addEventListener("click", (e) => {
    const button = e.target.closest("button[data-action]");
    const item = e.target.closest("[data-uuid]");
    if (!button || !item || !item.dataset.uuid) return;
    const uuid = item.dataset.uuid;
    const action = button.dataset.action;
    if (action === "keep-key") act(action, { uuid, fingerprint: button.closest("[data-fingerprint]").dataset.fingerprint });
    else act(action, { uuid });
  });
  list.addEventListener("change", (e) => {
    const box = e.target.closest("input[data-action]");
    const item = e.target.closest("[data-uuid]");
    if (box && item && item.dataset.uuid) act("auto-accept", { uuid: item.dataset.uuid, enabled: box.checked });
  });
  on("device_key_changed", (d) => {
    if (d) showToast(d.message, "error");
    fetchDevices();
  });
  on("device_warning", (d) => {
    if (d) warn(d.message);
    fetchDevices();
  });
  on("auto_accepted", (d) => {
    if (d) showToast(`'${d.filename}' von ${d.deviceName} automatisch angenommen`, "success");
  });
  on("file_request", () => fetchDevices());
  fetchDevices();
  // Kept as a timer: no event tells of a device first met on a send of this
  // program or of a device's last contact, and "zuletzt" ages.
  setInterval(fetchDevices, 30000);
}
