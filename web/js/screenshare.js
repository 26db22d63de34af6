// The BILDSCHIRM panel: sharing this machine's screen with the chosen client
// (or with every listed one), and viewing a share another client sends us.
// Pictures travel as JPEG frames through the local program, which relays
// them to the peer; there is no direct browser-to-browser connection.
import { errorText, postJson } from "./api.js";
import { $, showToast, writeLog } from "./dom.js";
import { on } from "./events.js";
import { cycleSize, openPopout, resetViewSize, setBadge, setPlaceholder, toggleFullscreen } from "./screenshare_view.js";
import { getClients, getSelection, hasSelection, recipientOf, select, subscribe } from "./state.js";

const START_TEXT = "Wähle einen Client im Netzwerk aus, um die Bildschirmübertragung zu starten oder auf einen Stream zu warten.";
const NO_CLIENTS_TEXT = "Werte auf aktive Clients im Netzwerk, um die Bildschirmübertragung zu starten.";
const FRAME_PERIOD_MS = 160;
const JPEG_QUALITY = 0.8;
const DISPLAY_CONSTRAINTS = {
  video: { width: { ideal: 2560, max: 3840 }, height: { ideal: 1440, max: 2160 }, frameRate: { ideal: 15 } },
  audio: false,
};
let localScreenStream = null;
let activeScreenshareSessionId = null;
let isScreenSender = false;
let activeScreenshareTargets = [];
let screenCaptureInterval = null;
let screenCaptureCanvas = null;
let activeScreenshareSenderName = null;
let activeScreenshareRequestID = null;

let captureVideo = null;  // the off-page video element the loop draws from
let ending = false;       // the stop packets of this share are on their way
// Frame posts not yet answered, by recipient. A recipient with one open post
// gets no new frame until it is answered: on a slow link the posts would
// otherwise pile up and take every connection the browser allows to this
// program, stalling all other requests of the page (accept and decline too).
let framesInFlight = new Map();

const invitation = (name) => `Klicke auf "Bildschirm teilen", um deine Übertragung an ${name} zu starten.`;
const INVITATION_ALL = 'Klicke auf "Bildschirm teilen", um deine Übertragung an alle Online-Peers zu starten.';
const targetKey = (t) => `${t.endpoint}|${t.name}`;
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

const watching = () => !!activeScreenshareSessionId && !isScreenSender;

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
  const listed = getClients().length > 0;
  const start = $("btn-screenshare-start");
  const popout = $("btn-screenshare-popout");
  const instruction = $("screen-instruction-text");
  const idle = !activeScreenshareSessionId;
  if (chosen || listed) {
    start.disabled = isScreenSender;
    show("btn-screenshare-popout", true);
    popout.disabled = false;
    const name = chosen ? getSelection().name : "";
    if (!watching()) $("screen-target-peer").textContent = chosen ? name : "Alle Online-Peers";
    if (idle) instruction.textContent = chosen ? invitation(name) : INVITATION_ALL;
  } else {
    start.disabled = true;
    show("btn-screenshare-popout", false);
    popout.disabled = true;
    if (!watching()) $("screen-target-peer").textContent = "Keine Empfänger online";
    if (idle) instruction.textContent = NO_CLIENTS_TEXT;
  }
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

// A packet names the device (when the client announces one) beside its
// endpoint and name.
const packetFor = (t, type, status, sessionId, frame = null) =>
  ({ endpoint: t.endpoint, targetName: t.name, ...(t.id ? { deviceId: t.id } : {}), type, status, sessionId, frame });

// Sends one packet to every recipient at once; true when at least one was reached.
export async function sendScreenSharePacket(type, status, frame = null,
  targets = activeScreenshareTargets, sessionId = activeScreenshareSessionId) {
  if (!targets.length) return false;
  const reached = await Promise.all(targets.map((t) => postPacket(packetFor(t, type, status, sessionId, frame))));
  return reached.some(Boolean);
}

function sendFrame(frame) {
  for (const t of activeScreenshareTargets) {
    const key = targetKey(t);
    if (framesInFlight.has(key)) continue;
    const inFlight = framesInFlight;
    const post = postPacket(packetFor(t, "screenShareFrame", "accepted", activeScreenshareSessionId, frame))
      .finally(() => { if (inFlight.get(key) === post) inFlight.delete(key); });
    inFlight.set(key, post);
  }
}

function stopFrameCapture() {
  if (screenCaptureInterval) clearInterval(screenCaptureInterval);
  screenCaptureInterval = null;
  if (captureVideo) {
    captureVideo.onloadedmetadata = null;
    captureVideo.srcObject = null;
    captureVideo = null;
  }
}

function captureTick() {
  const stream = localScreenStream;
  if (!stream || !stream.active) {
    stopScreenShare();
    return;
  }
  // No picture while every recipient still has its previous one open.
  if (activeScreenshareTargets.every((t) => framesInFlight.has(targetKey(t)))) return;
  const video = captureVideo;
  const canvas = screenCaptureCanvas;
  if (!video || !video.videoWidth) return;
  // A captured window may change its size; the picture keeps the full size.
  if (canvas.width !== video.videoWidth || canvas.height !== video.videoHeight) {
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
  }
  canvas.getContext("2d").drawImage(video, 0, 0, canvas.width, canvas.height);
  // Encoded right here: toBlob would wait for idle time, which a busy page
  // hands out only after seconds, so the pictures would lag far behind.
  const url = canvas.toDataURL("image/jpeg", JPEG_QUALITY);
  sendFrame(url.slice(url.indexOf(",") + 1));
}

// Pictures every 160 ms at the capture's full size. Starting stops an earlier loop.
export function startFrameCapture() {
  stopFrameCapture();
  if (!localScreenStream) return;
  if (!screenCaptureCanvas) screenCaptureCanvas = document.createElement("canvas");
  const video = document.createElement("video");
  video.autoplay = true;
  video.playsInline = true;
  video.muted = true;
  captureVideo = video;
  video.onloadedmetadata = () => {
    if (captureVideo !== video) return;
    video.play().catch((err) => console.log(err));
    screenCaptureCanvas.width = video.videoWidth;
    screenCaptureCanvas.height = video.videoHeight;
    screenCaptureInterval = setInterval(captureTick, FRAME_PERIOD_MS);
  };
  video.srcObject = localScreenStream;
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
    if (isScreenSender) {  // a second picker was answered while a share runs
      stream.getTracks().forEach((t) => t.stop());
      return;
    }
    localScreenStream = stream;
    sessionId = generateUUID();
    activeScreenshareSessionId = sessionId;
    isScreenSender = true;
    ending = false;
    activeScreenshareTargets = targets;
    framesInFlight = new Map();
    // The browser's own "stop sharing" bar ends the track.
    stream.getVideoTracks().forEach((t) => t.addEventListener("ended", () => stopScreenShare()));

    showRole("sharer");
    show("btn-screenshare-start", false);
    ["btn-screenshare-stop", "btn-screenshare-size", "btn-screenshare-fullscreen", "btn-screenshare-popout"]
      .forEach((id) => show(id, true));
    setBadge("WARTE...", "connecting");
    setPlaceholder(true, "0.5");
    $("screen-video-wrapper").classList.add("active");

    const label = targets.length > 1 ? `${targets.length} Empfänger` : targets[0].name;
    showToast(`Anfrage an ${label} gesendet. Übertragung gestartet...`, "info");
    writeLog(`Bildschirmübertragungsanfrage an ${label} gesendet.`, "system");

    const delivered = await sendScreenSharePacket("screenShareRequest", "pending", null, targets, sessionId);
    if (activeScreenshareSessionId !== sessionId || ending) return;  // stopped meanwhile
    if (!delivered) {
      resetScreenShareUI();
      return;
    }
    // Pictures start now, without waiting for the consent: the answer may
    // never reach us through a firewall or address translation.
    setBadge("LIVE", "live");
    setPlaceholder(false);
    showPreview(stream);
    startFrameCapture();
  } catch (err) {
    showToast(`Bildschirmübertragung abgebrochen: ${err.message}`, "error");
    if (!sessionId || activeScreenshareSessionId === sessionId) resetScreenShareUI();
  }
}

// Ends the share this page sends: every recipient gets the stop packet (after
// its last frame post, so no picture follows the stop), then the panel resets.
// A page that only views resets its own view and sends nothing.
export async function stopScreenShare() {
  if (!isScreenSender || !activeScreenshareSessionId) {
    resetScreenShareUI();
    return;
  }
  if (ending) return;
  ending = true;
  const sessionId = activeScreenshareSessionId;
  const targets = activeScreenshareTargets;
  const inFlight = framesInFlight;
  stopFrameCapture();
  await Promise.all(targets.map(async (t) => {
    await inFlight.get(targetKey(t));
    await postPacket(packetFor(t, "screenShareStop", "accepted", sessionId));
  }));
  if (activeScreenshareSessionId === sessionId) resetScreenShareUI();
}

export function resetScreenShareUI() {
  stopFrameCapture();
  if (localScreenStream) localScreenStream.getTracks().forEach((t) => t.stop());
  localScreenStream = null;
  activeScreenshareSessionId = null;
  isScreenSender = false;
  ending = false;
  activeScreenshareTargets = [];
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

function onRequest(d) {
  const id = String(d.sessionId ?? "").toLowerCase();
  const sender = String(d.sender ?? "");
  if (d.status === "pending") {
    activeScreenshareSenderName = sender;
    activeScreenshareRequestID = id;
    $("screenshare-modal-sender").textContent = sender;
    $("screenshare-confirm-modal").classList.remove("hidden");
    showToast(`Eingehende Bildschirmübertragung von ${sender}...`, "info");
    writeLog(`[Screenshare] Eingehende Übertragungsanfrage von '${sender}'. Warte auf Bestätigung...`, "info");
    return;
  }
  if (!isScreenSender || ending || !activeScreenshareSessionId || id !== activeScreenshareSessionId) return;
  if (d.status === "accepted") {
    showToast(`Bildschirmübertragung von ${sender} akzeptiert.`, "success");
    writeLog(`[Screenshare] Bildschirmübertragung von ${sender} akzeptiert. Starte Übertragung...`, "success");
    setBadge("LIVE", "live");
    startFrameCapture();
  } else if (d.status === "rejected") {
    showToast(`Bildschirmübertragung von ${sender} abgelehnt.`, "error");
    writeLog(`[Screenshare] Übertragungsanfrage von ${sender} abgelehnt.`, "error");
    // One refusal ends the share for every recipient; all of them get the
    // stop packet, so nobody is left with a frozen picture.
    stopScreenShare();
  }
}

export async function respondToScreenshareRequest(accepted) {
  $("screenshare-confirm-modal").classList.add("hidden");
  const id = activeScreenshareRequestID;
  const sender = activeScreenshareSenderName;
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
    if (activeScreenshareRequestID === id) {
      activeScreenshareRequestID = null;
      activeScreenshareSenderName = null;
    }
    return;
  }
  $("tab-screen-mode").click();
  activeScreenshareSessionId = id;
  isScreenSender = false;
  showRole("watcher", sender);
  show("screen-image", true);
  setPlaceholder(false);
  show("btn-screenshare-start", false);
  ["btn-screenshare-stop", "btn-screenshare-size", "btn-screenshare-fullscreen", "btn-screenshare-popout"]
    .forEach((btn) => show(btn, true));
  setBadge("LIVE", "live");
  $("screen-video-wrapper").classList.add("active");
  writeLog(`[Screenshare] Bildschirmübertragung von ${sender} akzeptiert.`, "success");
}

function onFrame(d) {
  if (isScreenSender || !activeScreenshareSessionId || typeof d.frame !== "string") return;
  if (d.sender !== activeScreenshareSenderName) return;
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
  if (!activeScreenshareSessionId) return;
  const sender = d.sender;
  if (sender !== activeScreenshareSenderName && sender !== getSelection().name) return;
  showToast(`Bildschirmübertragung von ${sender} beendet.`, "info");
  writeLog(`[Screenshare] Übertragung von ${sender} beendet.`, "info");
  if (isScreenSender) stopScreenShare();
  else resetScreenShareUI();
}

export function initScreenShare() {
  $("btn-screenshare-start").addEventListener("click", startScreenShare);
  $("btn-screenshare-stop").addEventListener("click", stopScreenShare);
  $("btn-screenshare-size").addEventListener("click", cycleSize);
  $("btn-screenshare-fullscreen").addEventListener("click", toggleFullscreen);
  $("btn-screenshare-popout").addEventListener("click", () => openPopout(activeScreenshareSenderName || getSelection().name || ""));
  $("btn-screenshare-accept").addEventListener("click", () => respondToScreenshareRequest(true));
  $("btn-screenshare-decline").addEventListener("click", () => respondToScreenshareRequest(false));
  subscribe("clients", updateScreenHints);
  subscribe("selection", updateScreenHints);
  updateScreenHints();
  on("screenshare_request", (d) => d && onRequest(d));
  on("screenshare_frame", (d) => d && onFrame(d));
  on("screenshare_stop", (d) => d && onStop(d));
}
