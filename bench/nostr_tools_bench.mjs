// Times in nostr-tools the operations bench/nostr_bench.cpp times in our Nostr layer: event id,
// signing, verification, and NIP-44 v2 encrypt/decrypt of a 1 KiB text, on the same sample.
//
// Run (after `npm ci` in tests/peers, which scripts/install-deps.sh does):
//   node bench/nostr_tools_bench.mjs
// and compare with the Release build of the C++ benchmarks:
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_BUILD_TESTS=OFF
//   cmake --build build-rel --target tavrel_bench && build-rel/bench/tavrel_bench --benchmark_filter='Event|Nip44'
import { finalizeEvent, getEventHash, verifyEvent } from '../tests/peers/node_modules/nostr-tools/lib/esm/pure.js';
import * as nip44 from '../tests/peers/node_modules/nostr-tools/lib/esm/nip44.js';
import { hexToBytes } from '../tests/peers/node_modules/nostr-tools/lib/esm/utils.js';

const sk = hexToBytes('67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa');
const template = {
  kind: 9,
  created_at: 1700000000,
  content:
    'Here is the summary you asked for: the build is green and the release notes are in the channel canvas. \u{1F680}',
  tags: [
    ['h', '0f8fad5b-d9cb-469f-a165-70867728950e'],
    ['e', 'a'.repeat(64), '', 'root'],
    ['e', 'b'.repeat(64), '', 'reply'],
    ['p', 'c'.repeat(64)],
  ],
};
const signed = finalizeEvent({ ...template, tags: template.tags.map((t) => [...t]) }, sk);
// The x-only public key of secret key 2, the peer key the C++ benchmark uses.
const peerPubkey = 'c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5';
const key = nip44.v2.utils.getConversationKey(sk, peerPubkey);
const text = 'x'.repeat(1024);
const payload = nip44.v2.encrypt(text, key);

// Runs fn repeatedly for about `ms` milliseconds after a warm-up; returns ns per call.
function time(fn, ms = 1500) {
  for (let i = 0; i < 200; i++) fn();
  let n = 0;
  const start = process.hrtime.bigint();
  const limit = BigInt(ms) * 1000000n;
  let elapsed = 0n;
  while (elapsed < limit) {
    for (let i = 0; i < 100; i++) fn();
    n += 100;
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / n;
}

const results = {
  event_id: time(() => getEventHash(signed)),
  sign: time(() => finalizeEvent({ ...template }, sk)),
  // verifyEvent caches its verdict on the object under a symbol that a spread copy keeps: build
  // a fresh object from the seven fields each time.
  verify: time(() =>
    verifyEvent({
      id: signed.id,
      pubkey: signed.pubkey,
      created_at: signed.created_at,
      kind: signed.kind,
      tags: signed.tags,
      content: signed.content,
      sig: signed.sig,
    }),
  ),
  nip44_encrypt_1KiB: time(() => nip44.v2.encrypt(text, key)),
  nip44_decrypt_1KiB: time(() => nip44.v2.decrypt(payload, key)),
};
console.log(`nostr-tools on node ${process.version}`);
for (const [name, ns] of Object.entries(results)) {
  console.log(`${name.padEnd(22)} ${(ns / 1000).toFixed(2).padStart(10)} µs/op`);
}
