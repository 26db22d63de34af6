// The queue of the file panel without the page: chosen files wait until they
// are sent; then they go one after another, each to every chosen recipient at
// once, while a text goes out at once, past the files. It knows no page and
// no network: the transport and the page's reactions are handed in.
//
// An entry: { id, kind ("file" | "text"), state, file, size, name, sentName,
// note, type, slots }. Entry states: ready (chosen, not sent), queued,
// running, done. A slot is one recipient's part of a transfer; it names the
// recipient's device (`deviceId`, "" for a client that announces none).

// What a slot says, by the state of its part of a transfer.
export const SLOT_WORDS = {
  waiting: "wartet",
  upload: "überträgt",
  answer: "wartet auf Antwort",
  accepted: "angenommen",
  declined: "abgelehnt",
  noanswer: "keine Antwort",
  unreachable: "nicht erreichbar",
  error: "Fehler",
  cancelled: "abgebrochen",
  stopped: "vom Empfänger abgebrochen",
};
// A larger file never fits into one packet: the program streams it, and only
// its reports of what it wrote towards the receiver tell the progress (the
// page's own upload runs ahead while the receiver still decides).
export const STREAMED_ABOVE = 37.5 * 1024 * 1024;

const FINAL = new Set(["accepted", "declined", "noanswer", "unreachable", "error", "cancelled", "stopped"]);

// A recipient's state, by the answer of the program to its upload.
// A refusal with a reason (the device did not prove itself) is an error
// whatever its text says.
export function slotOutcome({ ok, status, error, reason, how }) {
  if (how === "network") return "error";
  if (how === "aborted") return "cancelled";
  if (ok) return "accepted";
  if (status === 403) return "declined";
  if (status === 409 && !reason && error.includes("Empfänger")) return "stopped";
  if (status === 504) return error.startsWith("Keine Antwort") ? "noanswer" : "unreachable";
  return "error";
}

// Bytes uploaded and to upload over the slots still meant to receive. Once
// the program reports what it wrote towards a recipient, that counts rather
// than what the page handed to the program.
export function progressOf(entry) {
  let loaded = 0, total = 0;
  for (const slot of entry.slots) {
    if (slot.state === "cancelled" || !slot.total) continue;
    loaded += slot.loaded;
    total += slot.total;
  }
  return { loaded, total };
}

// How a finished entry ended: "sent", "partial", "cancelled", "stopped" (a
// receiver cancelled, nobody failed) or "failed".
export function outcomeOf(entry) {
  const accepted = entry.slots.filter((s) => s.state === "accepted").length;
  if (accepted === entry.slots.length) return "sent";
  if (accepted) return "partial";
  if (entry.slots.every((s) => s.state === "cancelled")) return "cancelled";
  return entry.slots.every((s) => s.state === "cancelled" || s.state === "stopped") ? "stopped" : "failed";
}

// A file is the same when its name, size and time of change are.
const fileKey = (file) => `${file.name}\u0000${file.size}\u0000${file.lastModified ?? ""}`;

// A finished file that may be sent again ("Erneut senden"): nobody took it
// and not every recipient was cancelled from here.
export function retryable(entry) {
  return entry.kind === "file" && entry.state === "done" && !entry.slots.some((s) => s.state === "accepted") &&
    entry.slots.some((s) => s.state !== "cancelled");
}

const NO_HOOKS = {
  changed() {},        // the list as a whole (states, the chosen set)
  line(entry) {},      // one entry's line
  removed(entry) {},   // an entry left the list
  started(entry) {},   // an entry is on its way
  progressed(entry) {},
  settled(entry) {},   // an entry is done (its slots tell how)
  idle(summary) {},    // the files ran out: { files, sent } since the last idle
};

export class SendQueue {
  // send(fields, { onProgress, signal }) -> Promise<{ ok, status, error, how }>
  // cancel(requestID, recipient): asks the program to stop a transfer it
  // already runs.
  constructor({ send, cancel = () => {}, newRequestID, hooks = {} }) {
    this.send = send;
    this.cancel = cancel;
    this.newRequestID = newRequestID;
    this.hooks = { ...NO_HOOKS, ...hooks };
    this.entries = [];
    this.running = null;  // the file entry on its way
    this.nextId = 1;
    this.sinceIdle = { files: 0, sent: 0 };
  }

  newEntry(fields) {
    const entry = { id: this.nextId++, state: "ready", slots: [], type: "", note: "", ...fields };
    this.entries.push(entry);
    return entry;
  }

  // The entry of the same file that is chosen, queued, on its way or may be
  // sent again; a file is never in the list twice.
  entryOf(file) {
    const key = fileKey(file);
    return this.entries.find((e) => e.kind === "file" && fileKey(e.file) === key &&
      (e.state !== "done" || retryable(e)));
  }

  // `chosen`: [{ file, path }] where path is the place inside a chosen folder
  // ("" for a single file). Files leave with their own name only. Returns
  // the files left out because they are in the list already.
  addFiles(chosen) {
    const known = [];
    for (const { file, path } of chosen) {
      if (this.entryOf(file)) {
        known.push(file);
        continue;
      }
      const inFolder = path && path !== file.name;
      this.newEntry({
        kind: "file", file, size: file.size, sentName: file.name,
        name: inFolder ? path : file.name,
        note: inFolder ? `aus einem Ordner – kommt ohne Ordnerpfad als „${file.name}“ an` : "",
      });
    }
    if (chosen.length > known.length) this.hooks.changed();
    return known;
  }

  ready() {
    return this.entries.filter((e) => e.state === "ready");
  }

  active() {
    return this.entries.some((e) => e.state === "queued" || e.state === "running");
  }

  remove(entry) {
    this.entries.splice(this.entries.indexOf(entry), 1);
    this.hooks.removed(entry);
  }

  clearReady() {
    for (const entry of this.ready()) this.remove(entry);
    this.hooks.changed();
  }

  clearFinished() {
    for (const entry of this.entries.filter((e) => e.state === "done")) this.remove(entry);
    this.hooks.changed();
  }

  queue(entry, recipients) {
    entry.slots = recipients.map((r) => ({ endpoint: r.endpoint, name: r.name, deviceId: r.id || "", requestID: this.newRequestID(),
      control: null, loaded: 0, total: 0, reported: false, state: "waiting", error: "", how: "" }));
    entry.state = "queued";
  }

  // Every chosen file joins the queue for these recipients. Files already
  // queued are not queued again.
  sendReady(recipients) {
    const ready = this.ready();
    if (!recipients.length || !ready.length) return;
    for (const entry of ready) this.queue(entry, recipients);
    this.hooks.changed();
    this.pump();
  }

  pump() {
    if (this.running) return;
    const next = this.entries.find((e) => e.state === "queued" && e.kind === "file");
    if (!next) {
      this.hooks.idle(this.sinceIdle);
      this.sinceIdle = { files: 0, sent: 0 };
      this.hooks.changed();
      return;
    }
    this.running = next;
    this.run(next).then(() => {
      this.running = null;
      this.pump();
    });
  }

  // A text goes to its recipients at once, past any files in the queue. It
  // resolves to true when every recipient took it.
  async sendText(text, type, label, recipients) {
    if (!recipients.length) return false;
    const file = new Blob([text], { type: "text/plain" });
    const entry = this.newEntry({ kind: "text", type, file, sentName: "snippet.txt", name: label, size: file.size });
    this.queue(entry, recipients);
    this.hooks.changed();
    await this.run(entry);
    return entry.slots.every((s) => s.state === "accepted");
  }

  async run(entry) {
    entry.state = "running";
    this.hooks.started(entry);
    this.hooks.changed();
    await Promise.all(entry.slots.map((slot) => this.upload(entry, slot)));
    this.settle(entry);
  }

  async upload(entry, slot) {
    if (slot.state === "cancelled") return;
    slot.control = new AbortController();
    slot.state = "upload";
    const fields = { endpoint: slot.endpoint, targetName: slot.name, deviceId: slot.deviceId, type: entry.type,
      requestID: slot.requestID, file: entry.file, fileName: entry.sentName };
    const onProgress = ({ loaded, total, sent }) => {
      if (slot.state !== "upload") return;
      if (sent) {
        if (slot.total) slot.loaded = slot.total;
        slot.state = "answer";
      } else if (!slot.reported && !(entry.kind === "file" && entry.size > STREAMED_ABOVE)) {
        slot.loaded = loaded;
        slot.total = total;
      }
      this.hooks.progressed(entry);
    };
    const answer = await this.send(fields, { onProgress, signal: slot.control.signal });
    // A slot the user cancelled keeps that state and its reason.
    if (!FINAL.has(slot.state)) {
      slot.state = slotOutcome(answer);
      slot.error = answer.ok ? "" : answer.error;
      slot.how = answer.how || "";
    }
    slot.control = null;
    this.hooks.line(entry);
  }

  settle(entry) {
    entry.state = "done";
    const accepted = entry.slots.some((s) => s.state === "accepted");
    if (entry.kind === "file") {
      this.sinceIdle.files++;
      if (accepted) this.sinceIdle.sent++;
    }
    this.hooks.settled(entry);
    this.hooks.line(entry);
    this.hooks.changed();
  }

  slotOf(requestID) {
    for (const entry of this.entries) {
      if (entry.state !== "running") continue;
      const slot = entry.slots.find((s) => s.requestID === requestID);
      if (slot) return { entry, slot };
    }
    return null;
  }

  // The program reports the bytes it wrote towards a recipient (from the
  // offset the receiver resumes at): they are closest to what the receiver
  // took, so they replace the page's own upload count.
  programProgress(requestID, bytes, total) {
    const found = this.slotOf(requestID);
    if (!found || found.slot.state !== "upload") return;
    Object.assign(found.slot, { reported: true, loaded: bytes, total });
    this.hooks.progressed(found.entry);
  }

  // The receiver cancelled: the upload stops at once and keeps the bytes
  // reached.
  receiverCancelled(requestID) {
    const found = this.slotOf(requestID);
    if (!found || FINAL.has(found.slot.state)) return;
    const { slot } = found;
    slot.state = "stopped";
    slot.error = `Abgebrochen von ${slot.name}`;
    slot.control?.abort();
    this.hooks.line(found.entry);
  }

  // "Erneut senden": a file nobody took goes again to those who did not
  // cancel here.
  retry(entry) {
    if (!retryable(entry)) return false;
    const again = entry.slots.filter((s) => s.state !== "cancelled")
      .map((s) => ({ endpoint: s.endpoint, name: s.name, id: s.deviceId }));
    this.queue(entry, again);
    this.hooks.changed();
    this.pump();
    return true;
  }

  cancelSlot(slot) {
    if (FINAL.has(slot.state)) return;
    const started = slot.state !== "waiting";
    slot.state = "cancelled";
    slot.error = "Vom Absender abgebrochen";
    if (!started) return;
    slot.control?.abort();
    // The program may already be talking to the receiver: it stops there too.
    this.cancel(slot.requestID, slot.name);
  }

  // A chosen entry leaves the list; a queued one is done at once; a running
  // one settles once its uploads have ended. Returns what happened.
  cancelEntry(entry) {
    if (entry.state === "ready") {
      this.remove(entry);
      this.hooks.changed();
      return "removed";
    }
    if (entry.state === "done") return "";
    const waiting = entry.state === "queued";
    for (const slot of entry.slots) this.cancelSlot(slot);
    if (!waiting) return "cancelling";
    entry.state = "done";
    this.hooks.line(entry);
    this.hooks.changed();
    return "dequeued";
  }

  // Cancels everything queued or running; false when there was nothing.
  cancelAll() {
    const open = this.entries.filter((e) => e.state === "queued" || e.state === "running");
    for (const entry of open) this.cancelEntry(entry);
    return open.length > 0;
  }
}
