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
    $("visualizer-cors-warning").classList.add("hidden");
    startVisualizerAnimation();
  } catch (err) {
    console.log("Audio-Graph nicht verfügbar:", err);
    isCorsRestricted = true;
    $("visualizer-cors-warning").classList.remove("hidden");
  }
}

export function playRadioStation(station) {
  if (!station || !station.streamURL) return;
  $("radio-player-widget").classList.remove("hidden");
  stopRadioPlayer();
  $("playing-station-name").textContent = String(station.name ?? "");
  $("playing-station-name").title = String(station.name ?? "");
  setBadge("BUFFERING");
  setPulse(true);

  const audio = new Audio();
  audio.crossOrigin = "anonymous";
  audio.src = String(station.streamURL);
  audio.volume = isAudioMuted ? 0 : sliderVolume();
  currentAudioElement = audio;
  // An element that was stopped meanwhile must not touch the player any more.
  const current = () => audio === currentAudioElement;
  audio.addEventListener("canplay", () => { if (current() && !audio.paused) setBadge("PLAYING"); });
  audio.addEventListener("playing", () => {
    if (!current()) return;
    setBadge("PLAYING");
    showPauseIcon(true);
  });
  audio.addEventListener("waiting", () => { if (current()) setBadge("BUFFERING"); });
  // A stream that breaks off after it started.
  audio.addEventListener("error", () => { if (current() && audio.played.length) failed(audio.error); });

  audio.play().then(() => {
    if (current()) connectToGraph(audio);
  }, (err) => {
    if (current()) failed(err);
  });
}

function failed(err) {
  console.log("Radio-Wiedergabe fehlgeschlagen:", err);
  setBadge("ERROR");
  setPulse(false);
  showPauseIcon(false);
}

export function stopRadioPlayer() {
  const audio = currentAudioElement;
  if (audio) {
    audio.pause();
    audio.removeAttribute("src");
    audio.load();  // ends the stream download
  }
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
