// Header stat cards and the identity card: the program's status.
import { getJson } from "./api.js";
import { $ } from "./dom.js";
import { on } from "./events.js";
import { getClients, subscribe } from "./state.js";
import { applyStatusToSettings } from "./settings.js";
import { applyStatusToNameInvite } from "./name_invite.js";
import { applyStatusToDamaged } from "./damaged_files.js";

// Refreshes the status display. `pending` is an already started request for
// /api/status (page start), otherwise one is made here. A failed request
// changes nothing.
export async function loadStatus(pending) {
  let s;
  try {
    s = await (pending || getJson("/api/status", "Status konnte nicht geladen werden"));
  } catch (err) {
    console.log(err);
    return;
  }
  applyStatusToSettings(s);
  applyStatusToNameInvite(s);
  applyStatusToDamaged(s);
  if (s.PeerName) {
    $("my-client-name").textContent = s.PeerName;
    $("avatar-letter").textContent = s.PeerName.charAt(0).toUpperCase();
  }
  $("my-fingerprint").textContent = s.Fingerprint ? `Fingerprint: ${s.Fingerprint}` : (s.KeyProblem || "");
  $("info-public-ip").textContent = s.PublicIP || "Unbekannt";
  $("info-local-ip").textContent = s.LocalIP || "Unbekannt";
  const listener = $("info-listener");
  listener.textContent = s.TCPListenerActive ? `Aktiv (Port ${s.Port})` : "Inaktiv";
  listener.className = s.TCPListenerActive ? "text-green" : "text-red";
  $("stat-group-id").textContent = s.GroupID ? String(s.GroupID).toUpperCase() : "-";
  showRegistered(!!s.DiscoveryRegistered);
}

function showRegistered(registered) {
  const status = $("stat-status");
  status.textContent = registered ? "CONNECTED" : "OFFLINE";
  status.classList.toggle("connected", registered);
}

export function initHeader() {
  // The registration or an address of this machine changed: the indicator
  // follows at once, the rest of the status with it.
  on("status_changed", (d) => {
    if (d && typeof d.DiscoveryRegistered === "boolean") showRegistered(d.DiscoveryRegistered);
    loadStatus();
  });
  subscribe("clients", () => { $("stat-peers-count").textContent = String(getClients().length); });
}
