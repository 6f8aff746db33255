// Side by side: a local relay (bench/flood_relay.mjs) floods signed events (20,000 by default) to one subscription, and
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
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { channel, makeSample, startRelay } from './flood_relay.mjs';

const here = dirname(fileURLToPath(import.meta.url));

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

const sample = makeSample(driver, count);
const relay = await startRelay({ sample });
const { url } = relay;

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
relay.child.kill('SIGKILL');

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
