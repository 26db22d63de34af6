// The settings panel: fields filled from the status, the group chooser, saving.
import { errorText, getJson, postJson } from "./api.js";
import { $, showToast, writeLog } from "./dom.js";

const CUSTOM = "__custom__";
let loadedGroupsOnce = false;
let pendingGroups = null;

// Fields being edited keep what the user typed; the group list is loaded once
// the status first names a group (and again after each save).
export function applyStatusToSettings(s) {
  const fill = (id, value) => {
    const el = $(id);
    if (document.activeElement !== el) el.value = value;
  };
  fill("peerName", s.PeerName || "");
  if ($("groupIdSelect").value !== CUSTOM) fill("groupId", s.GroupID || "");
  fill("port", s.Port || 12346);
  fill("discoveryUrl", s.DiscoveryURL || "");
  if (document.activeElement !== $("localDiscovery")) $("localDiscovery").checked = s.LocalDiscovery !== false;
  const pending = pendingGroups;
  pendingGroups = null;
  if (!loadedGroupsOnce && s.GroupID) {
    loadedGroupsOnce = true;
    // The program asks the discovery server for the groups, which may take
    // seconds: the chooser fills when they come, the status does not wait.
    loadGroups(s.GroupID, pending).catch((err) => console.log(err));
  }
}

// The first group load may use a request started at page start.
export function prefetchGroups(pending) {
  pendingGroups = pending;
}

export async function loadGroups(activeGroupID, pending) {
  let groups;
  try {
    groups = (await (pending || getJson("/api/groups", "Gruppen-API fehlgeschlagen"))) || [];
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
  add(CUSTOM, "+ Neue Gruppe erstellen...");
  select.value = wanted && [...select.options].some((o) => o.value === wanted) ? wanted : activeGroupID;
  updateGroupIdVisibility();
}

export function updateGroupIdVisibility() {
  const select = $("groupIdSelect");
  const field = $("groupId");
  if (select.value === CUSTOM) {
    field.classList.remove("hidden");
    if (document.activeElement !== field && field.value === CUSTOM) field.value = "";
  } else {
    field.classList.add("hidden");
    field.value = select.value;
  }
}

// onSaved runs after a successful save (status and peer refresh).
export function initSettings({ onSaved }) {
  $("btn-toggle-settings").addEventListener("click", () => $("settings-panel").classList.toggle("collapsed"));
  $("groupIdSelect").addEventListener("change", () => {
    updateGroupIdVisibility();
    if ($("groupIdSelect").value === CUSTOM) {
      $("groupId").value = "";
      $("groupId").focus();
    }
  });
  $("settings-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const custom = $("groupIdSelect").value === CUSTOM;
    const group = custom ? $("groupId").value.trim() : $("groupIdSelect").value;
    if (!group) return showToast("Bitte wähle eine Gruppe aus oder gib einen Gruppennamen ein.", "error");
    const name = $("peerName").value.trim();
    const body = { PeerName: name, GroupID: group, Port: parseInt($("port").value, 10), DiscoveryURL: $("discoveryUrl").value.trim(),
      LocalDiscovery: $("localDiscovery").checked };
    writeLog(`Aktualisiere Einstellungen auf Client Name='${name}' und Gruppe='${group}'...`, "info");
    try {
      const res = await postJson("/api/settings", body);
      if (!res.ok) throw new Error(await errorText(res, "Einstellungen konnten nicht gespeichert werden"));
      loadedGroupsOnce = false;
      showToast("Client-Einstellungen erfolgreich aktualisiert!", "success");
      writeLog("Client-Einstellungen gespeichert. Starte Listener neu...", "success");
      $("settings-panel").classList.add("collapsed");
      await onSaved();
    } catch (err) {
      showToast(err.message, "error");
      writeLog(`Einstellungsfehler: ${err.message}`, "error");
    }
  });
}
