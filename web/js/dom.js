// Page building blocks: element lookup, the `html` template that escapes every
// value it inserts, toasts, the local log line, icons and formatting helpers.

export const $ = (id) => document.getElementById(id);

export function escapeHtml(text) {
  if (text === undefined || text === null || text === "") return "";
  return String(text)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#039;");
}

// Markup that is already safe: the result of `html`, or fixed markup of our own
// (icons) wrapped with `trusted`. Only these pass into text positions unescaped.
class SafeHtml {
  constructor(text) { this.text = text; }
  toString() { return this.text; }
}

export const trusted = (markup) => new SafeHtml(String(markup));

// Attributes whose value is a URL; a value that starts such an attribute must be
// an address of an allowed scheme, a value later in it is one URL component.
const URL_ATTRS = new Set(["href", "src", "action", "formaction", "poster", "cite", "data", "xlink:href"]);
const URL_SCHEMES = new Set(["http:", "https:", "mailto:", "blob:"]);
// Values inside these are parsed again by the browser (CSS, script); set them
// from script instead (element.style, addEventListener).
const REFUSED_ATTR = /^(on.*|style|srcdoc)$/;

export function safeUrl(value) {
  const text = String(value ?? "");
  try {
    const url = new URL(text, document.baseURI);
    if (URL_SCHEMES.has(url.protocol)) return text;
  } catch {}
  return "about:invalid";
}

function textValue(value) {
  if (value === undefined || value === null || value === false) return "";
  if (value instanceof SafeHtml) return value.text;
  if (Array.isArray(value)) return value.map(textValue).join("");
  return escapeHtml(value);
}

function plain(value) {
  if (value === undefined || value === null || value === false) return "";
  return String(value);
}

// Where an interpolation lands, read from the fixed markup before it.
// Returns { kind: "text" } or { kind: "attr", name, quoted, start } where start
// tells whether the value opens the attribute value.
function scan(state, chunk) {
  let { mode, quote, name, valueLen, pending } = state;
  for (let i = 0; i < chunk.length; i++) {
    const c = chunk[i];
    if (mode === "text") {
      if (c === "<") { mode = "tag"; name = ""; pending = ""; }
    } else if (mode === "tag") {
      if (c === ">") mode = "text";
      else if (c === '"' || c === "'") { if (pending === "=") { mode = "value"; quote = c; valueLen = 0; } }
      else if (c === "=") pending = "=";
      else if (/\s/.test(c)) { if (pending !== "=") name = ""; }
      else if (pending === "=") { mode = "bare"; valueLen = 1; }
      else { if (pending) { name = ""; pending = ""; } name += c.toLowerCase(); }
    } else if (mode === "value") {
      if (c === quote) { mode = "tag"; name = ""; pending = ""; } else valueLen++;
    } else if (mode === "bare") {
      if (c === ">") mode = "text";
      else if (/\s/.test(c)) { mode = "tag"; name = ""; pending = ""; } else valueLen++;
    }
  }
  return { mode, quote, name, valueLen, pending };
}

// Tagged template: html`<li title="${name}">${name}</li>`. Every value is
// escaped for where it lands: as text, inside an attribute, or as an address
// (whole URLs are checked for their scheme, parts of a URL are percent-encoded).
export function html(strings, ...values) {
  let out = strings[0];
  let state = scan({ mode: "text", quote: "", name: "", valueLen: 0, pending: "" }, strings[0]);
  for (let i = 0; i < values.length; i++) {
    const value = values[i];
    if (state.mode === "text") {
      out += textValue(value);
    } else if (state.mode === "value" || (state.mode === "tag" && state.pending === "=")) {
      const name = state.name;
      if (REFUSED_ATTR.test(name)) throw new Error(`html: kein Wert im Attribut ${name}`);
      let text;
      if (URL_ATTRS.has(name)) text = state.mode === "value" && state.valueLen > 0 ? encodeURIComponent(plain(value)) : safeUrl(plain(value));
      else text = plain(value);
      if (state.mode === "value") {
        out += escapeHtml(text);
        state = { ...state, valueLen: state.valueLen + 1 };
      } else {
        // An unquoted attribute value gets quotes of its own.
        out += `"${escapeHtml(text)}"`;
        state = { ...state, pending: "", name: "" };
      }
    } else {
      throw new Error("html: Wert an unzulässiger Stelle im Tag");
    }
    out += strings[i + 1];
    state = scan(state, strings[i + 1]);
  }
  return new SafeHtml(out);
}

// Builds one element (the first of the markup).
export function element(markup) {
  const t = document.createElement("template");
  t.innerHTML = String(markup).trim();
  return t.content.firstElementChild;
}

// A list of pieces is joined without separators (String() of an array
// would put commas between them).
export function render(target, markup) {
  target.innerHTML = Array.isArray(markup) ? markup.map(String).join("") : String(markup);
}

// A CSS url() value for an address, safe whatever characters the address holds.
export function cssUrl(address) {
  return `url("${String(address).replace(/["\\\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `)}")`;
}

// ---------------------------------------------------------------- formatting

export function formatRelativeTime(seconds) {
  if (!seconds) return "Nie";
  const d = Math.floor(Date.now() / 1000 - seconds);
  if (d <= 5) return "Aktiv";
  if (d < 60) return `vor ${d}s`;
  const minutes = Math.floor(d / 60);
  if (minutes < 60) return `vor ${minutes}m`;
  return `vor ${Math.floor(minutes / 60)}h`;
}

export function formatBytes(bytes) {
  if (!bytes) return "0 Bytes";
  const units = ["Bytes", "KB", "MB", "GB"];
  const i = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), units.length - 1);
  return `${parseFloat((bytes / Math.pow(1024, i)).toFixed(2))} ${units[i]}`;
}

// ---------------------------------------------------------------- icons

const ICONS = {
  radio: '<path d="M4 9h16v11H4z"/><path d="M8 9 17 4"/><circle cx="9" cy="14.5" r="2.5"/><path d="M15 13h2M15 16h2"/>',
  image: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="2"/><path d="m21 16-5-5-9 9"/>',
  archive: '<path d="M4 7h16v13H4z"/><path d="M3 4h18v3H3z"/><path d="M10 11h4"/>',
  video: '<rect x="3" y="6" width="13" height="12" rx="2"/><path d="m16 10 5-3v10l-5-3z"/>',
  audio: '<path d="M9 18V5l11-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="17" cy="16" r="3"/>',
  document: '<path d="M14 3H6v18h12V7z"/><path d="M14 3v4h4"/><path d="M9 12h6M9 16h6"/>',
  file: '<path d="M14 3H6v18h12V7z"/><path d="M14 3v4h4"/>',
  mic: '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0"/><path d="M12 18v3"/>',
};

const EXTENSIONS = [
  ["image", ["png", "jpg", "jpeg", "gif", "svg", "webp"]],
  ["archive", ["zip", "rar", "tar", "gz", "7z"]],
  ["video", ["mp4", "mov", "avi", "mkv"]],
  ["audio", ["mp3", "wav", "aac", "flac"]],
  ["document", ["pdf", "doc", "docx", "txt", "md", "xls", "xlsx"]],
];

export function icon(kind, size = 24, cls = `icon icon-${kind}`) {
  return trusted(`<svg class="${cls}" viewBox="0 0 24 24" width="${size}" height="${size}" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round">${ICONS[kind]}</svg>`);
}

export function getFileIconSvg(name) {
  const text = String(name || "");
  const ext = text.includes(".") ? text.split(".").pop().toLowerCase() : text.toLowerCase();
  let kind = "file";
  if (ext === "radio") kind = "radio";
  else kind = (EXTENSIONS.find(([, list]) => list.includes(ext)) || ["file"])[0];
  return String(icon(kind));
}

// ---------------------------------------------------------------- feedback

const TOAST_ICONS = {
  success: '<circle cx="12" cy="12" r="9"/><path d="m8 12 3 3 5-6"/>',
  error: '<circle cx="12" cy="12" r="9"/><path d="m9 9 6 6M15 9l-6 6"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8h.01"/>',
  warning: '<path d="M12 3 2 20h20z"/><path d="M12 10v4M12 17h.01"/>',
};

// `persist`: the toast stays until the user closes it (warnings that must
// not be missed).
export function showToast(message, type = "info", { persist = false } = {}) {
  const close = persist ? html`<button type="button" class="toast-close" title="Schließen" aria-label="Schließen">✕</button>` : "";
  const toast = element(html`<div class="${`toast toast-${type}${persist ? " toast-persist" : ""}`}" role="${persist ? "alert" : "status"}"><svg class="toast-icon" viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" stroke-width="2">${trusted(TOAST_ICONS[type] || TOAST_ICONS.info)}</svg><span class="toast-message">${message}</span>${close}</div>`);
  $("toast-container").appendChild(toast);
  if (persist) {
    toast.querySelector(".toast-close").addEventListener("click", () => toast.remove());
    return toast;
  }
  setTimeout(() => {
    toast.classList.add("toast-closing");
    toast.addEventListener("transitionend", () => toast.remove(), { once: true });
    setTimeout(() => toast.remove(), 600);
  }, 4000);
}

// The panel follows its newest line. It scrolls once per frame, not once
// per line: reading the height lays the page out, and the log of a page
// start brings hundreds of lines at once.
let scrollQueued = false;

function consoleLine(text, type) {
  const line = document.createElement("div");
  line.className = type ? `console-line ${type}` : "console-line";
  line.textContent = text;
  return line;
}

function followNewestLine(panel) {
  if (scrollQueued) return;
  scrollQueued = true;
  requestAnimationFrame(() => {
    scrollQueued = false;
    panel.scrollTop = panel.scrollHeight;
  });
}

export function appendConsoleLine(text, type) {
  const panel = $("console-logs");
  panel.appendChild(consoleLine(text, type));
  followNewestLine(panel);
}

// Replaces the panel's lines with `lines` ([text, type] pairs) in one step.
export function replaceConsoleLines(lines) {
  const panel = $("console-logs");
  const all = document.createDocumentFragment();
  for (const [text, type] of lines) all.appendChild(consoleLine(text, type));
  panel.replaceChildren(all);
  followNewestLine(panel);
}

// A line of the page's own (not sent to the program).
export function writeLog(message, type = "system") {
  appendConsoleLine(`[${new Date().toLocaleTimeString()}] ${message}`, type);
}
