// Speed and time left of a running transfer. The speed is an exponential
// average over a few seconds of byte counts, so the numbers move calmly
// instead of jumping with every progress report.

const SMOOTHING_MS = 3000;  // time constant of the average
const MIN_STEP_MS = 200;    // closer samples carry mostly timer noise
export const STALL_MS = 3000;        // no new bytes this long: the transfer "stockt"
export const INTERRUPTED_MS = 30000; // no new bytes this long: it is "unterbrochen"

export class RateMeter {
  constructor() {
    this.rate = null;  // bytes per second, null until two samples are in
    this.lastAt = null;
    this.lastBytes = 0;
    this.seenBytes = null;
    this.movedAt = null;  // when the byte count last changed
    this.addedAt = null;  // the time of the latest add()
  }

  // The transfer has reached `bytes` at time `at` (ms). Called on progress
  // reports and on a timer, so a stalled transfer slows down in the display.
  add(bytes, at = performance.now()) {
    this.addedAt = at;
    if (bytes !== this.seenBytes) {
      this.seenBytes = bytes;
      this.movedAt = at;
    }
    if (this.lastAt === null) {
      this.lastAt = at;
      this.lastBytes = bytes;
      return;
    }
    const step = at - this.lastAt;
    if (step < MIN_STEP_MS) return;
    const sample = (Math.max(0, bytes - this.lastBytes) * 1000) / step;
    const weight = 1 - Math.exp(-step / SMOOTHING_MS);
    this.rate = this.rate === null ? sample : this.rate + weight * (sample - this.rate);
    this.lastAt = at;
    this.lastBytes = bytes;
  }

  // "1.2 MB/s · noch 14 s", or "" while nothing can be said yet. A transfer
  // without new bytes for a few seconds "stockt" instead of promising a
  // time; after half a minute it is "unterbrochen" until bytes come again.
  // `now` defaults to the time of the latest add().
  text(done, total, now = this.addedAt) {
    const still = this.movedAt === null ? 0 : now - this.movedAt;
    if (still >= INTERRUPTED_MS) return "unterbrochen";
    if (still >= STALL_MS) return "stockt";
    if (this.rate === null) return "";
    const speed = formatRate(this.rate);
    if (this.rate < 1 || !(total > done)) return speed;
    return `${speed} · ${formatTimeLeft((total - done) / this.rate)}`;
  }
}

export function formatRate(bytesPerSecond) {
  const units = ["B/s", "KB/s", "MB/s", "GB/s"];
  let value = Math.max(0, bytesPerSecond);
  let i = 0;
  while (value >= 1024 && i < units.length - 1) {
    value /= 1024;
    i++;
  }
  return `${value < 100 && i > 0 ? value.toFixed(1) : Math.round(value)} ${units[i]}`;
}

// Seconds are shown exactly only near the end; further out the text moves in
// coarser steps so it does not flicker.
export function formatTimeLeft(seconds) {
  const s = Math.max(1, Math.ceil(seconds));
  if (s < 10) return `noch ${s} s`;
  if (s < 90) return `noch ${Math.ceil(s / 5) * 5} s`;
  const minutes = Math.round(s / 60);
  if (minutes < 60) return `noch ${minutes} min`;
  const hours = Math.floor(minutes / 60);
  return minutes % 60 ? `noch ${hours} h ${minutes % 60} min` : `noch ${hours} h`;
}
