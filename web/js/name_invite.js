// The invitation in the client panel to name this computer while it still
// carries the default name, prefilled with the computer's host name. Nothing
// changes until the user saves; saving posts the whole settings with the
// new name.
import { errorText, postJson } from "./api.js";
import { $, showToast, writeLog } from "./dom.js";

const DEFAULT_NAME = "Virel-Client";
let lastStatus = null;
let edited = false;

export function applyStatusToNameInvite(s) {
  lastStatus = s;
  const show = s.PeerName === DEFAULT_NAME;
  $("name-invite").classList.toggle("hidden", !show);
  const input = $("name-invite-input");
  if (show && !edited && document.activeElement !== input) input.value = s.HostName || "";
}

async function save(onSaved) {
  const name = $("name-invite-input").value.trim();
  if (!name) return showToast("Bitte gib einen Namen ein.", "error");
  if (!lastStatus) return;
  const s = lastStatus;
  const body = { PeerName: name, GroupID: s.GroupID, Port: s.Port, DiscoveryURL: s.DiscoveryURL };
  if (typeof s.LocalDiscovery === "boolean") body.LocalDiscovery = s.LocalDiscovery;
  try {
    const res = await postJson("/api/settings", body);
    if (!res.ok) throw new Error(await errorText(res, "Name konnte nicht gespeichert werden"));
    edited = false;
    showToast(`Dieser Computer heißt jetzt '${name}'.`, "success");
    writeLog(`Client-Name gespeichert: '${name}'`, "success");
    await onSaved();
  } catch (err) {
    showToast(err.message, "error");
    writeLog(`Einstellungsfehler: ${err.message}`, "error");
  }
}

export function initNameInvite({ onSaved }) {
  $("name-invite-input").addEventListener("input", () => { edited = true; });
  $("name-invite-input").addEventListener("keydown", (event) => {
    if (event.key === "Enter") save(onSaved);
  });
  $("btn-name-invite").addEventListener("click", () => save(onSaved));
}
