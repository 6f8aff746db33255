// Times the reference ACP SDK's own client (@agentclientprotocol/sdk 2.12: `client().connect`,
// which replaced ClientSideConnection) on what bench/acp_bench.cpp times in our agent client,
// against the same SDK agent (tests/peers/acp_agent.mjs) over its stdin/stdout:
//   - the round trip of one request ("_bench/echo"), awaited one after the other;
//   - "session/update" notifications read per second while a request ("_bench/flood") waits for
//     its answer.
//
// Run (after `npm ci` in tests/peers, which scripts/install-deps.sh does):
//   node bench/acp_sdk_client_bench.mjs
// and compare with the Release build of the C++ benchmarks:
//   bash scripts/build.sh Release tavrel_bench && build/release/bench/tavrel_bench --benchmark_filter=Acp
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { Readable, Writable } from 'node:stream';
import { fileURLToPath } from 'node:url';
import * as acp from '../tests/peers/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js';

const peers = join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'peers');
const agent = spawn(process.execPath, [join(peers, 'acp_agent.mjs')], { stdio: ['pipe', 'pipe', 'inherit'] });

let updates = 0;
const app = acp
  .client({ name: 'bench' })
  .onNotification(acp.methods.client.session.update, () => {
    updates++;
  });
const connection = app.connect(acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout)));
const peer = connection.agent;
await peer.request(acp.methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });

const now = () => process.hrtime.bigint();
const seconds = (from) => Number(now() - from) / 1e9;

// Round trip: the mean over sequential requests, after a warm-up.
const ROUND_TRIPS = 20000;
for (let i = 0; i < 2000; i++) await peer.request('_bench/echo', { i });
let start = now();
for (let i = 0; i < ROUND_TRIPS; i++) await peer.request('_bench/echo', { i });
const roundTripUs = (seconds(start) / ROUND_TRIPS) * 1e6;

// Updates while a request waits: notifications handled from the request's start to its answer.
const FLOOD = 20000;
const ROUNDS = 10;
await peer.request('_bench/flood', { count: FLOOD });
updates = 0;
start = now();
for (let i = 0; i < ROUNDS; i++) await peer.request('_bench/flood', { count: FLOOD });
const elapsed = seconds(start);
if (updates !== FLOOD * ROUNDS) throw new Error(`read ${updates} updates, expected ${FLOOD * ROUNDS}`);
const updatesPerSecond = updates / elapsed;

console.log(JSON.stringify({ roundTripUs: +roundTripUs.toFixed(2), updatesPerSecond: Math.round(updatesPerSecond) }));
console.log(`round trip of a request: ${roundTripUs.toFixed(1)} µs`);
console.log(`session/update notifications read while a request waits: ${Math.round(updatesPerSecond)} per second`);
connection.close();
agent.kill();
process.exit(0);
