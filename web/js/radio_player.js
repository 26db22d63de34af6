// The radio player: one station at a time straight from its stream server,
// volume and mute, a three-band equalizer and a bar spectrum. Equalizer and
// spectrum need the audio graph, which needs the stream fetched with
// cross-origin access.
import { $ } from "./dom.js";

let audioCtx = null;
let audioSrc = null;
let filterBass = null;
let filterMid = null;
let filterTreble = null;
let analyserNode = null;
let currentAudioElement = null;
let isAudioMuted = false;
let visualizerAnimationFrame = 0;
let isCorsRestricted = false;

// For a look at the running graph (tests, the console).
export const audioGraph = () => ({ audioCtx, audioSrc, filterBass, filterMid, filterTreble, analyserNode, currentAudioElement, isCorsRestricted });

const BADGE_CLASSES = { BUFFERING: "buffering", PLAYING: "playing" };

function setBadge(text) {
  const badge = $("player-status");
  badge.textContent = text;
  badge.className = `player-status ${BADGE_CLASSES[text] || ""}`.trim();
}

function setPulse(active) {
  $("playing-pulse-dot").classList.toggle("active", active);
}

function showPauseIcon(playing) {
  $("svg-play").classList.toggle("hidden", playing);
  $("svg-pause").classList.toggle("hidden", !playing);
}

function showMutedIcon(muted) {
  $("svg-volume-on").classList.toggle("hidden", muted);
  $("svg-volume-muted").classList.toggle("hidden", !muted);
}

const sliderVolume = () => Number($("volume-slider").value);

export function initAudioPipeline() {
  const Context = window.AudioContext || window.webkitAudioContext;
  const ctx = new Context();
  const filter = (type, frequency, slider) => {
    const f = ctx.createBiquadFilter();
    f.type = type;
    f.frequency.value = frequency;
    f.Q.value = 1;
    f.gain.value = Number($(slider).value);
    return f;
  };
  const bass = filter("lowshelf", 200, "eq-bass");
  const mid = filter("peaking", 1000, "eq-mid");
  const treble = filter("highshelf", 4000, "eq-treble");
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 256;
  bass.connect(mid);
  mid.connect(treble);
  treble.connect(analyser);
  analyser.connect(ctx.destination);
  [audioCtx, filterBass, filterMid, filterTreble, analyserNode] = [ctx, bass, mid, treble, analyser];
}

// Routes the element that just started through the filters and the analyser.
function connectToGraph(audio) {
  try {
    if (!audioCtx) initAudioPipeline();
    else if (audioCtx.state === "suspended") audioCtx.resume();
    const source = audioCtx.createMediaElementSource(audio);
    source.connect(filterBass);
    audioSrc = source;
    isCorsRestricted = false;
    showOverlay(null);
    startVisualizerAnimation();
  } catch (err) {
    console.log("Audio-Graph nicht verfügbar:", err);
    isCorsRestricted = true;
    showOverlay("noGraph");
  }
}

// Why a stream does not play, in the user's words: by MediaError code, then
// by the name of a refused play().
const MEDIA_ERROR_TEXTS = {
  1: "Wiedergabe abgebrochen.",
  2: "Netzwerkfehler: Der Stream ist abgebrochen oder nicht erreichbar.",
  3: "Der Stream lässt sich nicht dekodieren (beschädigte Daten).",
  4: "Sender nicht erreichbar oder Format nicht unterstützt.",
};
const PLAY_REFUSAL_TEXTS = {
  NotAllowedError: "Der Browser hat die Wiedergabe blockiert – bitte auf Play klicken.",
  NotSupportedError: MEDIA_ERROR_TEXTS[4],
  AbortError: MEDIA_ERROR_TEXTS[1],
};
const UNKNOWN_FAILURE = "Wiedergabe fehlgeschlagen (unbekannter Grund).";

export function failureReason(err) {
  if (err && typeof err.code === "number" && MEDIA_ERROR_TEXTS[err.code] && !err.name) return MEDIA_ERROR_TEXTS[err.code];
  return (err && PLAY_REFUSAL_TEXTS[err.name]) || UNKNOWN_FAILURE;
}

// The overlay over the spectrum: why there is none.
const OVERLAY_TEXTS = {
  noCors: "Visualisierung für diesen Sender nicht verfügbar",
  noGraph: "Visualizer & EQ inaktiv (CORS-Einschränkung)",
};

function showOverlay(kind) {
  const overlay = $("visualizer-cors-warning");
  overlay.classList.toggle("hidden", !kind);
  if (kind) overlay.textContent = OVERLAY_TEXTS[kind];
}

function showReason(text) {
  const line = $("player-reason");
  line.textContent = text;
  line.classList.toggle("hidden", !text);
}

export function playRadioStation(station) {
  if (!station || !station.streamURL) return;
  $("radio-player-widget").classList.remove("hidden");
  stopRadioPlayer();
  $("playing-station-name").textContent = String(station.name ?? "");
  $("playing-station-name").title = String(station.name ?? "");
  setBadge("BUFFERING");
  setPulse(true);
  startElement(String(station.streamURL), true);
}

// Plays the stream in a fresh element. With `withGraph` it is fetched with
// cross-origin access so the equalizer and the spectrum can hear it; a server
// that does not allow that fails this load, and the stream is tried once more
// as plain audio, without the graph.
function startElement(url, withGraph) {
  const audio = new Audio();
  if (withGraph) audio.crossOrigin = "anonymous";
  audio.src = url;
  audio.volume = isAudioMuted ? 0 : sliderVolume();
  currentAudioElement = audio;
  // An element that was stopped meanwhile must not touch the player any more.
  const current = () => audio === currentAudioElement;
  let settled = false;
  const failOnce = (err) => {
    if (!current() || settled) return;
    settled = true;
    if (withGraph && !audio.played.length) {
      forget(audio);
      return startElement(url, false);
    }
    failed(err);
  };
  audio.addEventListener("canplay", () => { if (current() && !audio.paused) setBadge("PLAYING"); });
  audio.addEventListener("playing", () => {
    if (!current()) return;
    setBadge("PLAYING");
    showPauseIcon(true);
  });
  audio.addEventListener("waiting", () => { if (current()) setBadge("BUFFERING"); });
  audio.addEventListener("error", () => failOnce(audio.error));

  audio.play().then(() => {
    if (!current()) return;
    if (withGraph) connectToGraph(audio);
    else {
      isCorsRestricted = true;
      showOverlay("noCors");
    }
  }, (err) => failOnce(audio.error || err));
}

function forget(audio) {
  audio.pause();
  audio.removeAttribute("src");
  audio.load();
}

function failed(err) {
  console.log("Radio-Wiedergabe fehlgeschlagen:", err);
  setBadge("ERROR");
  setPulse(false);
  showPauseIcon(false);
  showReason(failureReason(err));
}

export function stopRadioPlayer() {
  const audio = currentAudioElement;
  if (audio) forget(audio);  // ends the stream download
  if (audioSrc) {
    try { audioSrc.disconnect(); } catch {}
    audioSrc = null;
  }
  currentAudioElement = null;
  cancelAnimationFrame(visualizerAnimationFrame);
  visualizerAnimationFrame = 0;
  setBadge("STOPPED");
  setPulse(false);
  showPauseIcon(false);
  showReason("");
  showOverlay(null);
  clearVisualizerCanvas();
}

export function togglePlayPause() {
  const audio = currentAudioElement;
  if (!audio) return;
  if (audio.paused) {
    audio.play().then(() => {
      if (audio !== currentAudioElement) return;
      if (audioCtx && audioCtx.state === "suspended") audioCtx.resume();
      if (!isCorsRestricted) startVisualizerAnimation();
      showPauseIcon(true);
      setBadge("PLAYING");
      setPulse(true);
    }, (err) => {
      if (audio === currentAudioElement) failed(err);
    });
  } else {
    audio.pause();
    showPauseIcon(false);
    setBadge("PAUSED");
  }
}

export function handleVolumeChange() {
  const value = sliderVolume();
  if (value === 0) setMuted(true);
  else if (isAudioMuted) setMuted(false);
  if (currentAudioElement) currentAudioElement.volume = isAudioMuted ? 0 : value;
}

function setMuted(muted) {
  isAudioMuted = muted;
  showMutedIcon(muted);
  if (currentAudioElement) currentAudioElement.volume = muted ? 0 : sliderVolume();
}

export function toggleMute() {
  setMuted(!isAudioMuted);
}

export function handleEqChange(band) {
  const value = Number($(`eq-${band}`).value);
  $(`eq-${band}-val`).textContent = value > 0 ? `+${value}dB` : `${value}dB`;
  const filter = { bass: filterBass, mid: filterMid, treble: filterTreble }[band];
  if (filter) filter.gain.value = value;
}

export function clearVisualizerCanvas() {
  const canvas = $("visualizer-canvas");
  if (!canvas) return;
  canvas.getContext("2d").clearRect(0, 0, canvas.width, canvas.height);
}

// Draws the spectrum on every frame while the station plays; the faint fill
// of each frame leaves a fading trail of the bars before.
export function startVisualizerAnimation() {
  const canvas = $("visualizer-canvas");
  if (!canvas || !analyserNode || isCorsRestricted) return;
  cancelAnimationFrame(visualizerAnimationFrame);
  const ctx = canvas.getContext("2d");
  const bins = new Uint8Array(analyserNode.frequencyBinCount);
  const draw = () => {
    const audio = currentAudioElement;
    if (!audio || audio.paused || isCorsRestricted) {
      visualizerAnimationFrame = 0;
      return;
    }
    visualizerAnimationFrame = requestAnimationFrame(draw);
    analyserNode.getByteFrequencyData(bins);
    if (canvas.width !== canvas.clientWidth) canvas.width = canvas.clientWidth;
    if (canvas.height !== canvas.clientHeight) canvas.height = canvas.clientHeight;
    const { width, height } = canvas;
    ctx.fillStyle = "rgba(3, 7, 18, 0.2)";
    ctx.fillRect(0, 0, width, height);
    const n = bins.length;
    const w = (width / n) * 2.5;
    let x = 0;
    for (let i = 0; i < n; i++) {
      const h = (bins[i] / 255) * height * 0.8;
      const colour = `rgb(${Math.floor((189 * i) / n)}, ${Math.floor(242 - (242 * i) / n)}, ${Math.floor(254 + i / n)})`;
      ctx.shadowBlur = 4;
      ctx.shadowColor = `rgba(${Math.floor((189 * i) / n)}, ${Math.floor(242 - (242 * i) / n)}, ${Math.floor(254 + i / n)}, 0.4)`;
      ctx.fillStyle = colour;
      ctx.fillRect(x, height - h, w - 1, h);
      x += w;
    }
    ctx.shadowBlur = 0;
  };
  visualizerAnimationFrame = requestAnimationFrame(draw);
}

export function initRadioPlayerListeners() {
  $("btn-player-play-pause").addEventListener("click", togglePlayPause);
  $("btn-player-mute").addEventListener("click", toggleMute);
  $("volume-slider").addEventListener("input", handleVolumeChange);
  for (const band of ["bass", "mid", "treble"]) $(`eq-${band}`).addEventListener("input", () => handleEqChange(band));
}
