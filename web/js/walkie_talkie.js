// Walkie-talkie: push-to-talk voice messages. Records raw microphone samples,
// encodes them as a mono 16-bit PCM WAV and sends it through /api/send with
// the type "walkieTalkie". Received voice messages play at once and are
// deleted after they have been played to their end.
import { postJson, sendTransfer } from "./api.js";
import { $, showToast, writeLog } from "./dom.js";
import { on } from "./events.js";
import { fetchDownloads, findCard, onCardBuilt } from "./history.js";
import { getClients, getSelection, hasSelection, recipientFromValue, recipientOf, subscribe } from "./state.js";

const HOLD_MS = 300;
const MIN_RECORDING_MS = 1000;

let audioContext = null;
let mediaStream = null;
let recNode = null;
let audioChunks = [];
let recordedSampleRate = 44100;
let isPTTRecording = false;
let pttRecordStartTime = 0;
let pttTimerInterval = null;
let pttSeconds = 0;
let pttIsHoldMode = false;
let currentlyPlayingWalkieFilename = null;

// The microphone is opening: a release in this time ends the recording as
// soon as it has started instead of being lost.
let pttStarting = false;
let stopWhenStarted = false;
let holdTimer = null;
let ignoreNextClick = false;

const wrapper = () => document.querySelector(".ptt-btn-wrapper");

// ---------------------------------------------------------------- WAV

// Mono 16-bit PCM WAV of the float samples; little-endian throughout.
export function encodeWAV(samples, sampleRate) {
  const n = samples.length;
  const view = new DataView(new ArrayBuffer(44 + 2 * n));
  const text = (offset, s) => { for (let i = 0; i < s.length; i++) view.setUint8(offset + i, s.charCodeAt(i)); };
  text(0, "RIFF");
  view.setUint32(4, 36 + 2 * n, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, 2 * n, true);
  for (let i = 0; i < n; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    // setInt16 truncates toward zero.
    view.setInt16(44 + 2 * i, s < 0 ? s * 32768 : s * 32767, true);
  }
  return view;
}

// ---------------------------------------------------------------- recorder

async function startRecordingWav() {
  audioChunks = [];
  mediaStream = await navigator.mediaDevices.getUserMedia({
    audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
  });
  audioContext = new AudioContext();
  recordedSampleRate = audioContext.sampleRate;
  const source = audioContext.createMediaStreamSource(mediaStream);
  recNode = audioContext.createScriptProcessor(4096, 1, 1);
  recNode.onaudioprocess = (e) => audioChunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
  source.connect(recNode);
  // The processor writes nothing to its output, so nothing is heard.
  recNode.connect(audioContext.destination);
  if (audioContext.state === "suspended") await audioContext.resume();
}

// Closes microphone and audio context; returns the recording as WAV data.
function stopRecordingWav() {
  if (recNode) {
    recNode.onaudioprocess = null;
    recNode.disconnect();
  }
  if (mediaStream) mediaStream.getTracks().forEach((t) => t.stop());
  if (audioContext) audioContext.close().catch(() => {});
  recNode = null;
  mediaStream = null;
  audioContext = null;
  const total = audioChunks.reduce((sum, c) => sum + c.length, 0);
  const samples = new Float32Array(total);
  let at = 0;
  for (const c of audioChunks) {
    samples.set(c, at);
    at += c.length;
  }
  audioChunks = [];
  return new Blob([encodeWAV(samples, recordedSampleRate)], { type: "audio/wav" });
}

// ---------------------------------------------------------------- panel

function endRecordingIndication() {
  isPTTRecording = false;
  clearInterval(pttTimerInterval);
  pttTimerInterval = null;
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
  if (isPTTRecording || pttStarting) return;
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
  if (isPTTRecording || pttStarting) return;
  pttStarting = true;
  stopWhenStarted = false;
  try {
    await startRecordingWav();
  } catch (err) {
    pttStarting = false;
    stopWhenStarted = false;
    stopRecordingWav();
    showToast(`Mikrofonzugriff verweigert: ${err.message}`, "error");
    resetPTTUI();
    return;
  }
  pttStarting = false;
  isPTTRecording = true;
  pttRecordStartTime = Date.now();
  pttSeconds = 0;
  $("ptt-timer").textContent = "00:00";
  $("ptt-status").classList.remove("hidden");
  $("ptt-instruction").textContent = "Aufnahme läuft... Nochmals klicken zum Senden";
  wrapper().classList.add("recording");
  pttTimerInterval = setInterval(() => {
    pttSeconds++;
    $("ptt-timer").textContent = `${twoDigits(Math.floor(pttSeconds / 60))}:${twoDigits(pttSeconds % 60)}`;
  }, 1000);
  showToast("Aufnahme läuft...", "info");
  if (stopWhenStarted) {
    stopWhenStarted = false;
    await stopAndSendPTT();
  }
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
  if (pttStarting) {
    stopWhenStarted = true;
    return;
  }
  if (!isPTTRecording) return;
  endRecordingIndication();
  if (Date.now() - pttRecordStartTime < MIN_RECORDING_MS) {
    stopRecordingWav();
    showToast("Aufnahme verworfen (zu kurz)", "warning");
    resetPTTUI();
    return;
  }
  showToast("Codierung & P2P Übertragung...", "info");
  let wav;
  try {
    wav = stopRecordingWav();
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

function release(leaving) {
  if (holdTimer) {
    clearTimeout(holdTimer);
    holdTimer = null;
  }
  if (pttIsHoldMode && (isPTTRecording || pttStarting)) {
    stopAndSendPTT();
    // Leaving the button is followed by no click that would end hold mode.
    if (leaving) pttIsHoldMode = false;
  }
}

function wireButton() {
  const button = $("btn-ptt");
  button.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || button.disabled) return;
    if ((isPTTRecording || pttStarting) && !pttIsHoldMode) {
      ignoreNextClick = true;
      stopAndSendPTT();
      return;
    }
    holdTimer = setTimeout(() => {
      holdTimer = null;
      pttIsHoldMode = true;
      startPTT();
    }, HOLD_MS);
  });
  button.addEventListener("mouseup", (e) => { if (e.button === 0) release(false); });
  button.addEventListener("mouseleave", () => release(true));
  button.addEventListener("click", () => {
    if (ignoreNextClick) {
      ignoreNextClick = false;
      return;
    }
    if (pttIsHoldMode) {
      pttIsHoldMode = false;
      return;
    }
    if (!isPTTRecording && !pttStarting) startPTT();
    else stopAndSendPTT();
  });
  button.addEventListener("touchstart", (e) => {
    e.preventDefault();
    if (button.disabled) return;
    pttIsHoldMode = true;
    startPTT();
  }, { passive: false });
  const touchEnd = () => {
    if (isPTTRecording || pttStarting) stopAndSendPTT();
    pttIsHoldMode = false;  // no click follows a touch
  };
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
  currentlyPlayingWalkieFilename = filename;
  try {
    await audio.play();
  } catch (err) {
    if (currentlyPlayingWalkieFilename === filename) currentlyPlayingWalkieFilename = null;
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
  if (file && file === currentlyPlayingWalkieFilename) mark(true);
  audio.addEventListener("play", () => mark(true));
  const stopped = () => {
    mark(false);
    if (currentlyPlayingWalkieFilename === file) currentlyPlayingWalkieFilename = null;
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
