// Our relay client under pressure, against the flood relay (bench/flood_relay.mjs) with a slow
// consumer: the driver (build/release/bench/relay_flood_driver) is a main loop that spends
// --consumer-us microseconds on every event it is handed, and reports how many it was handed in
// all, how many distinct ones, and its peak resident memory.
//
// Scenarios, each run once:
//   flood-20k, flood-200k   20,000 and 200,000 events with the slow consumer: every event must
//                           be handed over exactly once (deliveries = distinct = count);
//   kill-restart            200,000 events; the relay is killed (SIGKILL) after sending 100,000
//                           and started again on the same port: nothing may be lost or repeated;
//   content-15mb            80 frames of 15 MB content before 2,000 events;
//   tags-15mb               64 frames of 2.5 million one-letter tags before 2,000 events;
//   tags-max                200 frames of one-letter tags just under the 512 KiB message limit
//                           before 2,000 events (parsed in full, unlike the two above).
//
// Run (after `npm ci` in tests/peers):
//   scripts/build.sh Release relay_flood_driver
//   node bench/relay_pressure_bench.mjs [--consumer-us 50] [--only <scenario>] [--driver <path>]
// Exit status 0 when every scenario handed each event over exactly once.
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
const consumerUs = option('--consumer-us', '50');
const only = option('--only', undefined);
const driver = option('--driver', join(here, '..', 'build', 'release', 'bench', 'relay_flood_driver'));
if (!existsSync(driver)) {
  console.error(`${driver} is missing: scripts/build.sh Release relay_flood_driver`);
  process.exit(1);
}

const scenarios = [
  { name: 'flood-20k', count: 20000 },
  { name: 'flood-200k', count: 200000 },
  { name: 'kill-restart', count: 200000, killAfter: 100000 },
  { name: 'content-15mb', count: 2000, junk: 'content:80' },
  { name: 'tags-15mb', count: 2000, junk: 'tags:64' },
  { name: 'tags-max', count: 2000, junk: 'tagsmax:200' },
];

function runDriver(url, count) {
  return new Promise((resolve) => {
    const args = [url, channel, String(count), '--consumer-us', consumerUs, '--settle-ms', '3000'];
    const child = spawn(driver, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
    });
    child.on('close', (status) => {
      let report = {};
      try {
        report = JSON.parse(out.trim().split('\n').pop() ?? '');
      } catch {
        // reported as a failure below
      }
      resolve({ status, ...report });
    });
  });
}

let allExact = true;
console.log(`consumer ${consumerUs} µs per event; Release build; node ${process.version}`);
for (const s of scenarios) {
  if (only && s.name !== only) continue;
  const sample = makeSample(driver, s.count);
  let relay = await startRelay({ sample, junk: s.junk, killAfter: s.killAfter });
  const { port } = relay;
  let restarts = 0;
  if (s.killAfter !== undefined) {
    // The relay comes back on the same port once it has been killed.
    relay.child.once('exit', async () => {
      restarts += 1;
      relay = await startRelay({ sample, port });
    });
  }
  const r = await runDriver(relay.url, s.count);
  relay.child.kill('SIGKILL');
  const exact = r.status === 0 && r.received === s.count && r.delivered === s.count;
  allExact &&= exact;
  console.log(
    `${s.name.padEnd(13)} events ${String(s.count).padStart(6)}  delivered ${String(r.delivered).padStart(6)}` +
      `  distinct ${String(r.received).padStart(6)}  duplicates ${String(r.duplicates).padStart(6)}` +
      `  relay restarts ${restarts}  ${(r.ms / 1000).toFixed(1).padStart(6)} s` +
      `  peak RSS ${(r.peak_rss_kb / 1024).toFixed(0).padStart(5)} MB  ${exact ? 'exactly once' : 'NOT EXACT'}`,
  );
}
process.exit(allExact ? 0 : 1);
