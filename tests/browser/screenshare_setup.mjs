// Two programs, the discovery server and Chromium for the screen-sharing
// tests, plus clients of other kinds spoken to over raw TCP.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createConnection, createServer } from 'node:net';
import { startGroup } from './group.mjs';
import { framed, launchBrowser, waitFor } from './helpers.mjs';

// The fake capture device hands out the requesting tab, so the picture is
// page A itself at its viewport size.
const CAPTURE = ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream=display-media-type=browser'];
export const VIEWPORT = { width: 1280, height: 720 };
// Headless Chromium draws in software; the pages' blur effects and endless
// animations would take the time that capture, encoding and display need.
const FLAT = '*, *::before, *::after { animation: none !important; transition: none !important; backdrop-filter: none !important; filter: none !important; }';

export const listed = async (program, name) => JSON.stringify(await (await program.api('/api/peers')).json()).includes(name);

// A ("Anna", peer port 12345) and B ("Bea", 12346), each with its page in a
// browser context of its own (as on two machines), on the BILDSCHIRM tab.
export async function startPair() {
  const s = {};
  // Both list each other: B's consent answer finds A by its name.
  s.group = await startGroup(['Anna', 'Bea']);
  [s.a, s.b] = s.group.programs;
  s.browser = await launchBrowser({ fakeMedia: false, extraArgs: CAPTURE });
  s.contextA = await s.browser.newContext({ viewport: VIEWPORT });
  s.contextB = await s.browser.newContext({ viewport: VIEWPORT });
  s.pageA = await s.contextA.newPage();
  s.pageB = await s.contextB.newPage();
  await s.pageA.goto(s.a.url + '/');
  await s.pageB.goto(s.b.url + '/');
  for (const page of [s.pageA, s.pageB]) {
    await page.addStyleTag({ content: FLAT });
    await page.locator('.client-card').first().waitFor();
    await page.click('#tab-screen-mode');
  }
  // Something on A's page changes with every painted frame, so the
  // captured picture changes over time.
  await s.pageA.evaluate(() => {
    const tick = document.createElement('div');
    tick.style.cssText = 'position:fixed;left:0;top:0;z-index:99999;font:48px monospace;background:#fff;color:#000';
    document.body.append(tick);
    const paint = () => { tick.textContent = String(performance.now().toFixed(1)); requestAnimationFrame(paint); };
    paint();
  });
  s.stop = async () => {
    await s.browser?.close();
    for (const p of [s.a, s.b]) {
      try { process.kill(p.child.pid, 'SIGCONT'); } catch {}
    }
    await s.group.stop();
  };
  return s;
}

// A client of another kind: writes packets to a program's listener.
export function rawPeer(port) {
  const socket = createConnection(port, '127.0.0.1');
  socket.on('error', () => {});
  socket.on('data', () => {});
  return {
    send(packet) { socket.write(framed(packet)); },
    replies: new Promise((resolve) => socket.once('data', (d) => resolve(d.subarray(4).toString()))),
    close: () => socket.destroy(),
  };
}

// A listening client of another kind that only collects what it is sent.
export async function collectingPeer() {
  const packets = [];
  const server = createServer((socket) => {
    let buf = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      // Like every client that speaks plain packets only, it closes a
      // connection whose first frame is over the limit: so it hangs up on an
      // encrypted client's handshake, which then comes back in plain packets.
      if (buf.length >= 4 && buf.readUInt32BE(0) > 50 * 1024 * 1024) { socket.destroy(); return; }
      while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
        const n = buf.readUInt32BE(0);
        packets.push(JSON.parse(buf.subarray(4, 4 + n).toString()));
        buf = buf.subarray(4 + n);
      }
    });
    socket.on('error', () => {});
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, packets, close: () => server.close() };
}

// Every POST to the screen-share API from a page, and how many frame posts
// each recipient has open at once.
export function watchPackets(page) {
  const sent = [];
  const open = new Map();
  const maxOpen = new Map();
  const frameTarget = new Map();
  const since = new Map();  // open frame posts: when they went out
  page.on('request', (req) => {
    if (!req.url().endsWith('/api/screenshare/send')) return;
    const body = req.postDataJSON();
    sent.push(body);
    if (body.type !== 'screenShareFrame') return;
    frameTarget.set(req, body.targetName);
    since.set(req, Date.now());
    open.set(body.targetName, (open.get(body.targetName) ?? 0) + 1);
    maxOpen.set(body.targetName, Math.max(maxOpen.get(body.targetName) ?? 0, open.get(body.targetName)));
  });
  const done = (req) => {
    const target = frameTarget.get(req);
    if (target === undefined) return;
    frameTarget.delete(req);
    since.delete(req);
    open.set(target, open.get(target) - 1);
  };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  const oldestOpen = () => Math.max(0, ...[...since.values()].map((t) => Date.now() - t));
  return { sent, open, maxOpen, oldestOpen };
}

// A client in the group whose link never opens: its listener accepts nobody
// and its one-place queue is taken, so every connection attempt hangs until
// the sender's connect time limit (3 s).
export async function stalledPeer(id, name) {
  const py = spawn('python3', ['-c', [
    'import socket, sys, time',
    's = socket.socket()',
    "s.bind(('127.0.0.1', 0))",
    's.listen(0)',
    'print(s.getsockname()[1], flush=True)',
    'sys.stdin.read()',
  ].join('\n')], { stdio: ['pipe', 'pipe', 'ignore'] });
  const port = Number(await new Promise((r) => py.stdout.once('data', (d) => r(String(d).trim()))));
  const filler = createConnection(port, '127.0.0.1');
  filler.on('error', () => {});
  await new Promise((r) => filler.once('connect', r));
  await register(id, name, port);
  return { port, close: () => { filler.destroy(); py.kill(); } };
}

// Enters a client of another kind into the test group.
export async function register(id, name, port) {
  const res = await fetch('http://127.0.0.1:8700/register', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ group_id: 'Team', peer: { id, name, ip: '127.0.0.1', port } }),
  });
  assert.ok(res.status === 200 || res.status === 412, `register: ${res.status}`);
}

// A polls the discovery server and its page shows `name`.
export async function showOnPage(program, page, name) {
  await program.join();
  assert.ok(await waitFor(() => listed(program, name)));
  await page.evaluate(async () => (await import('/js/clients.js')).fetchPeers());
  await page.locator('.client-card', { hasText: name }).waitFor();
}
