// Walkie-talkie: push-to-talk voice messages. Records raw microphone samples,
// encodes them as a mono 16-bit PCM WAV and sends it through /api/send with
// the type "walkieTalkie". Received voice messages play at once and are
// deleted after they have been played to their end. The button's state lives
// in the model (walkie_model.js); this module is its view.
import { postJson, sendTransfer } from "./api.js";
import { $, showToast, writeLog } from "./dom.js";
import { on } from "./events.js";
import { fetchDownloads, findCard, onCardBuilt } from "./history.js";
import { getClients, getSelection, hasSelection, recipientFromValue, recipientOf, subscribe } from "./state.js";
import { HOLD_MS, PushToTalk } from "./walkie_model.js";
import { WavRecorder } from "./wav_recorder.js";

export { encodeWAV } from "./wav_recorder.js";

const ptt = new PushToTalk();
const recorder = new WavRecorder();
// The view's timers: the recording's seconds counter and the hold of the
// button. Both measure time, which no event reports.
const timers = { counter: null, hold: null };

const wrapper = () => document.querySelector(".ptt-btn-wrapper");

// ---------------------------------------------------------------- panel

function endRecordingIndication() {
  clearInterval(timers.counter);
  timers.counter = null;
  wrapper().classList.remove("recording");
  $("ptt-status").classList.add("hidden");
}

// Recipient hints after every peer refresh, selection change, send and
// failure. While a recording runs only the recipient text changes.
export function resetPTTUI() {
  const clients = getClients();
  const { name } = getSelection();
  const chosen = hasSelection();
  const target = $("walkie-target-peer");
  target.textContent = !clients.length ? "Kein Empfänger" : chosen ? name : "Alle Online-Peers";
  if (ptt.busy) return;
  endRecordingIndication();
  const button = $("btn-ptt");
  const instruction = $("ptt-instruction");
  if (!clients.length) {
    button.disabled = true;
    instruction.textContent = "Warte auf aktive Clients im Netzwerk...";
  } else {
    button.disabled = false;
    instruction.textContent = chosen
      ? "Klicken (oder gedrückt halten), um zu sprechen"
      : "Klicken (oder gedrückt halten), um an alle zu senden";
  }
}

const twoDigits = (n) => String(n).padStart(2, "0");

export async function startPTT() {
  if (!ptt.begin()) return;
  try {
    await recorder.start();
  } catch (err) {
    ptt.failed();
    recorder.stop();
    showToast(`Mikrofonzugriff verweigert: ${err.message}`, "error");
    resetPTTUI();
    return;
  }
  const stopAtOnce = ptt.opened(Date.now());
  $("ptt-timer").textContent = "00:00";
  $("ptt-status").classList.remove("hidden");
  $("ptt-instruction").textContent = "Aufnahme läuft... Nochmals klicken zum Senden";
  wrapper().classList.add("recording");
  timers.counter = setInterval(() => {
    const seconds = ptt.tick();
    $("ptt-timer").textContent = `${twoDigits(Math.floor(seconds / 60))}:${twoDigits(seconds % 60)}`;
  }, 1000);
  showToast("Aufnahme läuft...", "info");
  if (stopAtOnce) await stopAndSendPTT();
}

// Who a voice message goes to: the chosen client, by its remembered endpoint
// when it is no longer listed; every listed client only when none is chosen.
function voiceRecipients() {
  const value = $("target-select").value;
  if (value) return [recipientFromValue(value)];
  if (hasSelection()) return [getSelection()];
  return getClients().map(recipientOf);
}

async function sendVoice(recipient, wav) {
  const answer = await sendTransfer({ endpoint: recipient.endpoint, targetName: recipient.name, deviceId: recipient.id, type: "walkieTalkie",
    file: wav, fileName: `WalkieTalkie_${Date.now()}.wav` });
  if (!answer.ok) throw new Error(`${recipient.name}: ${answer.error}`);
}

export async function stopAndSendPTT() {
  const outcome = ptt.stop(Date.now());
  if (outcome === "later" || outcome === "none") return;
  endRecordingIndication();
  if (outcome === "short") {
    recorder.stop();
    showToast("Aufnahme verworfen (zu kurz)", "warning");
    resetPTTUI();
    return;
  }
  showToast("Codierung & P2P Übertragung...", "info");
  let wav;
  try {
    wav = recorder.stop();
  } catch (err) {
    showToast(`Fehler: ${err.message}`, "error");
    resetPTTUI();
    return;
  }
  const recipients = voiceRecipients();
  if (!recipients.length) {
    showToast("Keine Empfänger online", "error");
    resetPTTUI();
    return;
  }
  try {
    await Promise.all(recipients.map((r) => sendVoice(r, wav)));
    if (recipients.length > 1) {
      showToast(`Sprachnachricht an ${recipients.length} Empfänger gesendet!`, "success");
      writeLog(`Walkie-Talkie Sprachnachricht an alle gesendet (${recipients.length} Empfänger)`, "success");
    } else {
      showToast("Sprachnachricht gesendet!", "success");
      writeLog(`Walkie-Talkie Sprachnachricht an ${recipients[0].name} erfolgreich gesendet`, "success");
    }
  } catch (err) {
    showToast(`Fehler beim Senden: ${err.message}`, "error");
    writeLog(`Fehler beim Senden der Sprachnachricht: ${err.message}`, "error");
  }
  resetPTTUI();
}

// ---------------------------------------------------------------- gestures

// What a gesture's answer from the model does.
const GESTURE_ACTIONS = {
  start: () => startPTT(),
  stop: () => stopAndSendPTT(),
  arm: () => {
    timers.hold = setTimeout(() => {
      timers.hold = null;
      GESTURE_ACTIONS[ptt.held()]();
    }, HOLD_MS);
  },
  none: () => {},
};
const act = (action) => GESTURE_ACTIONS[action]();

function release(leaving) {
  if (timers.hold) {
    clearTimeout(timers.hold);
    timers.hold = null;
  }
  act(ptt.release(leaving));
}

function wireButton() {
  const button = $("btn-ptt");
  button.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || button.disabled) return;
    act(ptt.press());
  });
  button.addEventListener("mouseup", (e) => { if (e.button === 0) release(false); });
  button.addEventListener("mouseleave", () => release(true));
  button.addEventListener("click", () => act(ptt.click()));
  button.addEventListener("touchstart", (e) => {
    e.preventDefault();
    if (button.disabled) return;
    act(ptt.touchStart());
  }, { passive: false });
  const touchEnd = () => act(ptt.touchEnd());
  button.addEventListener("touchend", touchEnd);
  button.addEventListener("touchcancel", touchEnd);
}

// ---------------------------------------------------------------- receiving

export async function playWalkieTalkieAutomatically(filename) {
  showToast("Empfange Walkie-Talkie Sprachnachricht...", "success");
  const card = findCard(filename);
  const audio = card && card.querySelector("audio");
  if (!audio) {
    console.warn("Sprachnachricht nicht im Verlauf gefunden:", filename);
    return;
  }
  ptt.play(filename);
  try {
    await audio.play();
  } catch (err) {
    ptt.stopped(filename);
    if (err && err.name === "NotAllowedError") showToast("Sprachnachricht bereit. Klicke zum Abspielen.", "info");
    else console.warn("Wiedergabe fehlgeschlagen:", err);
  }
}

// A played voice message fades away and its entry (with the file) is deleted.
function removeAfterPlayback(card, id) {
  setTimeout(async () => {
    card.classList.add("voice-fading");
    setTimeout(() => card.classList.add("voice-collapsed"), 400);
    const res = await postJson("/api/history/delete", { id }).catch((err) => ({ ok: false, err }));
    if (res.ok) {
      showToast("Sprachnachricht nach Abspielen gelöscht", "info");
      setTimeout(() => fetchDownloads(), 400);
    } else {
      console.log("Sprachnachricht konnte nicht gelöscht werden:", res.err || res.status);
      // The card stays in the list, so it must come back into view.
      card.classList.remove("voice-fading", "voice-collapsed");
    }
  }, 500);
}

function wireVoiceCard(card, entry) {
  if (String(entry.type || "").toLowerCase() !== "walkietalkie") return;
  const audio = card.querySelector("audio");
  const wave = card.querySelector(".wave");
  const file = card.dataset.file;
  const mark = (playing) => {
    card.classList.toggle("playing", playing);
    wave.classList.toggle("playing", playing);
  };
  if (file && file === ptt.playing) mark(true);
  audio.addEventListener("play", () => mark(true));
  const stopped = () => {
    mark(false);
    ptt.stopped(file);
  };
  audio.addEventListener("pause", stopped);
  audio.addEventListener("ended", () => {
    stopped();
    removeAfterPlayback(card, entry.id);
  });
  wave.addEventListener("click", () => {
    if (audio.paused) audio.play().catch((err) => console.warn(err));
    else audio.pause();
  });
}

export function initWalkieTalkie() {
  wireButton();
  subscribe("clients", resetPTTUI);
  subscribe("selection", resetPTTUI);
  resetPTTUI();
  onCardBuilt(wireVoiceCard);
  on("clip_received", async (d) => {
    if (d && d.type === "walkieTalkie" && d.filename) {
      writeLog(`[Live] Walkie-Talkie Sprachnachricht von '${d.sender || "Unbekannt"}' empfangen! Abspielen...`, "success");
      await fetchDownloads();
      await playWalkieTalkieAutomatically(d.filename);
    } else {
      await fetchDownloads();
    }
  });
}
