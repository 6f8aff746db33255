// A small generic Nostr relay for the C++ tests, built on `ws` and nostr-tools only.
//
// Websocket side (NIP-01 and NIP-42):
//   - On every new connection it sends ["AUTH", <random challenge>].
//   - ["AUTH", event]: accepted (["OK", id, true, ""]) when the event verifies (verifyEvent), has
//     kind 22242, a "challenge" tag equal to this connection's challenge, a "relay" tag naming
//     this relay (the URL the client connected to, from its Host header, or --relay-url) and a
//     created_at within 10 minutes of now; otherwise ["OK", id, false, "invalid: <why>"].
//   - Before a successful AUTH, REQ gets ["CLOSED", sub, "auth-required: ..."] and EVENT gets
//     ["OK", id, false, "auth-required: ..."].
//   - ["EVENT", event]: verified; stored (kinds 20000-29999 are ephemeral: only forwarded) and
//     forwarded to every authenticated subscription it matches; ["OK", id, true, ""], or
//     "duplicate: ..." for a known id, or false with "invalid: ..." when it does not verify.
//   - ["REQ", sub, filter...]: the stored matches (newest first, each filter's limit applied),
//     then ["EOSE", sub], then live events. ["CLOSE", sub] ends it. Anything malformed gets a
//     ["NOTICE", "error: ..."].
// HTTP side (same port): POST /query (body: JSON array of filters; answer: JSON array of the
// stored matching events, newest first), POST /count (answer {"count": n}: the stored events
// that match any filter, with no "limit" applied, so a count with limit 0 counts them all, as a
// relay's count does) and POST /events (body: one event; stored and forwarded as over the
// websocket). Each request must carry a valid NIP-98 "Authorization" header (kind 27235, "u" =
// the full request URL, "method" = POST, "payload" = SHA-256 of the body when present,
// created_at within 60 s), else 401.
//
// Events are kept in the --store file (one JSON event per line, appended synchronously before the
// OK is sent), so a relay killed and started again on the same file still has them.
//
// Usage: node nostr_relay.mjs --store <file> [--port <n>] [--host <addr>]
//          [--tls-cert <pem> --tls-key <pem>] [--relay-url <url>] [--no-challenge] [--no-pong]
//          [--journal <file>] [--refuse-query] [--stamps <file>]
//   --port 0 (the default) picks a free port. When listening, the port is printed on stdout as
//   one line. --no-challenge never sends AUTH (a relay that never challenges); --no-pong leaves
//   pings unanswered (a dead connection). --journal appends every message a client sends on the
//   websocket to the file, one JSON line each, as it arrives (tests read what a client asked
//   for and published, ephemeral events included). --refuse-query answers every POST /query
//   with 400 (a relay whose HTTP search fails). --stamps appends one JSON line per accepted new
//   event, {"id", "kind", "pubkey", "ns"}, with "ns" the monotonic clock (CLOCK_MONOTONIC, the
//   clock every process of the machine shares) in nanoseconds, as a decimal text, taken once the
//   event is stored and before it is forwarded (benchmarks time what happens between processes),
//   one line per HTTP request, {"http": <path>, "start_ns", "end_ns"}, from the request's
//   arrival to its answer, and one line per event forwarded to a subscriber, {"forwarded": id,
//   "to": <the connection's first authenticated key>, "ns"}, once the frame is handed to the socket.
//   The relay exits when its standard input reaches its end, so that it never outlives the test
//   that started it (even one that crashed): give it a pipe and keep it open.
import { appendFileSync, existsSync, readFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { createHash, randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';
import { verifyEvent } from 'nostr-tools/pure';
import { matchFilter } from 'nostr-tools/filter';
import { normalizeURL } from 'nostr-tools/utils';

const kMaxBody = 1 << 20;
const kAuthWindowSecs = 600;
const kHttpAuthWindowSecs = 60;

function parseArgs(argv) {
  const opts = { port: 0, host: '127.0.0.1', challenge: true, pong: true };
  for (let i = 0; i < argv.length; i++) {
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      return argv[++i];
    };
    switch (argv[i]) {
      case '--store': opts.store = value(); break;
      case '--port': opts.port = Number(value()); break;
      case '--host': opts.host = value(); break;
      case '--tls-cert': opts.tlsCert = value(); break;
      case '--tls-key': opts.tlsKey = value(); break;
      case '--relay-url': opts.relayUrl = value(); break;
      case '--no-challenge': opts.challenge = false; break;
      case '--no-pong': opts.pong = false; break;
      case '--journal': opts.journal = value(); break;
      case '--refuse-query': opts.refuseQuery = true; break;
      case '--stamps': opts.stamps = value(); break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (!opts.store) throw new Error('--store <file> is required');
  if (!!opts.tlsCert !== !!opts.tlsKey) throw new Error('--tls-cert and --tls-key go together');
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const tls = !!opts.tlsCert;
const now = () => Math.floor(Date.now() / 1000);
const isEphemeral = (kind) => kind >= 20000 && kind < 30000;

// --- Store -----------------------------------------------------------------------------------

const events = [];
const byId = new Map();
if (existsSync(opts.store)) {
  for (const line of readFileSync(opts.store, 'utf8').split('\n')) {
    if (!line) continue;
    try {
      const ev = JSON.parse(line);
      if (!byId.has(ev.id)) {
        byId.set(ev.id, ev);
        events.push(ev);
      }
    } catch {
      // A line cut short by a kill: the event was never acknowledged.
    }
  }
}

function query(filters) {
  const found = new Map();
  for (const filter of filters) {
    const matches = events
      .filter((ev) => matchFilter(filter, ev))
      .sort((a, b) => b.created_at - a.created_at || (a.id < b.id ? -1 : 1));
    const limit = Number.isInteger(filter.limit) && filter.limit >= 0 ? filter.limit : Infinity;
    for (const ev of matches.slice(0, limit)) found.set(ev.id, ev);
  }
  return [...found.values()].sort((a, b) => b.created_at - a.created_at || (a.id < b.id ? -1 : 1));
}

function count(filters) {
  return events.filter((ev) => filters.some((filter) => matchFilter(filter, ev))).length;
}

function validFilters(filters) {
  return filters.every((f) => f && typeof f === 'object' && !Array.isArray(f) &&
    ['ids', 'authors', 'kinds'].every((k) => f[k] === undefined || Array.isArray(f[k])) &&
    Object.keys(f).every((k) => k[0] !== '#' || Array.isArray(f[k])));
}

// Verifies, stores and forwards an event; returns [accepted, message].
function publish(raw) {
  if (!raw || typeof raw !== 'object' || typeof raw.id !== 'string') {
    return [false, 'invalid: not an event'];
  }
  // A fresh object: verifyEvent caches its verdict on the object it checks.
  const ev = JSON.parse(JSON.stringify(raw));
  let valid = false;
  try {
    valid = verifyEvent(ev);
  } catch {
    valid = false;
  }
  if (!valid) return [false, 'invalid: bad event id or signature'];
  if (byId.has(ev.id)) return [true, 'duplicate: already have this event'];
  const clean = { id: ev.id, pubkey: ev.pubkey, created_at: ev.created_at, kind: ev.kind,
    tags: ev.tags, content: ev.content, sig: ev.sig };
  if (!isEphemeral(clean.kind)) {
    appendFileSync(opts.store, JSON.stringify(clean) + '\n');
    byId.set(clean.id, clean);
    events.push(clean);
  }
  if (opts.stamps) {
    appendFileSync(opts.stamps, JSON.stringify({ id: clean.id, kind: clean.kind, pubkey: clean.pubkey,
      ns: process.hrtime.bigint().toString() }) + '\n');
  }
  for (const conn of connections) conn.forward(clean);
  return [true, ''];
}

// --- Websocket side --------------------------------------------------------------------------

const connections = new Set();

function relayTagMatches(tagUrl, hostHeader) {
  const scheme = tls ? 'wss' : 'ws';
  const expected = opts.relayUrl ?? `${scheme}://${hostHeader}`;
  try {
    return normalizeURL(tagUrl) === normalizeURL(expected);
  } catch {
    return false;
  }
}

function checkAuth(ev, challenge, hostHeader) {
  if (!ev || typeof ev !== 'object') return 'invalid: not an event';
  let valid = false;
  try {
    valid = verifyEvent(JSON.parse(JSON.stringify(ev)));
  } catch {
    valid = false;
  }
  if (!valid) return 'invalid: auth event id or signature does not verify';
  if (ev.kind !== 22242) return 'invalid: auth event must have kind 22242';
  const tag = (name) => ev.tags.find((t) => Array.isArray(t) && t[0] === name)?.[1];
  if (challenge === undefined || tag('challenge') !== challenge) {
    return 'invalid: challenge tag does not match';
  }
  if (typeof tag('relay') !== 'string' || !relayTagMatches(tag('relay'), hostHeader)) {
    return 'invalid: relay tag does not name this relay';
  }
  if (Math.abs(now() - ev.created_at) > kAuthWindowSecs) {
    return 'invalid: auth event created_at is too far from now';
  }
  return null;
}

class Connection {
  constructor(socket, hostHeader) {
    this.socket = socket;
    this.hostHeader = hostHeader;
    this.authed = new Set();
    this.subs = new Map();
    if (opts.challenge) {
      this.challenge = randomBytes(16).toString('hex');
      this.send(['AUTH', this.challenge]);
    }
  }

  send(frame) {
    if (this.socket.readyState === 1) this.socket.send(JSON.stringify(frame));
  }

  forward(ev) {
    if (this.authed.size === 0) return;
    for (const [sub, filters] of this.subs) {
      if (!filters.some((f) => matchFilter(f, ev))) continue;
      this.send(['EVENT', sub, ev]);
      if (opts.stamps) {
        appendFileSync(opts.stamps, JSON.stringify({ forwarded: ev.id, to: [...this.authed][0],
          ns: process.hrtime.bigint().toString() }) + '\n');
      }
    }
  }

  handle(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return this.send(['NOTICE', 'error: could not parse message as JSON']);
    }
    if (!Array.isArray(msg) || typeof msg[0] !== 'string') {
      return this.send(['NOTICE', 'error: message is not an array with a type']);
    }
    if (opts.journal) appendFileSync(opts.journal, JSON.stringify(msg) + '\n');
    const authRequired = 'auth-required: this relay requires authentication';
    switch (msg[0]) {
      case 'AUTH': {
        const ev = msg[1];
        const problem = checkAuth(ev, this.challenge, this.hostHeader);
        if (!problem) this.authed.add(ev.pubkey);
        return this.send(['OK', ev?.id ?? '', !problem, problem ?? '']);
      }
      case 'EVENT': {
        const ev = msg[1];
        if (this.authed.size === 0) return this.send(['OK', ev?.id ?? '', false, authRequired]);
        const [accepted, message] = publish(ev);
        return this.send(['OK', ev?.id ?? '', accepted, message]);
      }
      case 'REQ': {
        const [, sub, ...filters] = msg;
        if (typeof sub !== 'string' || sub.length === 0 || sub.length > 64) {
          return this.send(['NOTICE', 'error: invalid subscription id']);
        }
        if (this.authed.size === 0) return this.send(['CLOSED', sub, authRequired]);
        if (!validFilters(filters)) return this.send(['CLOSED', sub, 'error: invalid filter']);
        this.subs.set(sub, filters);
        for (const ev of query(filters)) this.send(['EVENT', sub, ev]);
        return this.send(['EOSE', sub]);
      }
      case 'CLOSE':
        this.subs.delete(msg[1]);
        return undefined;
      default:
        return this.send(['NOTICE', `error: unknown message type ${msg[0]}`]);
    }
  }
}

// --- HTTP side -------------------------------------------------------------------------------

function checkHttpAuth(req, body) {
  const header = req.headers.authorization ?? '';
  if (!header.startsWith('Nostr ')) return 'missing Nostr authorization';
  let ev;
  try {
    ev = JSON.parse(Buffer.from(header.slice(6), 'base64').toString('utf8'));
  } catch {
    return 'authorization is not base64 JSON';
  }
  let valid = false;
  try {
    valid = verifyEvent(ev);
  } catch {
    valid = false;
  }
  if (!valid) return 'authorization event does not verify';
  if (ev.kind !== 27235) return 'authorization event must have kind 27235';
  const tag = (name) => ev.tags.find((t) => Array.isArray(t) && t[0] === name)?.[1];
  const url = `${tls ? 'https' : 'http'}://${req.headers.host}${req.url}`;
  if (tag('u') !== url) return 'u tag does not match the request URL';
  if (tag('method') !== req.method) return 'method tag does not match';
  const payload = tag('payload');
  if (payload !== undefined && payload !== createHash('sha256').update(body).digest('hex')) {
    return 'payload tag does not match the body';
  }
  if (Math.abs(now() - ev.created_at) > kHttpAuthWindowSecs) return 'authorization is stale';
  return null;
}

function answer(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function onHttp(req, res) {
  if (opts.stamps) {
    const start = process.hrtime.bigint().toString();
    res.once('finish', () => appendFileSync(opts.stamps, JSON.stringify({ http: req.url.split('?')[0],
      start_ns: start, end_ns: process.hrtime.bigint().toString() }) + '\n'));
  }
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > kMaxBody) {
      answer(res, 413, { error: 'body too large' });
      req.destroy();
    } else {
      chunks.push(chunk);
    }
  });
  req.on('end', () => {
    if (size > kMaxBody) return;
    const body = Buffer.concat(chunks);
    const path = req.url.split('?')[0];
    if (!['/query', '/count', '/events'].includes(path)) return answer(res, 404, { error: 'not found' });
    if (req.method !== 'POST') return answer(res, 405, { error: 'POST only' });
    const problem = checkHttpAuth(req, body);
    if (problem) return answer(res, 401, { error: problem });
    let value;
    try {
      value = JSON.parse(body.toString('utf8'));
    } catch {
      return answer(res, 400, { error: 'body is not JSON' });
    }
    if (path === '/events') {
      const [accepted, message] = publish(value);
      return answer(res, accepted ? 200 : 400, { id: value?.id ?? null, accepted, message });
    }
    if (!Array.isArray(value) || !validFilters(value)) {
      return answer(res, 400, { error: 'body must be an array of filters' });
    }
    if (path === '/count') return answer(res, 200, { count: count(value) });
    if (opts.refuseQuery) return answer(res, 400, { error: 'query refused' });
    return answer(res, 200, query(value));
  });
}

// --- Start -----------------------------------------------------------------------------------

const server = tls
  ? createHttpsServer({ cert: readFileSync(opts.tlsCert), key: readFileSync(opts.tlsKey) }, onHttp)
  : createHttpServer(onHttp);
const wss = new WebSocketServer({ server, autoPong: opts.pong, maxPayload: 16 << 20 });
wss.on('connection', (socket, req) => {
  const conn = new Connection(socket, req.headers.host ?? '');
  connections.add(conn);
  socket.on('message', (data, isBinary) => {
    if (isBinary) return conn.send(['NOTICE', 'error: binary frames are not supported']);
    return conn.handle(data.toString('utf8'));
  });
  socket.on('close', () => connections.delete(conn));
  socket.on('error', () => connections.delete(conn));
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
server.listen(opts.port, opts.host, () => {
  process.stdout.write(`${server.address().port}\n`);
});
