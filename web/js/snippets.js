// The text box of the file panel: a typed or pasted text goes to the chosen
// client(s) as a text, as a link when it is one web address, or as code when
// the box says so. The receiver keeps it in its history.
import { sendRecipients } from "./clients.js";
import { $, showToast } from "./dom.js";
import { sendText } from "./send_queue.js";
import { subscribe } from "./state.js";

const MAX_BYTES = 1024 * 1024;  // the program refuses longer snippets
const LABEL_CHARS = 40;
let sending = false;

function isWebAddress(text) {
  if (/\s/.test(text)) return false;
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

// The packet type and what actually goes out.
export function snippetOf(raw, asCode) {
  const trimmed = raw.trim();
  if (asCode) return { type: "code", text: raw };
  if (isWebAddress(trimmed)) return { type: "link", text: trimmed };
  return { type: "text", text: raw };
}

const KIND_WORDS = { text: "Text", link: "Link", code: "Code" };

function label(type, text) {
  const line = text.trim().replace(/\s+/g, " ");
  const short = line.length > LABEL_CHARS ? `${line.slice(0, LABEL_CHARS - 1)}…` : line;
  return `${KIND_WORDS[type]}: „${short}“`;
}

function update() {
  const raw = $("snippet-text").value;
  const empty = !raw.trim();
  const { type } = snippetOf(raw, $("snippet-code").checked);
  $("snippet-hint").textContent = empty ? "" : `geht als ${KIND_WORDS[type]} raus`;
  $("btn-send-snippet").disabled = sending || empty || !sendRecipients().length;
}

async function send() {
  const { type, text } = snippetOf($("snippet-text").value, $("snippet-code").checked);
  if (!text.trim() || !sendRecipients().length) return;
  if (new Blob([text]).size > MAX_BYTES) {
    showToast("Der Text ist zu lang: höchstens 1 MB pro Text-Snippet.", "error");
    return;
  }
  sending = true;
  update();
  try {
    // A text everyone took is done; otherwise it stays for another try.
    if (await sendText(text, type, label(type, text))) {
      $("snippet-text").value = "";
      $("snippet-code").checked = false;
    }
  } finally {
    sending = false;
    update();
  }
}

export function initSnippets() {
  $("snippet-text").addEventListener("input", update);
  $("snippet-code").addEventListener("change", update);
  $("btn-send-snippet").addEventListener("click", send);
  // Ctrl+Enter sends, as in chat boxes.
  $("snippet-text").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && !$("btn-send-snippet").disabled) {
      e.preventDefault();
      send();
    }
  });
  subscribe("selection", update);
  subscribe("clients", update);
  update();
}
