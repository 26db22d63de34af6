// The banner for files of the program that were found damaged: each was
// kept aside under a name of its own, and the banner stays until the user
// has read it ("Gelesen" clears the list in the program too).
import { post } from "./api.js";
import { $, html, render, showToast } from "./dom.js";
import { on } from "./events.js";

let shown = [];

function show(list) {
  shown = list;
  const banner = $("damaged-banner");
  banner.classList.toggle("hidden", shown.length === 0);
  render($("damaged-list"), shown.map((d) => html`<li>${d.message}</li>`));
}

export function applyStatusToDamaged(s) {
  show(Array.isArray(s.DamagedFiles) ? s.DamagedFiles : []);
}

export function initDamagedFiles() {
  on("file_damaged", (d) => {
    if (d && typeof d.message === "string") show([...shown, d]);
  });
  $("damaged-read").addEventListener("click", async () => {
    const res = await post("/api/damaged-files/read").catch(() => null);
    if (!res || !res.ok) return showToast("Hinweis konnte nicht als gelesen markiert werden", "error");
    show([]);
  });
}
