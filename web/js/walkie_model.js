// The push-to-talk button of the walkie-talkie without the page: whether a
// recording is opening the microphone, running or not; how the user's
// gestures (click, hold, release, touch) turn into starting and stopping;
// and which received voice message plays. It knows no page, no microphone
// and no clock: the view passes the time in and does what an answer names.

// A hold of the button longer than this records until the release.
export const HOLD_MS = 300;
// A shorter recording is dropped rather than sent.
export const MIN_RECORDING_MS = 1000;

export class PushToTalk {
  constructor() {
    this.phase = "idle";          // "idle", "opening" (the microphone) or "recording"
    this.stopWhenOpen = false;    // released while the microphone was opening
    this.startedAt = 0;
    this.seconds = 0;             // the recording's counter, one step a second
    this.holdMode = false;        // recording while the button is held
    this.ignoreNextClick = false; // a press that ended a recording is followed by its click
    this.playing = null;          // the file name of the voice message playing
  }

  get busy() {
    return this.phase !== "idle";
  }

  // ------------------------------------------------------------ recording

  // A recording is to start: false when one runs or opens already.
  begin() {
    if (this.busy) return false;
    this.phase = "opening";
    this.stopWhenOpen = false;
    return true;
  }

  // The microphone could not be opened.
  failed() {
    this.phase = "idle";
    this.stopWhenOpen = false;
  }

  // The microphone is open at `now`; true when a release came meanwhile, so
  // the recording is to end at once.
  opened(now) {
    this.phase = "recording";
    this.startedAt = now;
    this.seconds = 0;
    const stop = this.stopWhenOpen;
    this.stopWhenOpen = false;
    return stop;
  }

  // One more second of recording; the new count.
  tick() {
    return ++this.seconds;
  }

  // The user ends the recording at `now`: "later" (the microphone is still
  // opening; it ends once open), "none" (nothing records), "short" (too
  // short, dropped) or "send".
  stop(now) {
    if (this.phase === "opening") {
      this.stopWhenOpen = true;
      return "later";
    }
    if (this.phase !== "recording") return "none";
    this.phase = "idle";
    return now - this.startedAt < MIN_RECORDING_MS ? "short" : "send";
  }

  // ------------------------------------------------------------ gestures
  // Each returns what the view does: "start", "stop", "arm" (start the hold
  // timer) or "none".

  // The main button went down. A press during a clicked recording ends it.
  press() {
    if (this.busy && !this.holdMode) {
      this.ignoreNextClick = true;
      return "stop";
    }
    return "arm";
  }

  // The button has been held for HOLD_MS: it records until the release.
  held() {
    this.holdMode = true;
    return "start";
  }

  // The button went up, or the pointer left it (`leaving`): no click follows
  // a leave that would end hold mode.
  release(leaving) {
    if (!this.holdMode || !this.busy) return "none";
    if (leaving) this.holdMode = false;
    return "stop";
  }

  // A click (after a press shorter than the hold) starts or ends a recording;
  // the click that follows a hold or a press that ended a recording does nothing.
  click() {
    if (this.ignoreNextClick) {
      this.ignoreNextClick = false;
      return "none";
    }
    if (this.holdMode) {
      this.holdMode = false;
      return "none";
    }
    return this.busy ? "stop" : "start";
  }

  // A touch records until it ends; no click follows a touch.
  touchStart() {
    this.holdMode = true;
    return "start";
  }

  touchEnd() {
    const action = this.busy ? "stop" : "none";
    this.holdMode = false;
    return action;
  }

  // ------------------------------------------------------------ playback

  play(file) {
    this.playing = file;
  }

  // Playback of `file` ended or failed; a later one keeps playing.
  stopped(file) {
    if (this.playing === file) this.playing = null;
  }
}
