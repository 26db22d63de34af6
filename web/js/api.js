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
  const text = await res.text().catch(() => "");
  try {
    const body = JSON.parse(text);
    if (body && typeof body.error === "string" && body.error) return body.error;
  } catch {}
  return text.trim() || fallback;
}

export function fileUrl(name, inline = false) {
  return `/api/download/file?name=${encodeURIComponent(name)}${inline ? "&inline=true" : ""}`;
}
