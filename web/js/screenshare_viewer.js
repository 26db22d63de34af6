// The pop-out viewer: shows the pictures of one sender ("?partner=") or, with
// no partner, of whoever shares with this program. It listens to the event
// stream itself, so it shows pictures whether or not the main page accepted.

const partner = new URLSearchParams(location.search).get("partner") || "";
const $ = (id) => document.getElementById(id);

const norm = (name) => String(name ?? "").toLowerCase().trim();

// Our own clients send as "{name} Gateway" while the peer list shows "{name}".
export function sameSender(sender, wanted) {
  const a = norm(sender);
  const b = norm(wanted);
  return a === b || a.replace(" gateway", "") === b.replace(" gateway", "");
}

const applies = (sender) => !partner || sameSender(sender, partner);

function showFrame(d) {
  if (!d || typeof d.frame !== "string" || !applies(d.sender)) return;
  if (!partner) $("title-text").textContent = `Bildschirm von ${d.sender}`;
  const img = $("stream-img");
  img.src = `data:image/jpeg;base64,${d.frame}`;
  img.classList.remove("hidden");
  $("stream-placeholder").classList.add("hidden");
}

function showEnded(d) {
  if (!d || !applies(d.sender)) return;
  const img = $("stream-img");
  img.classList.add("hidden");
  img.removeAttribute("src");
  const placeholder = $("stream-placeholder");
  placeholder.textContent = "Übertragung beendet.";
  placeholder.classList.remove("hidden");
  const badge = $("status-badge");
  badge.textContent = "BEENDET";
  badge.classList.add("ended");
}

function parse(e) {
  try {
    return JSON.parse(e.data);
  } catch {
    return null;
  }
}

// A stream the browser has given up on is reopened after 4 s.
function subscribe() {
  const es = new EventSource("/api/events");
  es.addEventListener("screenshare_frame", (e) => showFrame(parse(e)));
  es.addEventListener("screenshare_stop", (e) => showEnded(parse(e)));
  es.onerror = () => {
    if (es.readyState !== EventSource.CLOSED) return;
    es.close();
    setTimeout(subscribe, 4000);
  };
}

$("title-text").textContent = partner ? `Bildschirm von ${partner}` : "Live Bildschirmübertragung";
subscribe();
