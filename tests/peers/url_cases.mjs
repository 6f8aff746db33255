// Generates URL texts and reads each with Node's own WHATWG `URL`, for the differential test of
// the harness's URL reader and its URL redaction. Request on stdin: {"count": N, "seed": S}.
// Answer on stdout: an array of cases, one per generated text:
//   {"input", "ok": false}                       when Node refuses the text, or
//   {"input", "ok": true, "href", "protocol", "username", "password", "host", "hostname",
//    "port", "pathname", "search", "hash", "pairs": [[name, value]...], "form": "...",
//    "secrets": [...]}
// "pairs" and "form" are the query read and written back by URLSearchParams; "secrets" are texts
// that must not appear in the redacted URL (user info, values of sensitive query names, values,
// fragments and path segments made of a credential-shaped token), as Node read them.
import process from 'node:process';

// A small deterministic generator (mulberry32) so that every run tests the same texts.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const request = JSON.parse(await new Promise((resolve) => {
  let text = '';
  process.stdin.on('data', (d) => { text += d; });
  process.stdin.on('end', () => resolve(text));
}));
const rand = rng(request.seed ?? 1);
const pick = (list) => list[Math.floor(rand() * list.length)];
const chance = (p) => rand() < p;
const alnum = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
const word = (n, chars = alnum) => Array.from({ length: n }, () => pick([...chars])).join('');
const hex = (n) => word(n, '0123456789abcdef');

// Credential-shaped tokens: each is judged a secret by itself.
const token = () => pick([
  () => 'ghp_' + word(36),
  () => 'sk-' + word(40),
  () => 'xoxb-' + word(20, '0123456789') + '-' + word(12),
  () => hex(40),
  () => 'AKIA' + word(16, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'),
  () => 'eyJ' + word(20) + '.' + word(20) + '.' + word(10),
  () => 'Ab3' + word(30) + 'x9Z7',
])();
const SENSITIVE = ['token', 'access_token', 'api_key', 'X-Api-Key', 'password', 'sig', 'auth',
  'client_secret', 'session_id'];
const PLAIN = ['q', 'page', 'lang', 'ref', 'a b', 'ä', 'x+y', 'sort', 'keys', 'user'];

const schemes = ['http', 'https', 'HTTPS', 'ws', 'wss', 'ftp', 'file', 'foo', 'git+ssh',
  'postgres', 'mailto', 'h-t.tp'];
const hosts = ['example.com', 'EXAMPLE.com', 'sub.example.co.uk', '127.0.0.1', '0x7f.1', '127.1',
  '192.168.0.257', '[::1]', '[2001:DB8::1]', '[::ffff:192.168.0.1]', '[1:2:3:4:5:6:7:8]',
  '[::1', 'bücher.de', 'xn--bcher-kva.de', 'MÜNCHEN.de', '%65xample.com', 'ex%20ample.com',
  'a..b', 'ex ample.com', 'xn--a.com', '１２７.0.0.1', 'faß.de', 'a.b.', 'localhost', 'h_o-st',
  '', '日本.jp', 'ex<ample.com', '%zz.com'];
const ports = ['', '', '', ':80', ':443', ':8080', ':', ':0', ':65535', ':65536', ':12a', ':021'];
const segments = ['a', 'b c', '..', '.', '%2e', '%2E%2e', 'ä', 'x%2Fy', 'we{i}rd', '`t`', '^',
  'docs', 'index.html', '', '%41', 'a|b', "it's", 'x;y=z', '@', 'C:', 'c|'];
const fragments = ['top', 'a b', 'ä', '`x`', '<>', '"q"', '', 'sec-1', '%20x'];

function userinfo(secrets) {
  switch (Math.floor(rand() * 6)) {
    case 0: case 1: case 2: return '';
    case 3: { const u = 'usr' + word(6); secrets.push(u); return u + '@'; }
    case 4: {
      const u = 'usr' + word(6); const p = 'pw' + word(6) + pick(['', ':x', '@y', ' z', 'ä']);
      secrets.push(u, 'pw' + p.slice(2, 8));
      return u + ':' + p + '@';
    }
    default: { const p = 'pw' + word(8); secrets.push(p); return ':' + p + '@'; }
  }
}

function path(secrets) {
  const parts = [];
  const n = Math.floor(rand() * 4);
  for (let i = 0; i < n; i++) {
    if (chance(0.15)) {
      const t = token(); parts.push(t); secrets.push({ segment: t });
    } else {
      parts.push(pick(segments));
    }
  }
  if (parts.length === 0) return pick(['', '/']);
  return pick(['/', '/', '\\']) + parts.join(pick(['/', '/', '/', '\\']));
}

function query(secrets) {
  if (chance(0.4)) return pick(['', '', '?']);
  const pairs = [];
  const n = 1 + Math.floor(rand() * 3);
  for (let i = 0; i < n; i++) {
    if (chance(0.3)) {
      const k = pick(SENSITIVE); const v = 'val' + word(8) + pick(['', '%20x', '+y', 'ä']);
      pairs.push(encodeURI(k) + '=' + v); secrets.push({ keyed: 'val' + v.slice(3, 11) });
    } else if (chance(0.2)) {
      const t = token(); pairs.push(pick(PLAIN) + '=' + t); secrets.push({ value: t });
    } else {
      pairs.push(pick(PLAIN) + pick(['=', '=', '']) + pick(['1', 'x y', 'a%20b', 'ä', "'q'",
        '%zz', 'x=y', '', '#no']));
    }
  }
  return '?' + pairs.join(pick(['&', '&', '&&', ';']));
}

function fragment(secrets) {
  if (chance(0.5)) return '';
  if (chance(0.2)) { const t = token(); secrets.push({ fragment: t }); return '#' + t; }
  return '#' + pick(fragments);
}

function generate() {
  const secrets = [];
  const scheme = pick(schemes);
  const sep = pick(['://', '://', '://', ':/', ':', ':\\\\', ':///']);
  const text = pick(['', '', '', ' ', '\t']) + scheme + sep + userinfo(secrets) + pick(hosts) +
    pick(ports) + path(secrets) + query(secrets) + fragment(secrets) + pick(['', '', '\n']);
  return { text, secrets };
}

const out = [];
for (let i = 0; i < (request.count ?? 3000); i++) {
  const { text, secrets } = generate();
  let url;
  try { url = new URL(text); } catch { out.push({ input: text, ok: false }); continue; }
  const hierarchical = url.pathname === '' || url.pathname.startsWith('/');
  const must_go = [];
  if (url.username) must_go.push(url.username);
  if (url.password) must_go.push(url.password);
  const entries = [...url.searchParams.entries()];
  const keyed = entries.filter(([k]) => SENSITIVE.includes(k)).map(([, v]) => v);
  for (const s of secrets) {
    if (typeof s === 'string') continue;  // user info: judged by what Node read
    if (s.keyed && keyed.some((v) => v.includes(s.keyed))) must_go.push(s.keyed);
    if (s.value && entries.some(([, v]) => v === s.value)) must_go.push(s.value);
    if (s.fragment && url.hash === '#' + s.fragment) must_go.push(s.fragment);
    if (s.segment && hierarchical && url.pathname.split('/').includes(s.segment)) {
      must_go.push(s.segment);
    }
  }
  out.push({
    input: text, ok: true, href: url.href, protocol: url.protocol, username: url.username,
    password: url.password, host: url.host, hostname: url.hostname, port: url.port,
    pathname: url.pathname, search: url.search, hash: url.hash,
    pairs: [...url.searchParams.entries()], form: url.searchParams.toString(), secrets: must_go,
  });
}
process.stdout.write(JSON.stringify(out));
