// An ACP agent written on @agentclientprotocol/sdk (the reference implementation), run by the C++
// agent-client tests and benchmarks as a real peer on stdin/stdout. Every request the client sends
// goes through the SDK's own parsing and validation: a malformed request gets the SDK's -32600 or
// -32602 answer, an unknown method its -32601, exactly as a real adapter built on the SDK answers.
//
// Options (command-line arguments):
//   --steering          advertise steering in the initialize result ("_meta"."steering")
//   --login-url URL     the URL that "authenticate" asks the client to open (URL elicitation);
//                       default https://auth.example.com/device?state=abc
//   --login-message T   the elicitation's message; default "Sign in, then enter this code: WXYZ-1234."
//   --hang METHOD       never answers requests of METHOD (repeatable)
//   --fail METHOD       answers requests of METHOD with -32603 "Internal error: peer refused METHOD"
//                       (repeatable)
//   --initialize JSON   members laid over the initialize result (a null member removes one)
//   --session JSON      members laid over the session/new result (the same way)
//   --set-config-option JSON  the result of session/set_config_option (default {})
//   --set-model JSON    the result of session/set_model (default {})
//   --record-requests PATH  appends every request it receives to the file PATH as one JSON line
//                       {"method", "params"} (the params as the SDK read them)
//   --record PATH       appends the method of every request it receives to the file PATH, one
//                       line each, as the request arrives
//   --record-lines PATH appends every line it reads (requests, notifications and answers), as
//                       read, to the file PATH, before the SDK parses it
//   --error METHOD JSON answers requests of METHOD with the JSON-RPC error JSON ({code, message,
//                       data?}) (repeatable)
//   --answer METHOD JSON  serves requests of METHOD, a method the SDK does not know (an extension
//                       method), with the result JSON (repeatable); other unknown methods get the
//                       SDK's -32601
//   --exit METHOD       exits (status 0) as soon as a request of METHOD arrives (repeatable)
//   --hang-once PATH    the first session/prompt of any agent sharing PATH hangs (as "hang") and
//                       creates PATH; later prompts are served by --prompt (a restarted agent
//                       answers what its crashed predecessor was working on)
//   --prompt MODE       how the n-th session/prompt is served (repeatable: the n-th option for the
//                       n-th prompt, the last one for every later prompt): "reply" (as below),
//                       "silent" (answers end_turn without any update), "wait" (as a "wait"
//                       prompt), "hang" (streams a chunk, then neither answers nor heeds
//                       session/cancel), "exit" (exits at once), "error" (answers the JSON-RPC
//                       error -32603 "Internal error: peer refused session/prompt"), "hold"
//                       (streams a chunk, then waits until the file given by --hold-file exists
//                       and goes on as "reply"; a session/cancel first ends it "cancelled")
//   --hold-file PATH    the file a "hold" prompt (and with --hold-steering a steer) waits for
//   --hold-steering     answers _session/steering only once the --hold-file exists
//
// Methods:
//   initialize            answers protocol version 1, two auth methods and agentInfo; the result's
//                         "_meta"."peer"."clientInfo" echoes the client's clientInfo
//   authenticate          asks the client for a URL elicitation ("elicitation/create", mode url)
//                         and answers {"_meta": {"peer": {"elicitation": <client's answer>}}}
//   session/new           the n-th session is "peer-session-n"; before answering, sends two session/update notifications, a
//                         session/request_permission and a request of a method the client does
//                         not serve (fs/read_text_file); answers {"sessionId": <its id>,
//                         "_meta": {"peer": {"permission": <outcome>, "unknownMethod": <error code>}}}
//   session/prompt        a prompt whose first text is "wait" streams one chunk and waits for the
//                         session's "session/cancel", then answers stopReason "cancelled"; any
//                         other prompt streams a chunk, a tool call with its completion and a
//                         second chunk, then answers stopReason "end_turn"
//   session/cancel        (notification) ends the session's waiting prompt
//   _session/steering     (with --steering) answers {"outcome": "injected"} while a prompt of
//                         the session runs, {"outcome": "startedNewTurn"} otherwise
//   session/set_config_option, session/set_model  answer as given by their options
//   _bench/echo           answers its params (a request's round trip)
//   _bench/flood {count}  writes `count` session/update notifications, then answers {"count"}
import { appendFileSync, existsSync, writeFileSync } from 'node:fs';
import { Readable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const steering = process.argv.includes('--steering');
const loginUrl = option('--login-url', 'https://auth.example.com/device?state=abc');
const loginMessage = option('--login-message', 'Sign in, then enter this code: WXYZ-1234.');

function options(name) {
  const values = [];
  process.argv.forEach((arg, at) => {
    if (arg === name && at + 1 < process.argv.length) values.push(process.argv[at + 1]);
  });
  return values;
}
const hanging = new Set(options('--hang'));
const failing = new Set(options('--fail'));
const record = option('--record', null);
const recordRequests = option('--record-requests', null);
const recordLines = option('--record-lines', null);

// The pairs of values that follow each occurrence of `name`.
function pairs(name) {
  const values = new Map();
  process.argv.forEach((arg, at) => {
    if (arg === name && at + 2 < process.argv.length) values.set(process.argv[at + 1], JSON.parse(process.argv[at + 2]));
  });
  return values;
}
const errors = pairs('--error');
const answers = pairs('--answer');
const exiting = new Set(options('--exit'));
const promptModes = options('--prompt');
const hangOnce = option('--hang-once', null);
const holdFile = option('--hold-file', null);
const kHoldPollMs = 20;
const holdSteering = process.argv.includes('--hold-steering');

// Resolves false once the hold file exists, or true when the function that `onCancel` is given
// is called first.
function held(onCancel = () => {}) {
  return new Promise((resolve) => {
    const poll = setInterval(() => {
      if (holdFile !== null && existsSync(holdFile)) {
        clearInterval(poll);
        resolve(false);
      }
    }, kHoldPollMs);
    onCancel(() => {
      clearInterval(poll);
      resolve(true);
    });
  });
}
let prompts = 0;
const jsonOption = (name, fallback) => JSON.parse(option(name, JSON.stringify(fallback)));
const initializeOverlay = jsonOption('--initialize', {});
const sessionOverlay = jsonOption('--session', {});
const setConfigOptionResult = jsonOption('--set-config-option', {});
const setModelResult = jsonOption('--set-model', {});

function overlay(result, members) {
  for (const [name, value] of Object.entries(members)) {
    if (value === null) delete result[name];
    else result[name] = value;
  }
  return result;
}

// The handler of `method` as the options want it: recorded, then never answered, refused or run.
function peer(method, handler) {
  return async (request) => {
    if (record) appendFileSync(record, `${method}\n`);
    if (recordRequests) appendFileSync(recordRequests, `${JSON.stringify({ method, params: request.params })}\n`);
    if (exiting.has(method)) process.exit(0);
    if (hanging.has(method)) return new Promise(() => {});
    if (errors.has(method)) {
      const { code, message, data } = errors.get(method);
      throw new acp.RequestError(code, message, data);
    }
    if (failing.has(method)) throw acp.RequestError.internalError(undefined, `peer refused ${method}`);
    return handler(request);
  };
}

const anyParams = (params) => params;

// Sessions opened so far.
let sessions = 0;

// The prompts that wait for their session's cancellation, by session id.
const waiting = new Map();
const running = new Set();

function chunk(sessionId, text) {
  return { sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } } };
}

// The notification lines of a flood, serialised once: the benchmark measures the client's reading,
// so the agent writes them in one piece rather than one SDK call per line.
const floods = new Map();
function floodText(count) {
  let text = floods.get(count);
  if (text === undefined) {
    const lines = [];
    for (let i = 0; i < count; i++) {
      lines.push(JSON.stringify({ jsonrpc: '2.0', method: 'session/update', params: chunk('bench', `chunk ${i} `) }));
    }
    text = lines.join('\n') + '\n';
    floods.set(count, text);
  }
  return text;
}

let app = acp
  .agent({ name: 'tavrel-test-sdk-agent' })
  .onRequest(acp.methods.agent.initialize, peer('initialize', ({ params }) => overlay({
    protocolVersion: 1,
    agentCapabilities: { loadSession: false },
    agentInfo: { name: 'tavrel-test-sdk-agent', version: '1.0.0' },
    authMethods: [
      { id: 'peer-login', name: 'Log in through the browser', description: 'URL elicitation' },
      { id: 'peer-key', name: 'Use PEER_API_KEY' },
    ],
    _meta: {
      ...(steering ? { steering: { supported: true } } : {}),
      peer: { clientInfo: params.clientInfo ?? null, protocolVersion: params.protocolVersion },
    },
  }, initializeOverlay)))
  .onRequest(acp.methods.agent.authenticate, peer('authenticate', async ({ params, client, requestId }) => {
    const answer = await client.request(acp.methods.client.elicitation.create, {
      mode: 'url',
      requestId,
      elicitationId: `login-${params.methodId}`,
      url: loginUrl,
      message: loginMessage,
    });
    return { _meta: { peer: { elicitation: answer } } };
  }))
  .onRequest(acp.methods.agent.session.new, peer('session/new', async ({ client }) => {
    sessions += 1;
    const sessionId = `peer-session-${sessions}`;
    await client.notify(acp.methods.client.session.update, chunk(sessionId, 'Looking at the request. '));
    await client.notify(acp.methods.client.session.update, {
      sessionId,
      update: { sessionUpdate: 'tool_call', toolCallId: 'call-1', title: 'Read file', kind: 'read', status: 'pending' },
    });
    const permission = await client.request(acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: 'call-2', title: 'Run tavrel', kind: 'execute', rawInput: { command: 'tavrel channels list' } },
      options: [
        { optionId: 'allow', name: 'Allow once', kind: 'allow_once' },
        { optionId: 'reject', name: 'Reject', kind: 'reject_once' },
      ],
    });
    let unknownMethod = null;
    try {
      await client.request(acp.methods.client.fs.readTextFile, { sessionId, path: '/etc/hostname' });
    } catch (error) {
      unknownMethod = error?.code ?? String(error);
    }
    return overlay({ sessionId, _meta: { peer: { permission: permission.outcome, unknownMethod } } }, sessionOverlay);
  }))
  .onRequest(acp.methods.agent.session.setConfigOption, peer('session/set_config_option', () => setConfigOptionResult))
  .onRequest('session/set_model', anyParams, peer('session/set_model', () => setModelResult))
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const { sessionId } = params;
    let mode = promptModes.length > 0 ? promptModes[Math.min(prompts, promptModes.length - 1)] : 'reply';
    prompts += 1;
    if (hangOnce !== null && !existsSync(hangOnce)) {
      writeFileSync(hangOnce, '');
      mode = 'hang';
    }
    if (mode === 'exit') process.exit(0);
    if (mode === 'error') throw acp.RequestError.internalError(undefined, 'peer refused session/prompt');
    if (mode === 'silent') return { stopReason: 'end_turn' };
    if (mode === 'hang') {
      await client.notify(acp.methods.client.session.update, chunk(sessionId, 'Stuck. '));
      return new Promise(() => {});
    }
    running.add(sessionId);
    try {
      if (mode === 'wait' || params.prompt[0]?.text === 'wait') {
        await client.notify(acp.methods.client.session.update, chunk(sessionId, 'Waiting. '));
        await new Promise((resolve) => waiting.set(sessionId, resolve));
        return { stopReason: 'cancelled' };
      }
      if (mode === 'hold') {
        await client.notify(acp.methods.client.session.update, chunk(sessionId, 'Holding. '));
        const cancelled = await held((cancel) => waiting.set(sessionId, cancel));
        waiting.delete(sessionId);
        if (cancelled) return { stopReason: 'cancelled' };
      }
      await client.notify(acp.methods.client.session.update, chunk(sessionId, 'Working on it. '));
      await client.notify(acp.methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: 'tool_call', toolCallId: 'call-3', title: 'Edit file', kind: 'edit', status: 'in_progress' },
      });
      await client.notify(acp.methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: 'tool_call_update', toolCallId: 'call-3', status: 'completed' },
      });
      await client.notify(acp.methods.client.session.update, chunk(sessionId, 'Done.'));
      return { stopReason: 'end_turn' };
    } finally {
      running.delete(sessionId);
    }
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    const resolve = waiting.get(params.sessionId);
    waiting.delete(params.sessionId);
    resolve?.();
  })
  .onRequest('_session/steering', anyParams, async ({ params }) => {
    if (!steering) throw acp.RequestError.methodNotFound('_session/steering');
    if (holdSteering) await held();
    return { outcome: running.has(params?.sessionId) ? 'injected' : 'startedNewTurn' };
  })
  .onRequest('_bench/echo', anyParams, ({ params }) => params ?? {})
  .onRequest('_bench/flood', anyParams, async ({ params }) => {
    const count = Number(params?.count ?? 0);
    await writeOut(floodText(count));
    return { count };
  });

for (const [method, result] of answers) app = app.onRequest(method, anyParams, peer(method, () => result));

// Everything written to stdout goes through one queue, so the flood's lines and the SDK's messages
// keep their order, and a full pipe holds both back until it drains.
let written = Promise.resolve();
function writeOut(bytes) {
  written = written.then(
    () => new Promise((resolve) => (process.stdout.write(bytes) ? resolve() : process.stdout.once('drain', resolve))),
  );
  return written;
}
const output = new WritableStream({ write: (bytes) => writeOut(bytes) });
// With --record-lines every line read is appended to the record before the SDK sees it.
function recorded(input) {
  if (!recordLines) return input;
  let pending = '';
  const decoder = new TextDecoder();
  return input.pipeThrough(new TransformStream({
    transform(bytes, controller) {
      pending += decoder.decode(bytes, { stream: true });
      const end = pending.lastIndexOf('\n');
      if (end >= 0) {
        appendFileSync(recordLines, pending.slice(0, end + 1));
        pending = pending.slice(end + 1);
      }
      controller.enqueue(bytes);
    },
  }));
}
const stream = acp.ndJsonStream(output, recorded(Readable.toWeb(process.stdin)));
const connection = app.connect(stream);
await connection.closed;
process.exit(0);
