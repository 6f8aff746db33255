// Independent Nostr peer for the C++ tests: reads one JSON request on stdin, answers one JSON
// document on stdout. Every operation uses nostr-tools only, so the answers come from an
// implementation that shares no code with ours.
//
// Requests ({"op": ..., ...}):
//   verify   {texts: [event JSON text]}             -> {results: [{valid, id}]}   (id recomputed)
//   sign     {sk: hex, templates: [{kind, created_at, tags, content}]} -> {events: [event]}
//   keys     {sks: [hex]}                            -> {keys: [{pubkey, npub, nsec}]}
//   encrypt  {sk: hex, pk: hex, plaintexts: [text]}  -> {payloads: [text]}
//   decrypt  {sk: hex, pk: hex, payloads: [text]}    -> {plaintexts: [text]}
//   nip98    {header, url, method, body}             -> {valid, error?}
//   attest   {sk: owner hex, agent: hex, conditions}  -> {tag: ["auth", owner, conditions, sig]}
//            (an owner attestation: BIP-340 over SHA-256 of "nostr:agent-auth:{agent}:{conditions}",
//            signed with the curve library nostr-tools itself signs with)
import { finalizeEvent, getEventHash, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import * as nip44 from 'nostr-tools/nip44';
import * as nip98 from 'nostr-tools/nip98';
import { bytesToHex, hexToBytes } from 'nostr-tools/utils';
import { schnorr } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

async function handle(req) {
  switch (req.op) {
    case 'verify':
      // Fresh objects: verifyEvent caches its verdict on the object it is given.
      return {
        results: req.texts.map((text) => {
          const ev = JSON.parse(text);
          return { valid: verifyEvent(ev), id: getEventHash(ev) };
        }),
      };
    case 'sign': {
      const sk = hexToBytes(req.sk);
      return { events: req.templates.map((t) => finalizeEvent({ ...t }, sk)) };
    }
    case 'keys':
      return {
        keys: req.sks.map((hex) => {
          const sk = hexToBytes(hex);
          const pubkey = getPublicKey(sk);
          return { pubkey, npub: nip19.npubEncode(pubkey), nsec: nip19.nsecEncode(sk) };
        }),
      };
    case 'encrypt': {
      const key = nip44.v2.utils.getConversationKey(hexToBytes(req.sk), req.pk);
      return { payloads: req.plaintexts.map((p) => nip44.v2.encrypt(p, key)) };
    }
    case 'decrypt': {
      const key = nip44.v2.utils.getConversationKey(hexToBytes(req.sk), req.pk);
      return { plaintexts: req.payloads.map((p) => nip44.v2.decrypt(p, key)) };
    }
    case 'nip98': {
      try {
        const valid = await nip98.validateToken(req.header, req.url, req.method);
        const event = await nip98.unpackEventFromToken(req.header);
        // nostr-tools hashes JSON.stringify(payload): hand it the parsed body.
        const payloadOk = nip98.validateEventPayloadTag(event, JSON.parse(req.body));
        return { valid: valid && payloadOk && verifyEvent(event), event };
      } catch (e) {
        return { valid: false, error: String(e && e.message ? e.message : e) };
      }
    }
    case 'attest': {
      const sk = hexToBytes(req.sk);
      const digest = sha256(new TextEncoder().encode(`nostr:agent-auth:${req.agent}:${req.conditions}`));
      const sig = bytesToHex(schnorr.sign(digest, sk));
      return { tag: ['auth', getPublicKey(sk), req.conditions, sig] };
    }
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

const answer = await handle(JSON.parse(await readStdin()));
process.stdout.write(JSON.stringify(answer));
