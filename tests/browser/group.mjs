// The fixture of the tests with several programs: the discovery server and
// one program per name, all in one group, each listing every other one.
import assert from 'node:assert/strict';
import { startDiscovery, startProgram, waitFor } from './helpers.mjs';

const DISCOVERY_URL = 'http://localhost:8700';

// names[i] gets web port 8080 + i (the programs start one after another, each
// takes the first free one) and peer port 12345 + i. Each program has
// `join(group, name)`: saves its settings again, by default into the group
// under its own name (a second save with the same peer port keeps the
// listener). `restart(i)` starts a stopped program again on its home.
export async function startGroup(names, { group = 'Team' } = {}) {
  const discovery = await startDiscovery();
  const programs = [];
  const stop = async () => {
    for (const p of programs) await p.stop();
    discovery.stop();
  };
  const member = (program, i) => Object.assign(program, {
    name: names[i],
    peerPort: 12345 + i,
    async join(groupID = group, name = names[i]) {
      const res = await program.api('/api/settings', { PeerName: name, GroupID: groupID, Port: 12345 + i, DiscoveryURL: DISCOVERY_URL });
      assert.equal(res.status, 200);
    },
  });
  const restart = async (i) => {
    programs[i] = member(await startProgram(8080 + i, programs[i].home), i);
    return programs[i];
  };
  try {
    for (let i = 0; i < names.length; i++) programs.push(member(await startProgram(8080 + i), i));
    for (let i = names.length - 1; i >= 0; i--) await programs[i].join();
    // A save polls the discovery server at once; a program that polled before
    // the others had registered saves again rather than waiting for its next
    // round.
    const seesAll = async (p) => {
      const peers = JSON.stringify(await (await p.api('/api/peers')).json());
      return names.every((n) => n === p.name || peers.includes(n));
    };
    const allSeeAll = async () => (await Promise.all(programs.map(seesAll))).every(Boolean);
    let seen = false;
    for (let round = 0; round < 6 && !seen; round++) {
      seen = await waitFor(allSeeAll, 5000);
      if (!seen) for (const p of programs) if (!(await seesAll(p))) await p.join();
    }
    assert.ok(seen, 'the programs did not find each other');
    return { discovery, programs, restart, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

// The page of `program` in `context` (a browser or a browser context), once
// its event stream is open: events sent before a page listens are lost to it.
export async function openPage(context, program, { viewport = { width: 1280, height: 900 } } = {}) {
  const page = await context.newPage({ viewport });
  await page.goto(program.url + '/');
  await page.locator('.console-line', { hasText: 'Live-Verbindung zum Server hergestellt.' }).waitFor();
  return page;
}
