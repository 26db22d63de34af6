// What a request or a history entry brings, in words: a file, a text, a
// link, a piece of code or a radio station (with its name), and a short
// preview of the text it carries.
const PREVIEW_CHARS = 120;

// The station a radio-station transfer carries, or null when its text is
// not a station (cut short or malformed).
export function stationOf(text) {
  try {
    const data = JSON.parse(String(text ?? ""));
    if (data && typeof data === "object" && typeof data.name === "string" && data.name) return data;
  } catch {}
  return null;
}

export function shortPreview(text) {
  const line = String(text ?? "").trim().replace(/\s+/g, " ");
  return line.length > PREVIEW_CHARS ? `${line.slice(0, PREVIEW_CHARS)}…` : line;
}

// { what, preview, isFile } for the approval dialog's "möchte dir {what} senden".
export function describeArrival(type, text, fileName) {
  const kind = String(type || "").toLowerCase();
  if (kind === "radiostation") {
    const name = stationOf(text)?.name || String(fileName || "").replace(/\.radio$/i, "");
    return { what: `den Radiosender '${name}'`, preview: stationOf(text)?.streamURL || "", isFile: false };
  }
  if (kind === "text") return { what: "einen Text", preview: shortPreview(text), isFile: false };
  if (kind === "link" || kind === "url") return { what: "einen Link", preview: shortPreview(text), isFile: false };
  if (kind === "code") return { what: "ein Stück Code", preview: shortPreview(text), isFile: false };
  if (kind === "walkietalkie") return { what: "eine Sprachnachricht", preview: "", isFile: true };
  return { what: "eine Datei", preview: "", isFile: true };
}
