// Publishes events to a relay through nostr-tools' own `Relay` client, for the C++ tests: it
// connects, answers the relay's NIP-42 challenge, signs each template with the given key and
// publishes it, waiting for the relay's OK before the next.
//
// Request on stdin: {url, sk: hex, templates: [{kind, created_at, tags, content}]}
// Answer on stdout: {events: [signed event]} in the order published; a relay that refuses an
// event or the authentication makes the script fail (exit status 1) with the reason on stderr.
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent } from 'nostr-tools/pure';
import { hexToBytes } from 'nostr-tools/utils';
import WebSocket from 'ws';

useWebSocketImplementation(WebSocket);

// Bounds for a loaded machine (nostr-tools' own answer wait is 4.4 s): they cost time only when
// the relay does not answer.
const kChallengeWaitMs = 60000;
const kAnswerWaitMs = 60000;

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

async function waitForChallenge(relay) {
  const start = Date.now();
  while (!relay.challenge) {
    if (Date.now() - start > kChallengeWaitMs) throw new Error('no AUTH challenge from the relay');
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const req = JSON.parse(await readStdin());
const sk = hexToBytes(req.sk);
const relay = await Relay.connect(req.url);
relay.publishTimeout = kAnswerWaitMs;  // the wait for the OK of AUTH and of each EVENT
await waitForChallenge(relay);
await relay.auth((template) => finalizeEvent(template, sk));
const events = [];
for (const t of req.templates) {
  const event = finalizeEvent({ ...t, tags: t.tags.map((tag) => [...tag]) }, sk);
  await relay.publish(event);
  events.push(event);
}
relay.close();
process.stdout.write(JSON.stringify({ events }));
