// The BILDSCHIRM panel: sharing this machine's screen with the chosen client
// (or with every listed one), and viewing a share another client sends us.
// Pictures travel as JPEG frames through the local program, which relays
// them to the peer; there is no direct browser-to-browser connection. The
// session's state lives in the model (screenshare_model.js); this module is
// its view and its connection to the program.
import { errorText, postJson } from "./api.js";
import { $, showToast, writeLog } from "./dom.js";
import { on } from "./events.js";
import { FrameCapture } from "./screenshare_capture.js";
import { invitation, packetFor, ScreenShareSession, targetKey } from "./screenshare_model.js";
import { cycleSize, openPopout, resetViewSize, setBadge, setPlaceholder, toggleFullscreen } from "./screenshare_view.js";
import { getClients, getSelection, hasSelection, recipientOf, select, subscribe } from "./state.js";

const START_TEXT = "Wähle einen Client im Netzwerk aus, um die Bildschirmübertragung zu starten oder auf einen Stream zu warten.";
const DISPLAY_CONSTRAINTS = {
  video: { width: { ideal: 2560, max: 3840 }, height: { ideal: 1440, max: 2160 }, frameRate: { ideal: 15 } },
  audio: false,
};
const SHARE_BUTTONS = ["btn-screenshare-stop", "btn-screenshare-size", "btn-screenshare-fullscreen", "btn-screenshare-popout"];

const session = new ScreenShareSession();
const capture = new FrameCapture({
  onFrame: (frame) => session.sendFrame((t) => postPacket(packetFor(t, "screenShareFrame", "accepted", session.sessionId, frame))),
  ready: () => !session.allBusy,
  onEnded: () => stopScreenShare(),
});

const show = (id, visible) => $(id).classList.toggle("hidden", !visible);

// A version-4 UUID from the browser's ordinary random numbers.
export function generateUUID() {
  return "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".replace(/[xy]/g, (c) => {
    const r = Math.floor(Math.random() * 16);
    return (c === "x" ? r : (r & 0x3) | 0x8).toString(16);
  });
}

// The chosen client when it has a name and an endpoint, else every listed client.
export function getScreenshareTargets() {
  if (hasSelection()) return [recipientOf(getSelection())];
  return getClients().map(recipientOf);
}

// What the toolbar says: a sharer sees whom the pictures go to and can end the
// share; a person who only watches sees whose share it is and can close the view.
const ROLE_TEXTS = {
  sharer: { label: "Ziel:", stop: "Teilen beenden" },
  watcher: { label: "Von:", stop: "Ansicht schließen" },
};

function showRole(role, watchedName = "") {
  const texts = ROLE_TEXTS[role];
  $("screen-target-label").textContent = texts.label;
  $("btn-screenshare-stop").textContent = texts.stop;
  if (role === "watcher") $("screen-target-peer").textContent = watchedName;
}

// The sharer's preview of its own capture; null hides it.
function showPreview(stream) {
  const video = $("screen-local-preview");
  video.srcObject = stream;
  show("screen-local-preview", !!stream);
  if (stream) video.play().catch(() => {});
}

// Start button, pop-out button, target text and invitation after every peer
// refresh and every change of the chosen client.
function updateScreenHints() {
  const chosen = hasSelection();
  const hints = session.hints({ chosen, listed: getClients().length > 0, name: chosen ? getSelection().name : "" });
  $("btn-screenshare-start").disabled = hints.startDisabled;
  show("btn-screenshare-popout", hints.popout);
  $("btn-screenshare-popout").disabled = !hints.popout;
  if (hints.target !== null) $("screen-target-peer").textContent = hints.target;
  if (hints.instruction !== null) $("screen-instruction-text").textContent = hints.instruction;
}

// One POST; true when the program answered with a success status. Failures go
// to the console only.
async function postPacket(body) {
  try {
    const res = await postJson("/api/screenshare/send", body);
    // Read to the end, so the post is over (and its connection free) when we return.
    if (res.ok) return (await res.arrayBuffer(), true);
    console.log(`Screenshare-Paket an ${body.targetName} fehlgeschlagen:`, await errorText(res));
  } catch (err) {
    console.log(`Screenshare-Paket an ${body.targetName} fehlgeschlagen:`, err);
  }
  return false;
}

// Sends one packet to every recipient at once; true when at least one was reached.
export async function sendScreenSharePacket(type, status, frame = null,
  targets = session.targets, sessionId = session.sessionId) {
  if (!targets.length) return false;
  const reached = await Promise.all(targets.map((t) => postPacket(packetFor(t, type, status, sessionId, frame))));
  return reached.some(Boolean);
}

// Pictures every 160 ms at the capture's full size. Starting stops an earlier loop.
export function startFrameCapture() {
  capture.start();
}

export async function startScreenShare() {
  const targets = getScreenshareTargets();
  if (!targets.length) {
    showToast("Kein Empfänger online", "error");
    return;
  }
  let sessionId = null;
  try {
    const stream = await navigator.mediaDevices.getDisplayMedia(DISPLAY_CONSTRAINTS);
    sessionId = generateUUID();
    if (!session.share(sessionId, targets)) {  // a second picker was answered while a share runs
      sessionId = null;
      stream.getTracks().forEach((t) => t.stop());
      return;
    }
    capture.stream = stream;
    // The browser's own "stop sharing" bar ends the track.
    stream.getVideoTracks().forEach((t) => t.addEventListener("ended", () => stopScreenShare()));

    showRole("sharer");
    show("btn-screenshare-start", false);
    SHARE_BUTTONS.forEach((id) => show(id, true));
    setBadge("WARTE...", "connecting");
    setPlaceholder(true, "0.5");
    $("screen-video-wrapper").classList.add("active");

    const label = targets.length > 1 ? `${targets.length} Empfänger` : targets[0].name;
    showToast(`Anfrage an ${label} gesendet. Übertragung gestartet...`, "info");
    writeLog(`Bildschirmübertragungsanfrage an ${label} gesendet.`, "system");

    const delivered = await sendScreenSharePacket("screenShareRequest", "pending", null, targets, sessionId);
    if (!session.runs(sessionId)) return;  // stopped meanwhile
    if (!delivered) {
      resetScreenShareUI();
      return;
    }
    // Pictures start now, without waiting for the consent: the answer may
    // never reach us through a firewall or address translation.
    setBadge("LIVE", "live");
    setPlaceholder(false);
    showPreview(stream);
    capture.start();
  } catch (err) {
    showToast(`Bildschirmübertragung abgebrochen: ${err.message}`, "error");
    if (!sessionId || session.sessionId === sessionId) resetScreenShareUI();
  }
}

// Ends the share this page sends: every recipient gets the stop packet (after
// its last frame post, so no picture follows the stop), then the panel resets.
// A page that only views resets its own view and sends nothing.
export async function stopScreenShare() {
  const end = session.end();
  if (end.action === "reset") resetScreenShareUI();
  if (end.action !== "stop") return;
  capture.stop();
  await Promise.all(end.targets.map(async (t) => {
    await end.inFlight.get(targetKey(t));
    await postPacket(packetFor(t, "screenShareStop", "accepted", end.sessionId));
  }));
  if (session.sessionId === end.sessionId) resetScreenShareUI();
}

export function resetScreenShareUI() {
  capture.release();
  session.clear();
  showPreview(null);
  showRole("sharer");
  updateScreenHints();
  const recipients = hasSelection() || getClients().length > 0;
  show("btn-screenshare-start", true);
  $("btn-screenshare-start").disabled = !recipients;
  ["btn-screenshare-stop", "btn-screenshare-size", "btn-screenshare-fullscreen"].forEach((id) => show(id, false));
  show("btn-screenshare-popout", recipients);
  $("btn-screenshare-popout").disabled = !recipients;
  resetViewSize();
  setBadge("BEREIT");
  setPlaceholder(true);
  $("screen-instruction-text").textContent = hasSelection() ? invitation(getSelection().name) : START_TEXT;
  const img = $("screen-image");
  img.removeAttribute("src");
  img.classList.add("hidden");
  const area = $("screen-video-wrapper");
  area.classList.remove("active");
  area.style.height = "";
}

// ---------------------------------------------------------------- receiving

const REQUEST_ANSWERS = {
  offer: (sender) => {
    $("screenshare-modal-sender").textContent = sender;
    $("screenshare-confirm-modal").classList.remove("hidden");
    showToast(`Eingehende Bildschirmübertragung von ${sender}...`, "info");
    writeLog(`[Screenshare] Eingehende Übertragungsanfrage von '${sender}'. Warte auf Bestätigung...`, "info");
  },
  accepted: (sender) => {
    showToast(`Bildschirmübertragung von ${sender} akzeptiert.`, "success");
    writeLog(`[Screenshare] Bildschirmübertragung von ${sender} akzeptiert. Starte Übertragung...`, "success");
    setBadge("LIVE", "live");
    capture.start();
  },
  rejected: (sender) => {
    showToast(`Bildschirmübertragung von ${sender} abgelehnt.`, "error");
    writeLog(`[Screenshare] Übertragungsanfrage von ${sender} abgelehnt.`, "error");
    // One refusal ends the share for every recipient; all of them get the
    // stop packet, so nobody is left with a frozen picture.
    stopScreenShare();
  },
};

function onRequest(d) {
  const meaning = session.request(d);
  if (meaning) REQUEST_ANSWERS[meaning](String(d.sender ?? ""));
}

export async function respondToScreenshareRequest(accepted) {
  $("screenshare-confirm-modal").classList.add("hidden");
  const { id, sender } = session.offer;
  if (!id || !sender) return;
  const match = getClients().find((c) => c.name === sender);
  if (match) select(match);
  // The answer goes to the sender: its own endpoint when it is listed under
  // that name, else the program resolves the name. Never to another chosen client.
  const body = {
    endpoint: match ? match.endpoint : "",
    targetName: sender,
    ...(match?.id ? { deviceId: match.id } : {}),
    type: "screenShareRequest",
    status: accepted ? "accepted" : "rejected",
    sessionId: id,
  };
  try {
    const res = await postJson("/api/screenshare/send", body);
    if (!res.ok) console.log("Screenshare-Antwort fehlgeschlagen:", await errorText(res));
  } catch (err) {
    console.log("Screenshare-Antwort fehlgeschlagen:", err);
    return;
  }
  if (!accepted) {
    writeLog(`[Screenshare] Bildschirmübertragung von ${sender} abgelehnt.`, "info");
    session.declined(id);
    return;
  }
  $("tab-screen-mode").click();
  session.watch(id);
  showRole("watcher", sender);
  show("screen-image", true);
  setPlaceholder(false);
  show("btn-screenshare-start", false);
  SHARE_BUTTONS.forEach((btn) => show(btn, true));
  setBadge("LIVE", "live");
  $("screen-video-wrapper").classList.add("active");
  writeLog(`[Screenshare] Bildschirmübertragung von ${sender} akzeptiert.`, "success");
}

function onFrame(d) {
  if (typeof d.frame !== "string" || !session.showsFrameOf(d.sender)) return;
  const img = $("screen-image");
  img.src = `data:image/jpeg;base64,${d.frame}`;
  img.classList.remove("hidden");
  setPlaceholder(false);
  if ($("screen-status-badge").textContent !== "LIVE") {
    setBadge("LIVE", "live");
    $("screen-video-wrapper").classList.add("active");
  }
  ["btn-screenshare-size", "btn-screenshare-fullscreen", "btn-screenshare-popout"].forEach((id) => show(id, true));
}

function onStop(d) {
  const sender = d.sender;
  if (!session.endsWith(sender, getSelection().name)) return;
  showToast(`Bildschirmübertragung von ${sender} beendet.`, "info");
  writeLog(`[Screenshare] Übertragung von ${sender} beendet.`, "info");
  if (session.sharing) stopScreenShare();
  else resetScreenShareUI();
}

export function initScreenShare() {
  $("btn-screenshare-start").addEventListener("click", startScreenShare);
  $("btn-screenshare-stop").addEventListener("click", stopScreenShare);
  $("btn-screenshare-size").addEventListener("click", cycleSize);
  $("btn-screenshare-fullscreen").addEventListener("click", toggleFullscreen);
  $("btn-screenshare-popout").addEventListener("click", () => openPopout(session.offer.sender || getSelection().name || ""));
  $("btn-screenshare-accept").addEventListener("click", () => respondToScreenshareRequest(true));
  $("btn-screenshare-decline").addEventListener("click", () => respondToScreenshareRequest(false));
  subscribe("clients", updateScreenHints);
  subscribe("selection", updateScreenHints);
  updateScreenHints();
  on("screenshare_request", (d) => d && onRequest(d));
  on("screenshare_frame", (d) => d && onFrame(d));
  on("screenshare_stop", (d) => d && onStop(d));
}
