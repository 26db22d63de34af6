// The page's entry: wires the panels and loads the first view. The panels keep
// themselves fresh from the program's events (status_changed, peers_changed
// after every poll, log_added, file_received, clip_received); after the event
// stream (re)connects, the lists whose events may have been missed meanwhile
// are read again.
import { getJson } from "./js/api.js";
import { $ } from "./js/dom.js";
import { onOpen, subscribeToEvents } from "./js/events.js";
import { initApprovals } from "./js/approvals.js";
import { fetchPeers, initClients } from "./js/clients.js";
import { initHeader, loadStatus } from "./js/header.js";
import { fetchDownloads, initHistory } from "./js/history.js";
import { fetchLogs, initLogs } from "./js/logs.js";
import { initSettings, prefetchGroups } from "./js/settings.js";
import { initNameInvite } from "./js/name_invite.js";
import { initPartialFiles } from "./js/partial_files.js";
import { initDamagedFiles } from "./js/damaged_files.js";

// A service worker left behind by another application on this address must
// not cache or intercept our requests.
if ("serviceWorker" in navigator) {
  navigator.serviceWorker.getRegistrations()
    .then((regs) => regs.forEach((r) => r.unregister().then((ok) => console.log("Service Worker entfernt:", ok))))
    .catch((err) => console.log("Service Worker:", err));
}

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

// Starts a request now; its answer is used (or its failure reported) later.
function early(url, failure) {
  const pending = getJson(url, failure);
  pending.catch(() => {});
  return pending;
}

// The panels the first view does not need: loaded once it shows, so the
// browser fetches and compiles only what status, peers and history need
// before the page is filled.
const LATER = [
  ["./js/send_queue.js", "initSendQueue"],
  ["./js/snippets.js", "initSnippets"],
  ["./js/notify.js", "initNotifications"],
  ["./js/transfers.js", "initTransfers"],
  ["./js/transfer_rates.js", "initTransferRates"],
  ["./js/walkie_talkie.js", "initWalkieTalkie"],
  ["./js/screenshare.js", "initScreenShare"],
  ["./js/radio_stations.js", "initRadio"],
  ["./js/radio_radar.js", "initRadarWizard"],
  ["./js/devices.js", "initDevices"],
  ["./js/graphics.js", "initGraphics"],
];

async function initLaterPanels() {
  const modules = await Promise.all(LATER.map(([path]) => import(path)));
  LATER.forEach(([, name], i) => modules[i][name]());
}

async function init() {
  // All first requests go out at once; the views still fill in their order.
  const logs = early("/api/logs", "Verlaufsprotokoll konnte nicht geladen werden");
  const status = early("/api/status", "Status konnte nicht geladen werden");
  const peers = early("/api/peers", "Peers konnte nicht geladen werden");
  const history = early("/api/history", "Verlauf konnte nicht geladen werden");
  prefetchGroups(early("/api/groups", "Gruppen-API fehlgeschlagen"));

  initHeader();
  initDamagedFiles();
  initClients();
  initApprovals();
  initHistory();
  initPartialFiles();
  initLogs();
  initSettings({ onSaved: async () => { await loadStatus(); await fetchPeers(); } });
  initNameInvite({ onSaved: async () => { await loadStatus(); await fetchPeers(); } });

  await fetchLogs(logs);
  await loadStatus(status);
  await fetchPeers(peers);
  await fetchDownloads(history);
  initWorkspaceTabs();
  try {
    await initLaterPanels();
  } catch (err) {
    console.log("Bereiche konnten nicht geladen werden:", err);
  }
  // Every panel listens before the first event arrives.
  for (const refresh of [loadStatus, fetchPeers, fetchDownloads]) onOpen(() => refresh());
  subscribeToEvents();
}

init();
