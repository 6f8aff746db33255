// Times the built tavrel-acp program as a whole, beside the Node test relay and an instant test
// agent, and prints one JSON line of figures. Not a test: bench/e2e/run.sh runs it several times
// and prints a table.
//
// The relay (tests/peers/nostr_relay.mjs --stamps) notes the monotonic clock when it stores each
// event; the agent notes it when it reads each line (--stamp-lines). The monotonic clock is one
// for every process of the machine, so the two give the time between "the message is stored at
// the relay" and "the session/prompt line is at the agent" without trusting wall clocks.
//
// Usage: node bench/e2e/driver.mjs --program PATH --mode MODE [options]
//   --mode latency      one message at a time in one channel; per message: stored ->
//                       session/prompt read by the agent (the turn's overhead) and stored ->
//                       reply stored (end to end). Also measures what is not the harness's and
//                       subtracts it for the harness's own share: the relay's hand-over of the
//                       event to the program's connection, the relay's time serving the turn's
//                       HTTP requests, and the agent's read of a prompt-sized line.
//   --mode throughput   --channels channels, one message outstanding in each (the next one is
//                       sent when the reply is stored); messages answered per second.
//   --mode idle         resident memory of the program (only its own process) once it is
//                       online with its agents started, and again after --messages turns.
//   --mode startup      process start -> "presence set to online" on its output, --runs times.
//   --agent node|native the SDK test agent (tests/peers/acp_agent.mjs) or the C++ test agent
//                       (--native-agent PATH, its --acp mode); default node
//   --agents N --channels N --messages N --runs N --lazy (use --lazy-pool)
//   --log-filter F --log-file PATH   run the program with TAVREL_LOG=F (default: its own default)
//                       and write its output lines to PATH (to see where the time goes)
//   --smaps-file PATH   (idle) append the program's /proc smaps at each reading to PATH
//   --raw-file PATH     (latency) write each message's monotonic stamps (ns) and the relay's
//                       HTTP intervals to PATH, one JSON line each, to line them up with a
//                       profiler's trace
//   --pid-file PATH     write the program's process id to PATH once it is online (to attach a
//                       profiler to this program and no other)
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { randomUUID } from 'node:crypto';
import WebSocket from '../../tests/peers/node_modules/ws/wrapper.mjs';
import { finalizeEvent } from '../../tests/peers/node_modules/nostr-tools/lib/esm/pure.js';
import { hexToBytes } from '../../tests/peers/node_modules/nostr-tools/lib/esm/utils.js';

const here = dirname(fileURLToPath(import.meta.url));
const peers = resolve(here, '../../tests/peers');

// The cast's fixed keys (the same as the end-to-end suite's).
const kAgent = {
  sk: '0000000000000000000000000000000000000000000000000000000000000001',
  pk: '79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798',
};
const kOwner = {
  sk: '0000000000000000000000000000000000000000000000000000000000000002',
  pk: 'c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5',
};
const kAdmin = { sk: '0000000000000000000000000000000000000000000000000000000000000004' };

const kStepLimitMs = 60_000;  // any one wait of the driver
const kSettleMs = 150;        // quiet time after a reply before the next latency message
const kIdleSettleMs = 3000;   // quiet time before a memory reading

function parseArgs(argv) {
  const o = { mode: 'latency', agent: 'node', agents: 1, channels: 1, messages: 50, runs: 5, lazy: false };
  for (let i = 0; i < argv.length; i++) {
    const value = () => argv[++i];
    switch (argv[i]) {
      case '--program': o.program = resolve(value()); break;
      case '--native-agent': o.nativeAgent = resolve(value()); break;
      case '--mode': o.mode = value(); break;
      case '--agent': o.agent = value(); break;
      case '--agents': o.agents = Number(value()); break;
      case '--channels': o.channels = Number(value()); break;
      case '--messages': o.messages = Number(value()); break;
      case '--runs': o.runs = Number(value()); break;
      case '--lazy': o.lazy = true; break;
      case '--log-filter': o.logFilter = value(); break;
      case '--log-file': o.logFile = resolve(value()); break;
      case '--smaps-file': o.smapsFile = resolve(value()); break;
      case '--pid-file': o.pidFile = resolve(value()); break;
      case '--raw-file': o.rawFile = resolve(value()); break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (!o.program) throw new Error('--program PATH is required');
  if (o.agent === 'native' && !o.nativeAgent) throw new Error('--agent native needs --native-agent PATH');
  return o;
}

const now = () => process.hrtime.bigint();
const ms = (ns) => Number(ns) / 1e6;
const sleep = (t) => new Promise((r) => setTimeout(r, t));

function bounded(promise, what, limit = kStepLimitMs) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), limit); }),
  ]).finally(() => clearTimeout(timer));
}

function sign(who, kind, content, tags) {
  return finalizeEvent({ kind, created_at: Math.floor(Date.now() / 1000), tags, content }, hexToBytes(who.sk));
}

function quantile(values, q) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
}
const summary = (values) => ({
  n: values.length,
  p50: round(quantile(values, 0.5)),
  p99: round(quantile(values, 0.99)),
  max: round(quantile(values, 1)),
});
const round = (v) => (v === null ? null : Math.round(v * 1000) / 1000);

// --- The stage: relay, agent command, program ------------------------------------------------

class Stage {
  constructor(o) {
    this.o = o;
    this.dir = mkdtempSync(join(tmpdir(), 'tavrel-bench-'));
    this.channels = Array.from({ length: o.channels }, () => randomUUID());
    this.children = [];
  }

  // The channels' membership (the agent in each) and names, as their administrator wrote them,
  // and the profiles of the owner and the agent (a turn whose people have no profile at all
  // waits for a second profile query).
  seed() {
    const lines = [
      sign(kOwner, 0, JSON.stringify({ name: 'owner' }), []),
      sign(kAgent, 0, JSON.stringify({ name: 'agent' }), []),
    ];
    this.channels.forEach((channel, i) => {
      lines.push(sign(kAdmin, 39002, '', [['d', channel], ['p', kAgent.pk]]));
      lines.push(sign(kAdmin, 39000, '', [['d', channel], ['name', `bench-${i}`]]));
    });
    writeFileSync(join(this.dir, 'events.jsonl'), lines.map((e) => JSON.stringify(e) + '\n').join(''));
  }

  async startRelay() {
    this.seed();
    const relay = spawn('node', [join(peers, 'nostr_relay.mjs'), '--store', join(this.dir, 'events.jsonl'),
      '--stamps', join(this.dir, 'stamps.jsonl')], { stdio: ['pipe', 'pipe', 'inherit'], detached: true });
    this.children.push(relay);
    this.relay = relay;
    const port = await bounded(new Promise((res) => createInterface({ input: relay.stdout }).once('line', res)), 'relay port');
    this.url = `ws://127.0.0.1:${port.trim()}`;
  }

  // The agent command: a script that starts the chosen instant agent with its line stamps in a
  // file of its own (one per process).
  agentCommand() {
    const script = join(this.dir, 'acp-agent');
    const stamps = `"${this.dir}/agent-$$.lines"`;
    const line = this.o.agent === 'native'
      ? `exec '${this.o.nativeAgent}' --acp --stamp-lines ${stamps}`
      : `exec node '${join(peers, 'acp_agent.mjs')}' --stamp-lines ${stamps}`;
    writeFileSync(script, `#!/bin/sh\n${line}\n`);
    chmodSync(script, 0o755);
    return script;
  }

  // Starts the program; resolves once it says "presence set to online", with the time that took.
  async startProgram(extra = []) {
    const args = ['--relay-url', this.url, '--private-key', kAgent.sk, '--agent-command', this.agentCommand(),
      '--agent-owner', kOwner.pk, '--agents', String(this.o.agents), ...(this.o.lazy ? ['--lazy-pool'] : []), ...extra];
    const env = { ...process.env, HOME: this.dir };
    delete env.TAVREL_LOG;
    if (this.o.logFilter) env.TAVREL_LOG = this.o.logFilter;
    const started = now();
    const program = spawn(this.o.program, args, { cwd: this.dir, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    this.program = program;
    this.children.push(program);
    this.log = [];
    const online = new Promise((res, rej) => {
      const onLine = (line) => {
        this.log.push(line);
        if (line.includes('presence set to online')) res(now());
      };
      createInterface({ input: program.stdout }).on('line', onLine);
      createInterface({ input: program.stderr }).on('line', onLine);
      program.once('exit', (code) => rej(new Error(`the program exited (${code}):\n${this.log.join('\n')}`)));
    });
    const at = await bounded(online, 'presence online');
    if (this.o.pidFile) writeFileSync(this.o.pidFile, `${program.pid}\n`);
    return ms(at - started);
  }

  async stopProgram() {
    const program = this.program;
    if (!program || program.exitCode !== null) return;
    const ended = new Promise((res) => program.once('exit', res));
    program.kill('SIGTERM');
    try {
      await bounded(ended, 'program stop', 30_000);
    } catch {
      process.kill(-program.pid, 'SIGKILL');
    }
    this.program = null;
  }

  // Resident memory of the program's own process, from /proc (kB).
  memory() {
    const status = readFileSync(`/proc/${this.program.pid}/status`, 'utf8');
    const kb = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? NaN);
    const rollup = readFileSync(`/proc/${this.program.pid}/smaps_rollup`, 'utf8');
    const pss = Number(rollup.match(/^Pss:\s+(\d+) kB/m)?.[1] ?? NaN);
    const threads = Number(status.match(/^Threads:\s+(\d+)/m)?.[1] ?? NaN);
    if (this.o.smapsFile) writeFileSync(this.o.smapsFile, readFileSync(`/proc/${this.program.pid}/smaps`, 'utf8'), { flag: 'a' });
    return { rss_kb: kb('VmRSS'), anon_kb: kb('RssAnon'), file_kb: kb('RssFile'), pss_kb: pss, hwm_kb: kb('VmHWM'), threads };
  }

  // The relay's stamps: id -> monotonic ns at which it stored the event, and the [start, end]
  // of every HTTP request it served.
  // The relay's stamps: id -> monotonic ns at which it stored the event, id -> ns at which it
  // handed the event to the program's connection, and the [start, end] of every HTTP request it
  // served.
  relayStamps() {
    const stored = new Map();
    const forwarded = new Map();
    const http = [];
    for (const line of readFileSync(join(this.dir, 'stamps.jsonl'), 'utf8').split('\n')) {
      if (!line) continue;
      const s = JSON.parse(line);
      if (s.http) http.push([BigInt(s.start_ns), BigInt(s.end_ns)]);
      else if (s.forwarded) {
        if (s.to === kAgent.pk && !forwarded.has(s.forwarded)) forwarded.set(s.forwarded, BigInt(s.ns));
      } else stored.set(s.id, BigInt(s.ns));
    }
    return { stored, forwarded, http };
  }

  // token -> monotonic ns at which an agent read the session/prompt line that carries it.
  promptsAt(tokens) {
    const out = new Map();
    for (const file of readdirSync(this.dir).filter((f) => f.startsWith('agent-') && f.endsWith('.lines'))) {
      for (const line of readFileSync(join(this.dir, file), 'utf8').split('\n')) {
        const tab = line.indexOf('\t');
        if (tab < 0 || !line.includes('"session/prompt"')) continue;
        for (const token of tokens) {
          if (line.includes(token) && !out.has(token)) out.set(token, BigInt(line.slice(0, tab)));
        }
      }
    }
    return out;
  }

  async close() {
    await this.stopProgram();
    if (this.o.logFile && this.log) writeFileSync(this.o.logFile, this.log.join('\n') + '\n');
    for (const child of this.children) {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// --- The owner's client: publishes messages, watches replies ---------------------------------

class Owner {
  static async connect(url, channels) {
    const owner = new Owner();
    owner.ws = new WebSocket(url);
    owner.pending = new Map();  // event id -> resolve of its OK
    owner.replies = new Map();  // message id -> resolve of its reply
    const authed = new Promise((res) => { owner.onAuthed = res; });
    owner.ws.on('message', (data) => owner.handle(JSON.parse(data.toString())));
    await bounded(new Promise((res, rej) => { owner.ws.once('open', res); owner.ws.once('error', rej); }), 'owner connect');
    await bounded(authed, 'owner auth');
    const since = Math.floor(Date.now() / 1000) - 5;
    owner.ws.send(JSON.stringify(['REQ', 'bench', { kinds: [9], '#h': channels, since }]));
    return owner;
  }

  handle(msg) {
    if (msg[0] === 'AUTH') {
      const auth = sign(kOwner, 22242, '', [['relay', this.ws.url], ['challenge', msg[1]]]);
      this.pending.set(auth.id, (ok) => (ok ? this.onAuthed() : console.error('auth refused')));
      this.ws.send(JSON.stringify(['AUTH', auth]));
    } else if (msg[0] === 'OK') {
      this.pending.get(msg[1])?.(msg[2]);
      this.pending.delete(msg[1]);
    } else if (msg[0] === 'EVENT') {
      const ev = msg[2];
      if (ev.pubkey === kOwner.pk) return;
      for (const tag of ev.tags) {
        if ((tag[0] === 'q' || tag[0] === 'e') && this.replies.has(tag[1])) {
          this.replies.get(tag[1])(ev);
          this.replies.delete(tag[1]);
        }
      }
    }
  }

  // Publishes a mention of the agent in `channel`; resolves with {event, reply: Promise<event>}.
  async mention(channel, text) {
    const event = sign(kOwner, 9, text, [['h', channel], ['p', kAgent.pk]]);
    const reply = new Promise((res) => this.replies.set(event.id, res));
    const ok = new Promise((res) => this.pending.set(event.id, res));
    this.ws.send(JSON.stringify(['EVENT', event]));
    if (!(await bounded(ok, 'OK of a message'))) throw new Error('the relay refused a message');
    return { event, reply: bounded(reply, `reply to ${text}`) };
  }

  close() { this.ws.close(); }
}

// --- What is not the harness's: the agent's read of a line written to its pipe ---------------

// A line of about the size of a turn's session/prompt line (the fixed orientation text makes it
// some 50 kB), so that the agent's read of it costs what a prompt's does.
const kPromptSizedPadding = 'x'.repeat(50_000);

async function pipeReadLatency(stage, count = 50) {
  const command = stage.agentCommand();
  const agent = spawn(command, [], { stdio: ['pipe', 'pipe', 'inherit'], detached: true });
  stage.children.push(agent);
  const lines = createInterface({ input: agent.stdout });
  const answers = [];
  lines.on('line', (l) => answers.shift()?.(l));
  const ask = (id, method, params) => {
    const answered = new Promise((res) => answers.push(res));
    const sent = now();
    agent.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params: { ...params, _meta: { sent: String(sent) } } }) + '\n');
    return bounded(answered, method);
  };
  await ask(0, 'initialize', { protocolVersion: 1, clientCapabilities: {} });
  const out = [];
  for (let i = 1; i <= count; i++) {
    await ask(i, 'initialize', { protocolVersion: 1, clientCapabilities: {},
      clientInfo: { name: `pipe-${i}`, version: '1', title: kPromptSizedPadding } });
    await sleep(5);
  }
  agent.stdin.end();
  const file = readdirSync(stage.dir).find((f) => f === `agent-${agent.pid}.lines`);
  for (const line of readFileSync(join(stage.dir, file), 'utf8').split('\n')) {
    const m = line.match(/^(\d+)\t.*"sent":"(\d+)"/);
    if (m && line.includes('pipe-')) out.push(ms(BigInt(m[1]) - BigInt(m[2])));
  }
  return out;
}

// The time within [from, to] during which the relay was serving at least one HTTP request (the
// union of the requests' intervals, clipped), in ns.
function busyWithin(intervals, from, to) {
  const clipped = intervals
    .map(([a, b]) => [a < from ? from : a, b > to ? to : b])
    .filter(([a, b]) => b > a)
    .sort((x, y) => (x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0));
  let total = 0n;
  let end = from;
  for (const [a, b] of clipped) {
    const start = a > end ? a : end;
    if (b > start) total += b - start;
    if (b > end) end = b;
  }
  return total;
}

// --- Modes -----------------------------------------------------------------------------------

async function latency(stage, o) {
  const pipe = await pipeReadLatency(stage);
  await stage.startProgram();
  const owner = await Owner.connect(stage.url, stage.channels);
  const warmup = 3;
  const sent = [];
  for (let i = 0; i < o.messages + warmup; i++) {
    const token = `bench-${i}-${randomUUID().slice(0, 8)}`;
    const { event, reply } = await owner.mention(stage.channels[0], `${token} answer at once`);
    const answer = await reply;
    if (i >= warmup) sent.push({ token, id: event.id, reply: answer.id });
    await sleep(kSettleMs);
  }
  owner.close();
  await stage.stopProgram();
  const { stored, forwarded, http } = stage.relayStamps();
  const prompts = stage.promptsAt(sent.map((s) => s.token));
  const overhead = [], delivery = [], queries = [], harness = [], endToEnd = [];
  const pipeP50 = quantile(pipe, 0.5);
  for (const s of sent) {
    const at = stored.get(s.id);
    const prompt = prompts.get(s.token);
    if (at === undefined || prompt === undefined) throw new Error(`no stamps for ${s.token}`);
    const turn = ms(prompt - at);
    const relay = ms(forwarded.get(s.id) - at);
    const served = ms(busyWithin(http, at, prompt));
    overhead.push(turn);
    delivery.push(relay);
    queries.push(served);
    harness.push(turn - relay - served - pipeP50);
    endToEnd.push(ms(stored.get(s.reply) - at));
    if (o.rawFile) {
      writeFileSync(o.rawFile, JSON.stringify({ token: s.token, stored_ns: String(at), prompt_ns: String(prompt),
        reply_stored_ns: String(stored.get(s.reply)) }) + '\n', { flag: 'a' });
    }
  }
  if (o.rawFile) {
    writeFileSync(o.rawFile, http.map(([a, b]) => JSON.stringify({ http_start_ns: String(a), http_end_ns: String(b) }) + '\n').join(''), { flag: 'a' });
  }
  return {
    stored_to_prompt_ms: summary(overhead),
    relay_delivery_ms: summary(delivery),
    relay_http_busy_ms: summary(queries),
    agent_pipe_read_ms: summary(pipe),
    harness_ms: summary(harness),
    stored_to_reply_stored_ms: summary(endToEnd),
  };
}

// CPU time (user + system) a process has used so far, in ms.
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;  // utime, stime in 1/100 s ticks
}

async function throughput(stage, o) {
  await stage.startProgram();
  const owner = await Owner.connect(stage.url, stage.channels);
  // One warm-up turn per channel (the first turn of a conversation opens its session).
  await Promise.all(stage.channels.map(async (c) => (await owner.mention(c, `warm-up ${c}`)).reply));
  await sleep(500);
  let next = 0;
  let answered = 0;
  const started = now();
  const cpuBefore = { harness: cpuMs(stage.program.pid), relay: cpuMs(stage.relay.pid) };
  const worker = async (channel) => {
    while (next < o.messages) {
      next += 1;
      const { reply } = await owner.mention(channel, `bench-${next} answer at once`);
      await reply;
      answered += 1;
    }
  };
  await Promise.all(stage.channels.map(worker));
  const elapsed = ms(now() - started);
  const cpu = (pid, before) => round((cpuMs(pid) - before) / answered);
  const harnessCpu = cpu(stage.program.pid, cpuBefore.harness);
  const relayCpu = cpu(stage.relay.pid, cpuBefore.relay);
  owner.close();
  return { messages: answered, seconds: round(elapsed / 1000), messages_per_s: round(answered / (elapsed / 1000)),
    harness_cpu_ms_per_message: harnessCpu, relay_cpu_ms_per_message: relayCpu };
}

async function idle(stage, o) {
  await stage.startProgram();
  await sleep(kIdleSettleMs);
  const started = stage.memory();
  const owner = await Owner.connect(stage.url, stage.channels);
  for (let i = 0; i < o.messages; i++) {
    const channel = stage.channels[i % stage.channels.length];
    await (await owner.mention(channel, `bench-${i} answer at once`)).reply;
  }
  owner.close();
  await sleep(kIdleSettleMs);
  return { after_start: started, after_turns: stage.memory(), turns: o.messages };
}

async function startup(stage, o) {
  const runs = [];
  for (let i = 0; i < o.runs; i++) {
    runs.push(await stage.startProgram());
    await stage.stopProgram();
  }
  return { to_online_ms: summary(runs), runs_ms: runs.map(round) };
}

const o = parseArgs(process.argv.slice(2));
const stage = new Stage(o);
let status = 0;
try {
  await stage.startRelay();
  const modes = { latency, throughput, idle, startup };
  if (!modes[o.mode]) throw new Error(`unknown mode ${o.mode}`);
  const figures = await modes[o.mode](stage, o);
  console.log(JSON.stringify({ mode: o.mode, agent: o.agent, agents: o.agents, channels: o.channels, lazy: o.lazy, ...figures }));
} catch (error) {
  console.error(error.stack ?? String(error));
  if (stage.log) console.error(stage.log.slice(-40).join('\n'));
  status = 1;
} finally {
  await stage.close();
}
process.exit(status);
