// How the BILDSCHIRM panel shows a share: the status badge, the placeholder,
// the picture's size, full screen and the pop-out viewer window.
import { $ } from "./dom.js";

const SIZE_PRESETS = [
  { label: "Größe: 16:9", height: "" },
  { label: "Größe: Mittel", height: "600px" },
  { label: "Größe: Groß", height: "800px" },
];

let sizeIndex = 0;

export function setBadge(text, cls = "") {
  const badge = $("screen-status-badge");
  badge.textContent = text;
  badge.classList.toggle("connecting", cls === "connecting");
  badge.classList.toggle("live", cls === "live");
}

export function setPlaceholder(visible, opacity = "1") {
  const placeholder = $("screen-video-placeholder");
  placeholder.classList.toggle("hidden", !visible);
  placeholder.style.opacity = opacity;
}

export function cycleSize() {
  sizeIndex = (sizeIndex + 1) % SIZE_PRESETS.length;
  const preset = SIZE_PRESETS[sizeIndex];
  $("screen-video-wrapper").style.height = preset.height;
  $("screenshare-size-text").textContent = preset.label;
}

// Back to the first size, out of full screen (the area's own height is
// reset by the panel).
export function resetViewSize() {
  sizeIndex = 0;
  $("screenshare-size-text").textContent = SIZE_PRESETS[0].label;
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
}

export function toggleFullscreen() {
  if (document.fullscreenElement) document.exitFullscreen().catch((err) => console.log(err));
  else $("screen-video-wrapper").requestFullscreen().catch((err) => console.log(err));
}

// The viewer window; opening it again reuses the window of that name.
export function openPopout(partner) {
  const w = 1024;
  const h = 600;
  const left = Math.round((screen.width - w) / 2);
  const top = Math.round((screen.height - h) / 2);
  window.open(`screenshare.html?partner=${encodeURIComponent(partner)}`, "QuorvaScreensharePopup",
    `width=${w},height=${h},left=${left},top=${top},resizable=yes,scrollbars=no,status=no,toolbar=no,menubar=no`);
}
