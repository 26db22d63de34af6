// Desktop notifications while the tab is hidden: a transfer request waiting
// for approval, a voice message that came in. The page asks for the
// permission once, when the person first sends or answers something; without
// it everything works as before.
import { $ } from "./dom.js";
import { on } from "./events.js";

const ASKED_KEY = "notifications_asked";
const open = new Map();  // tag -> Notification

const supported = () => typeof Notification !== "undefined";

function askOnce() {
  if (!supported() || Notification.permission !== "default") return;
  try {
    if (localStorage.getItem(ASKED_KEY)) return;
    localStorage.setItem(ASKED_KEY, "1");
  } catch {}
  Promise.resolve(Notification.requestPermission()).catch(() => {});
}

function show(tag, title, body) {
  if (!supported() || Notification.permission !== "granted" || !document.hidden) return;
  let note;
  try {
    note = new Notification(title, { body, tag });
  } catch (err) {
    console.log("Benachrichtigung nicht möglich:", err);
    return;
  }
  open.set(tag, note);
  note.onclick = () => {
    window.focus();
    note.close();
    // The approval dialog opened with the request; it is in front when the page is.
    if (!$("confirm-modal").classList.contains("hidden")) $("btn-accept-transfer").focus();
  };
  note.onclose = () => open.delete(tag);
}

function closeNote(tag) {
  open.get(tag)?.close();
  open.delete(tag);
}

function requestText(d) {
  const sender = String(d.deviceName || "Ein Client");
  const type = String(d.type || "");
  if (["text", "link", "url", "code"].includes(type)) return `${sender} möchte dir einen Text senden.`;
  if (type === "radioStation") return `${sender} möchte dir den Radiosender „${d.filename}“ senden.`;
  return `${sender} möchte dir „${d.filename}“ senden.`;
}

export function initNotifications() {
  for (const id of ["btn-send", "btn-send-snippet", "btn-accept-transfer", "btn-decline-transfer"]) {
    $(id)?.addEventListener("click", askOnce);
  }
  on("file_request", (d) => {
    if (d) show(`request-${d.requestID}`, "Eingehende Übertragung", requestText(d));
  });
  on("file_declined", (d) => d && closeNote(`request-${d.requestID}`));
  on("clip_received", (d) => {
    if (d && d.type === "walkieTalkie") show(`voice-${d.filename}`, "Neue Sprachnachricht", `Von ${d.sender || "Unbekannt"}`);
  });
  // Back in the tab, the notifications have done their job.
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) return;
    for (const tag of [...open.keys()]) closeNote(tag);
  });
}
