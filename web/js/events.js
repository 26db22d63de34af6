// The one live event stream of the page. Panels subscribe with on(name,
// handler); handlers get the parsed JSON data, or null when it did not parse
// (the event still counts, the stream stays open).
import { writeLog } from "./dom.js";

const handlers = new Map();
const openHandlers = [];
let source = null;

export function on(name, handler) {
  if (!handlers.has(name)) {
    handlers.set(name, []);
    if (source) listen(source, name);
  }
  handlers.get(name).push(handler);
}

// `handler` runs whenever the stream (re)connects, to catch up on what was missed.
export function onOpen(handler) {
  openHandlers.push(handler);
}

function parse(e) {
  try {
    return JSON.parse(e.data);
  } catch (err) {
    console.log("Ungültige Event-Daten:", err);
    return null;
  }
}

function listen(es, name) {
  es.addEventListener(name, (e) => {
    const data = parse(e);
    for (const handler of handlers.get(name)) {
      try {
        const done = handler(data);
        if (done && typeof done.catch === "function") done.catch((err) => console.log(err));
      } catch (err) {
        console.log(err);
      }
    }
  });
}

// Opens the stream; a stream the browser has given up on is reopened after 4 s.
// While the browser is still reconnecting on its own, nothing is done.
export function subscribeToEvents() {
  writeLog("Abonniere P2P Live-Stream-Events...", "system");
  const es = new EventSource("/api/events");
  source = es;
  es.onopen = () => {
    writeLog("Live-Verbindung zum Server hergestellt.", "success");
    for (const handler of openHandlers) Promise.resolve().then(handler).catch((err) => console.log(err));
  };
  es.onerror = () => {
    if (es.readyState !== EventSource.CLOSED) return;
    writeLog("Live-Verbindung geschlossen. Versuche erneute Verbindung in 4s...", "error");
    es.close();
    setTimeout(subscribeToEvents, 4000);
  };
  for (const name of handlers.keys()) listen(es, name);
}
