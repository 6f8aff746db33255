// Checks lines of agent output against the ACP SDK's own schema: each line must be one JSON-RPC
// 2.0 notification with method "session/update" whose params the SDK's SessionNotification
// schema accepts. Request on stdin: {"lines": ["...", ...]}. Answer on stdout:
// {"results": [{"ok": true} | {"ok": false, "error": "..."}]}, one per line.
import process from 'node:process';

// The SDK validates what it receives with these generated schemas; they are not among its
// package exports, so they are read from its files.
const zod = await import(new URL(
  './node_modules/@agentclientprotocol/sdk/dist/v1/schema/zod.gen.js', import.meta.url).href);

const request = JSON.parse(await new Promise((resolve) => {
  let text = '';
  process.stdin.on('data', (d) => { text += d; });
  process.stdin.on('end', () => resolve(text));
}));

function check(line) {
  let message;
  try { message = JSON.parse(line); } catch (e) { return { ok: false, error: 'not JSON: ' + e.message }; }
  if (message?.jsonrpc !== '2.0') return { ok: false, error: 'not JSON-RPC 2.0' };
  if (message.method !== 'session/update') return { ok: false, error: 'method is not session/update' };
  if ('id' in message) return { ok: false, error: 'a notification has no id' };
  const parsed = zod.zSessionNotification.safeParse(message.params);
  if (!parsed.success) {
    const issue = parsed.error.issues[0];
    return { ok: false, error: `${issue.path.join('.')}: ${issue.message}` };
  }
  return { ok: true };
}

process.stdout.write(JSON.stringify({ results: request.lines.map(check) }));
