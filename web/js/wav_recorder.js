// The microphone recorder of the walkie-talkie: raw samples through the audio
// processing graph, handed back as a mono 16-bit PCM WAV.

// Mono 16-bit PCM WAV of the float samples; little-endian throughout.
export function encodeWAV(samples, sampleRate) {
  const n = samples.length;
  const view = new DataView(new ArrayBuffer(44 + 2 * n));
  const text = (offset, s) => { for (let i = 0; i < s.length; i++) view.setUint8(offset + i, s.charCodeAt(i)); };
  text(0, "RIFF");
  view.setUint32(4, 36 + 2 * n, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, 2 * n, true);
  for (let i = 0; i < n; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    // setInt16 truncates toward zero.
    view.setInt16(44 + 2 * i, s < 0 ? s * 32768 : s * 32767, true);
  }
  return view;
}

// Records the microphone as raw samples until stopped.
export class WavRecorder {
  constructor() {
    this.context = null;
    this.stream = null;
    this.node = null;
    this.chunks = [];
    this.sampleRate = 44100;
  }

  async start() {
    this.chunks = [];
    this.stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
    });
    this.context = new AudioContext();
    this.sampleRate = this.context.sampleRate;
    const source = this.context.createMediaStreamSource(this.stream);
    this.node = this.context.createScriptProcessor(4096, 1, 1);
    this.node.onaudioprocess = (e) => this.chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
    source.connect(this.node);
    // The processor writes nothing to its output, so nothing is heard.
    this.node.connect(this.context.destination);
    if (this.context.state === "suspended") await this.context.resume();
  }

  // Closes microphone and audio context; returns the recording as WAV data.
  stop() {
    if (this.node) {
      this.node.onaudioprocess = null;
      this.node.disconnect();
    }
    if (this.stream) this.stream.getTracks().forEach((t) => t.stop());
    if (this.context) this.context.close().catch(() => {});
    this.node = null;
    this.stream = null;
    this.context = null;
    const total = this.chunks.reduce((sum, c) => sum + c.length, 0);
    const samples = new Float32Array(total);
    let at = 0;
    for (const c of this.chunks) {
      samples.set(c, at);
      at += c.length;
    }
    this.chunks = [];
    return new Blob([encodeWAV(samples, this.sampleRate)], { type: "audio/wav" });
  }
}
