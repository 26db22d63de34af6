// The screen-share session of the BILDSCHIRM panel without the page: whether
// the page shares its screen (with whom, under which session id), watches
// the share of another client, or does neither; the request another client
// offered last; and the frame posts still open per recipient. It knows no
// page and no network: the posts are handed in.

// One recipient of a share: its endpoint and name, and its device when the
// client announces one.
export const targetKey = (t) => `${t.endpoint}|${t.name}`;

// One screen-share packet to `t`; it names the device (when the client
// announces one) beside its endpoint and name.
export const packetFor = (t, type, status, sessionId, frame = null) =>
  ({ endpoint: t.endpoint, targetName: t.name, ...(t.id ? { deviceId: t.id } : {}), type, status, sessionId, frame });

// What the panel offers while no share of this page runs, by whether a client
// is chosen and whether any is listed: the start and pop-out buttons, the
// target text (kept while watching, where it names the sharer) and the
// invitation (only while idle).
export const invitation = (name) => `Klicke auf "Bildschirm teilen", um deine Übertragung an ${name} zu starten.`;
const HINTS = {
  chosen: (name) => ({ recipients: true, target: name, instruction: invitation(name) }),
  listed: () => ({ recipients: true, target: "Alle Online-Peers",
    instruction: 'Klicke auf "Bildschirm teilen", um deine Übertragung an alle Online-Peers zu starten.' }),
  nobody: () => ({ recipients: false, target: "Keine Empfänger online",
    instruction: "Werte auf aktive Clients im Netzwerk, um die Bildschirmübertragung zu starten." }),
};

export class ScreenShareSession {
  constructor() {
    this.sessionId = null;  // the share this page sends or watches
    this.sharing = false;   // this page sends the pictures
    this.ending = false;    // the stop packets of this share are on their way
    this.targets = [];
    this.offer = { id: null, sender: null };  // the request offered last
    // Frame posts not yet answered, by recipient. A recipient with one open
    // post gets no new frame until it is answered: on a slow link the posts
    // would otherwise pile up and take every connection the browser allows
    // to the program, stalling all other requests of the page.
    this.inFlight = new Map();
  }

  get watching() {
    return !!this.sessionId && !this.sharing;
  }

  get idle() {
    return !this.sessionId;
  }

  // The hints while no share of this page runs (see HINTS); `startDisabled`
  // keeps the start button off while this page shares.
  hints({ chosen, listed, name }) {
    const h = HINTS[chosen ? "chosen" : listed ? "listed" : "nobody"](name);
    return {
      startDisabled: !h.recipients || this.sharing,
      popout: h.recipients,
      target: this.watching ? null : h.target,
      instruction: this.idle ? h.instruction : null,
    };
  }

  // A share to `targets` begins; false when one runs already (a second
  // screen picker was answered meanwhile).
  share(sessionId, targets) {
    if (this.sharing) return false;
    this.sessionId = sessionId;
    this.sharing = true;
    this.ending = false;
    this.targets = targets;
    this.inFlight = new Map();
    return true;
  }

  // The share `sessionId` still runs and is not being ended.
  runs(sessionId) {
    return this.sessionId === sessionId && !this.ending;
  }

  // Ending the share: "reset" when this page shares nothing (it only resets
  // its view), "wait" when the stop is on its way already, else "stop" with
  // what the stop packets need: the session, its recipients and their open
  // frame posts (a stop goes after the last frame).
  end() {
    if (!this.sharing || !this.sessionId) return { action: "reset" };
    if (this.ending) return { action: "wait" };
    this.ending = true;
    return { action: "stop", sessionId: this.sessionId, targets: this.targets, inFlight: this.inFlight };
  }

  // Back to neither sharing nor watching; the request offered last stays
  // known (the pop-out viewer is opened for its sender).
  clear() {
    this.sessionId = null;
    this.sharing = false;
    this.ending = false;
    this.targets = [];
  }

  // ------------------------------------------------------------ frames

  // Every recipient still has its previous picture open.
  get allBusy() {
    return this.targets.every((t) => this.inFlight.has(targetKey(t)));
  }

  // Posts one frame to every recipient without an open post:
  // post(target) -> Promise.
  sendFrame(post) {
    const inFlight = this.inFlight;
    for (const t of this.targets) {
      const key = targetKey(t);
      if (inFlight.has(key)) continue;
      const open = post(t).finally(() => { if (inFlight.get(key) === open) inFlight.delete(key); });
      inFlight.set(key, open);
    }
  }

  // ------------------------------------------------------------ receiving

  // What a "screenshare_request" event means here: "offer" (another client
  // asks this page to watch), "accepted" or "rejected" (a viewer answered
  // the share this page sends), or null (it is not for this page's share).
  request({ sessionId, sender, status }) {
    const id = String(sessionId ?? "").toLowerCase();
    if (status === "pending") {
      this.offer = { id, sender: String(sender ?? "") };
      return "offer";
    }
    if (!this.sharing || this.ending || !this.sessionId || id !== this.sessionId) return null;
    return status === "accepted" || status === "rejected" ? status : null;
  }

  // The user declined the offer `id`: it is forgotten unless another came meanwhile.
  declined(id) {
    if (this.offer.id === id) this.offer = { id: null, sender: null };
  }

  // The user accepted the offer `id`: the page watches it.
  watch(id) {
    this.sessionId = id;
    this.sharing = false;
  }

  // A frame is shown when this page watches and it comes from the sender
  // whose request was accepted.
  showsFrameOf(sender) {
    return !this.sharing && !!this.sessionId && sender === this.offer.sender;
  }

  // A stop ends the session when it comes from the sender watched or from
  // the client chosen (to whom this page shares).
  endsWith(sender, chosenName) {
    return !!this.sessionId && (sender === this.offer.sender || sender === chosenName);
  }
}
