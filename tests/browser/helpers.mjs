// Shared pieces of the browser tests: the real program with a home of its
// own, a plain page server on another port, Debian's Chromium, packets as a
// client of another kind writes them, and a tone to send or stream.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { createServer } from 'node:http';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const build = process.env.QUORVA_BUILD ?? join(import.meta.dirname, '..', '..', 'build');

export async function waitFor(check, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      if (await check()) return true;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

// Starts build/quorva with a home of its own (fresh unless given); resolves
// once "/" answers on `port`.
export async function startProgram(port = 8080, home = mkdtempSync(join(tmpdir(), 'quorva-browser-'))) {
  const child = spawn(join(build, 'quorva'), [], { env: { ...process.env, HOME: home }, stdio: 'ignore' });
  const up = await waitFor(async () => (await fetch(`http://127.0.0.1:${port}/`)).ok);
  if (!up) throw new Error('program did not start');
  const url = `http://localhost:${port}`;
  return {
    child, home, port, url,
    folder: join(home, 'Downloads', 'Folvet'),
    // Stopping a program that has ended already returns at once.
    stop: () => new Promise((r) => {
      if (child.exitCode !== null || child.signalCode !== null) return r();
      child.once('exit', r);
      child.kill('SIGKILL');
    }),
    api: (path, body) => fetch(`http://127.0.0.1:${port}${path}`, body === undefined ? {} :
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }),
  };
}

// The bundled discovery server on its default port.
export async function startDiscovery(port = 8700) {
  const child = spawn(join(build, 'tools', 'discovery-server', 'quorva-discovery'), ['--port', String(port)], { stdio: 'ignore' });
  const up = await waitFor(async () => (await fetch(`http://127.0.0.1:${port}/api/all_peers`)).ok);
  if (!up) throw new Error('discovery server did not start');
  return { stop: () => child.kill('SIGKILL') };
}

// Serves one HTML page on a free port of its own.
export async function servePage(html) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

// Fake media devices stand in for microphone and screen; `extraArgs` adds
// switches, `fakeMedia: false` leaves the browser without any microphone.
export async function launchBrowser({ fakeMedia = true, extraArgs = [] } = {}) {
  const media = fakeMedia ? ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] : [];
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic',
           '--no-first-run', '--disable-component-update', '--disable-sync', ...media, ...extraArgs],
  });
}

// One packet as it goes over a peer connection: a 4-byte big-endian length,
// then the JSON body.
export function framed(packet) {
  const body = Buffer.from(JSON.stringify(packet));
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  return Buffer.concat([head, body]);
}

// A client of another kind that sends one packet to a program's listener;
// resolves at the first reply.
export function sendPacket(port, packet) {
  return new Promise((resolve, reject) => {
    const socket = createConnection(port, '127.0.0.1', () => socket.write(framed(packet)));
    socket.on('data', () => { socket.end(); resolve(); });
    socket.on('error', reject);
  });
}

// The port a program listens on for other clients.
export async function peerPort(program) {
  return (await (await program.api('/api/status')).json()).Port;
}

// A mono 16-bit WAV of `seconds` of a sine tone.
export function toneWav(seconds, { rate = 16000, hz = 1000, amplitude = 20000 } = {}) {
  const n = Math.round(seconds * rate);
  const wav = Buffer.alloc(44 + 2 * n);
  wav.write('RIFF', 0); wav.writeUInt32LE(36 + 2 * n, 4); wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16); wav.writeUInt16LE(1, 20); wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24); wav.writeUInt32LE(rate * 2, 28); wav.writeUInt16LE(2, 32); wav.writeUInt16LE(16, 34);
  wav.write('data', 36); wav.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) wav.writeInt16LE(Math.round(amplitude * Math.sin((2 * Math.PI * hz * i) / rate)), 44 + 2 * i);
  return wav;
}
