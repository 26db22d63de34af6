// Shared pieces of the browser tests: the real program with a home of its
// own, a plain page server on another port, and Debian's Chromium.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { createServer } from 'node:http';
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
    stop: () => new Promise((r) => { child.once('exit', r); child.kill('SIGKILL'); }),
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

// `extraArgs`: further Chromium switches, e.g. for fake capture devices.
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic',
           '--no-first-run', '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}
