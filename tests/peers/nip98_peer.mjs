// Checks the NIP-98 "Authorization" headers that an HTTP client of ours sent, with nostr-tools:
// reads one JSON request on stdin, answers one JSON document on stdout.
//
// Request: {checks: [{header, url, method, body_base64}]}: the header value as the server got
// it, the URL and method the request was meant for, and the exact body bytes in base64.
// Answer: {results: [{token, payload_exact, payload_nostr_tools, event, error?}]}:
//   token               nip98.validateToken: signature, kind 27235, created_at within 60 s of
//                       now, "u" tag equal to the URL, "method" tag equal to the method
//   payload_exact       the "payload" tag is the SHA-256 of the exact body bytes
//   payload_nostr_tools nip98.validateEventPayloadTag over the parsed body, or null when the body
//                       is not JSON whose JSON.stringify is the body itself (nostr-tools hashes
//                       JSON.stringify(payload), not the bytes sent)
import { createHash } from 'node:crypto';
import * as nip98 from 'nostr-tools/nip98';

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

async function check({ header, url, method, body_base64 }) {
  const body = Buffer.from(body_base64, 'base64');
  const result = { token: false, payload_exact: false, payload_nostr_tools: null };
  try {
    result.token = await nip98.validateToken(header, url, method);
    const event = await nip98.unpackEventFromToken(header);
    result.event = event;
    const payload = event.tags.find((t) => t[0] === 'payload');
    const digest = createHash('sha256').update(body).digest('hex');
    result.payload_exact = Boolean(payload) && payload[1] === digest;
    const text = body.toString('utf8');
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = undefined;
    }
    if (parsed !== undefined && JSON.stringify(parsed) === text) {
      result.payload_nostr_tools = nip98.validateEventPayloadTag(event, parsed);
    }
  } catch (e) {
    result.error = String(e && e.message ? e.message : e);
  }
  return result;
}

const request = JSON.parse(await readStdin());
const results = [];
for (const c of request.checks) results.push(await check(c));
process.stdout.write(JSON.stringify({ results }));
