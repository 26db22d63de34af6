// The log panel: the program's activity log, live lines and local lines.
import { getJson } from "./api.js";
import { $, appendConsoleLine, replaceConsoleLines, writeLog } from "./dom.js";
import { on } from "./events.js";

const MARKERS = ["error", "warning", "success", "system", "incoming"];

// The class of a program line: its first marker such as "[Error]".
function markerOf(line) {
  const lower = line.toLowerCase();
  let best = null;
  for (const t of MARKERS) {
    const at = lower.indexOf(`[${t}]`);
    if (at >= 0 && (!best || at < best.at)) best = { t, at };
  }
  return best ? best.t : "";
}

// Replaces the panel with the program's log. `pending` is an already started
// request (page start).
export async function fetchLogs(pending) {
  let lines;
  try {
    lines = (await (pending || getJson("/api/logs", "Verlaufsprotokoll konnte nicht geladen werden"))) || [];
  } catch (err) {
    console.log(err);
    return;
  }
  replaceConsoleLines(lines.map((line) => [String(line), markerOf(String(line))]));
}

export function initLogs() {
  $("btn-clear-logs").addEventListener("click", () => {
    $("console-logs").textContent = "";
    writeLog("Konsolen-Protokoll geleert", "system");
  });
  on("log_added", (d) => {
    if (!d || !d.type) return;
    appendConsoleLine(`[${d.time}] [${String(d.type).toUpperCase()}] ${d.message}`, String(d.type));
  });
}
