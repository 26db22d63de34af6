// The sharer's picture loop: draws the captured screen onto a canvas every
// 160 ms at the capture's full size and hands each picture on as JPEG data
// (Base64, without the "data:" prefix).
const FRAME_PERIOD_MS = 160;
const JPEG_QUALITY = 0.8;

export class FrameCapture {
  // onFrame(base64): a picture is ready. ready(): false skips this picture
  // (every recipient still has the previous one open). onEnded(): the
  // capture stream has ended.
  constructor({ onFrame, ready, onEnded }) {
    this.onFrame = onFrame;
    this.ready = ready;
    this.onEnded = onEnded;
    this.stream = null;  // the screen capture of the running share
    this.canvas = null;
    this.video = null;   // the off-page video element the loop draws from
    this.timer = null;
  }

  // The loop paces the pictures itself: no event tells when the captured
  // screen has changed. Starting stops an earlier loop.
  start() {
    this.stop();
    if (!this.stream) return;
    if (!this.canvas) this.canvas = document.createElement("canvas");
    const video = document.createElement("video");
    video.autoplay = true;
    video.playsInline = true;
    video.muted = true;
    this.video = video;
    video.onloadedmetadata = () => {
      if (this.video !== video) return;
      video.play().catch((err) => console.log(err));
      this.canvas.width = video.videoWidth;
      this.canvas.height = video.videoHeight;
      this.timer = setInterval(() => this.tick(), FRAME_PERIOD_MS);
    };
    video.srcObject = this.stream;
  }

  stop() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    if (this.video) {
      this.video.onloadedmetadata = null;
      this.video.srcObject = null;
      this.video = null;
    }
  }

  // Stops the loop and the capture itself.
  release() {
    this.stop();
    if (this.stream) this.stream.getTracks().forEach((t) => t.stop());
    this.stream = null;
  }

  tick() {
    if (!this.stream || !this.stream.active) {
      this.onEnded();
      return;
    }
    if (!this.ready()) return;
    const { video, canvas } = this;
    if (!video || !video.videoWidth) return;
    // A captured window may change its size; the picture keeps the full size.
    if (canvas.width !== video.videoWidth || canvas.height !== video.videoHeight) {
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
    }
    canvas.getContext("2d").drawImage(video, 0, 0, canvas.width, canvas.height);
    // Encoded right here: toBlob would wait for idle time, which a busy page
    // hands out only after seconds, so the pictures would lag far behind.
    const url = canvas.toDataURL("image/jpeg", JPEG_QUALITY);
    this.onFrame(url.slice(url.indexOf(",") + 1));
  }
}
