// Side by side: a local relay floods signed events (20,000 by default) to one subscription, and
// two clients count them: our relay client (the C++ relay handle, through
// build/release/bench/relay_flood_driver; every event deduplicated and verified before it reaches
// the driver's loop) and nostr-tools' `Relay` (bench/nostr_tools_flood_client.mjs; it verifies
// every event too). This script runs the relay and times both clients the same way: the wall
// time from starting the client process to its exit, and the client's own time from subscribing
// to the last event.
//
// Run (after `npm ci` in tests/peers, which scripts/install-deps.sh does):
//   scripts/build.sh Release relay_flood_driver
//   node bench/relay_flood_bench.mjs [--count 20000] [--runs 3] [--driver <path>] [--workers N]
// --workers gives our client's runtime that many worker threads (default: the kit's default, one
// per hardware thread).
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from '../tests/peers/node_modules/ws/wrapper.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const channel = '3f2504e0-4f89-41d3-9a0c-0305e82c3301';

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const count = Number(option('--count', '20000'));
const runs = Number(option('--runs', '3'));
const driver = option('--driver', join(here, '..', 'build', 'release', 'bench', 'relay_flood_driver'));
const workers = option('--workers', undefined);
if (!existsSync(driver)) {
  console.error(`${driver} is missing: scripts/build.sh Release relay_flood_driver`);
  process.exit(1);
}

// The sample: signed by our driver (fast), verified independently by nostr-tools on its side.
const sample = join(tmpdir(), `tavrel-relay-flood-${count}.jsonl`);
if (!existsSync(sample)) {
  const made = spawnSync(driver, ['--generate', String(count), channel, sample], { stdio: 'inherit' });
  if (made.status !== 0) process.exit(1);
}
const lines = readFileSync(sample, 'utf8').split('\n').filter((l) => l.length > 0);
const createdAt = lines.map((l) => JSON.parse(l).created_at);

// The flood relay: a NIP-42 challenge on connect, any AUTH accepted, and every REQ answered with
// the sample's events from the filter's "since" on (like a relay's stored events, so that a
// client that resubscribes after losing events gets them from that time again) and EOSE. Other
// filter members are not applied: every client here subscribes to the sample's one channel.
const server = createServer();
const wss = new WebSocketServer({ server, maxPayload: 16 << 20 });
wss.on('connection', (socket) => {
  socket.send(JSON.stringify(['AUTH', randomBytes(16).toString('hex')]));
  socket.on('message', (data) => {
    let msg;
    try {
      msg = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    if (msg[0] === 'AUTH') {
      socket.send(JSON.stringify(['OK', msg[1]?.id ?? '', true, '']));
    } else if (msg[0] === 'REQ') {
      const prefix = `["EVENT",${JSON.stringify(msg[1])},`;
      const since = Number.isInteger(msg[2]?.since) ? msg[2].since : 0;
      lines.forEach((line, i) => {
        if (createdAt[i] >= since) socket.send(`${prefix}${line}]`);
      });
      socket.send(JSON.stringify(['EOSE', msg[1]]));
    }
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `ws://127.0.0.1:${server.address().port}`;

function runClient(command, args) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
    });
    child.on('close', (status) => {
      const wallMs = Number(process.hrtime.bigint() - started) / 1e6;
      const last = out.trim().split('\n').pop() ?? '';
      let report = { received: 0, ms: NaN };
      try {
        report = JSON.parse(last);
      } catch {
        // reported below as a failure
      }
      resolve({ status, wallMs, ...report });
    });
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const clients = [
  {
    name: 'tavrel relay client (C++)',
    command: driver,
    args: [url, channel, String(count), ...(workers ? [workers] : [])],
  },
  {
    name: 'nostr-tools Relay (Node)',
    command: process.execPath,
    args: [join(here, 'nostr_tools_flood_client.mjs'), url, channel, String(count)],
  },
];
const results = [];
for (const client of clients) {
  const samples = [];
  for (let i = 0; i < runs; i++) {
    const r = await runClient(client.command, client.args);
    if (r.status !== 0 || r.received !== count) {
      console.error(`${client.name}: run ${i + 1} delivered ${r.received} of ${count} (status ${r.status})`);
    }
    samples.push(r);
  }
  results.push({
    name: client.name,
    delivered: Math.min(...samples.map((s) => s.received)),
    ms: median(samples.map((s) => s.ms)),
    wallMs: median(samples.map((s) => s.wallMs)),
  });
}
wss.close();
server.close();

console.log(
  `${count} events, median of ${runs} run(s) each, node ${process.version}, ` +
    `our runtime's worker threads: ${workers ?? 'default'}`,
);
for (const r of results) {
  const perSecond = Math.round((r.delivered / r.ms) * 1000);
  console.log(
    `${r.name.padEnd(28)} delivered ${String(r.delivered).padStart(6)}  ` +
      `subscribe→last ${r.ms.toFixed(1).padStart(9)} ms (${String(perSecond).padStart(7)} events/s)  ` +
      `process wall ${r.wallMs.toFixed(1).padStart(9)} ms`,
  );
}
const [ours, theirs] = results;
console.log(
  `ratio (nostr-tools / ours): subscribe→last ${(theirs.ms / ours.ms).toFixed(1)}x, ` +
    `process wall ${(theirs.wallMs / ours.wallMs).toFixed(1)}x`,
);
process.exit(ours.delivered === count && theirs.delivered === count ? 0 : 1);
