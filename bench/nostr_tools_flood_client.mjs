// The nostr-tools side of bench/relay_flood_bench.mjs: nostr-tools' own `Relay` client (which
// verifies the id and signature of every event it hands out) subscribes to one channel and counts
// the distinct events it receives, then prints {"received": n, "ms": t} as one JSON line, t being
// the time from the subscription to the last event.
//
// Usage: node bench/nostr_tools_flood_client.mjs <relay url> <channel uuid> <count>
import {
  Relay,
  useWebSocketImplementation,
} from '../tests/peers/node_modules/nostr-tools/lib/esm/relay.js';
import WebSocket from '../tests/peers/node_modules/ws/wrapper.mjs';

useWebSocketImplementation(WebSocket);

const kFloodLimitMs = 600000;
const [url, channel, countText] = process.argv.slice(2);
const count = Number(countText);

// The flood relay does not require authentication to subscribe; its challenge is left unanswered
// (answering it would only add a signature before the flood).
const relay = await Relay.connect(url);

const seen = new Set();
const started = performance.now();
await new Promise((resolve) => {
  const limit = setTimeout(resolve, kFloodLimitMs);
  relay.subscribe([{ '#h': [channel] }], {
    onevent(event) {
      seen.add(event.id);
      if (seen.size === count) {
        clearTimeout(limit);
        resolve();
      }
    },
  });
});
const ms = performance.now() - started;
relay.close();
process.stdout.write(`${JSON.stringify({ received: seen.size, ms: Number(ms.toFixed(1)) })}\n`);
process.exit(seen.size === count ? 0 : 1);
