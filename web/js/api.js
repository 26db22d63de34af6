// The program's JSON API on this page's own origin.

// GET a JSON answer; a non-success status fails with the given message.
export async function getJson(url, failure) {
  const res = await fetch(url);
  if (!res.ok) throw new Error(failure);
  return res.json();
}

export function postJson(url, body) {
  return fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}

// The error text of a failed answer: its JSON "error" member, else its raw text.
export async function errorText(res, fallback = "Serverfehler") {
  return errorOf(await res.text().catch(() => ""), fallback);
}

// Why the program refused, when it says so: the "reason" member of an error
// body (for a device that did not prove itself: "key_mismatch",
// "other_device", "key_conflict", "disputed"), else "".
export function reasonOf(text) {
  try {
    const body = JSON.parse(text);
    if (body && typeof body.reason === "string") return body.reason;
  } catch {}
  return "";
}

// The one reader of error bodies, for fetch answers and uploads alike.
export function errorOf(text, fallback = "Serverfehler") {
  try {
    const body = JSON.parse(text);
    if (body && typeof body.error === "string" && body.error) return body.error;
  } catch {}
  return String(text ?? "").trim() || fallback;
}

// GET a text answer; a non-success status fails with the given message.
export async function getText(url, failure) {
  const res = await fetch(url);
  if (!res.ok) throw new Error(failure);
  return res.text();
}

// POST without a body (the request names everything in its address).
export function post(url) {
  return fetch(url, { method: "POST" });
}

// The form of one transfer. The fields go before the file: the program reads
// them before the content arrives and can pass the content on while it is
// still being uploaded. `deviceId` names the device the user chose; a client
// that announces none is sent to by endpoint and name alone.
export function transferForm({ endpoint, targetName, deviceId, type, requestID, file, fileName }) {
  const form = new FormData();
  form.append("endpoint", endpoint);
  form.append("targetName", targetName);
  if (deviceId) form.append("deviceId", deviceId);
  if (type) form.append("type", type);
  if (requestID) form.append("requestID", requestID);
  form.append("file", file, fileName);
  return form;
}

// Sends one transfer to "/api/send" with upload progress. Always resolves:
// { ok, status, error, reason, how }, where `reason` is the program's code
// for a refusal (see reasonOf) and `how` is "network" when the request
// failed and "aborted" when it was cancelled (through `signal`).
// onProgress({ loaded, total, sent }): bytes uploaded so far; `sent` once the
// whole upload is out and the answer of the receiver is awaited.
export function sendTransfer(fields, { onProgress = () => {}, signal } = {}) {
  return new Promise((resolve) => {
    const failed = (error, how) => resolve({ ok: false, status: 0, error, reason: "", how });
    if (signal?.aborted) return failed("Verbindung abgebrochen", "aborted");
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/api/send");
    xhr.upload.onprogress = (e) => { if (e.lengthComputable) onProgress({ loaded: e.loaded, total: e.total, sent: false }); };
    xhr.upload.onload = (e) => onProgress({ loaded: e.loaded, total: e.total, sent: true });
    xhr.onload = () => {
      const ok = xhr.status >= 200 && xhr.status < 300;
      resolve({ ok, status: xhr.status, error: ok ? "" : errorOf(xhr.responseText), reason: ok ? "" : reasonOf(xhr.responseText), how: "" });
    };
    xhr.onerror = () => failed("Netzwerkfehler beim Senden", "network");
    xhr.onabort = () => failed("Verbindung abgebrochen", "aborted");
    signal?.addEventListener("abort", () => xhr.abort(), { once: true });
    xhr.send(transferForm(fields));
  });
}

export function fileUrl(name, inline = false) {
  return `/api/download/file?name=${encodeURIComponent(name)}${inline ? "&inline=true" : ""}`;
}
