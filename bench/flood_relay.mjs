// The flood relay of the relay benchmarks, in a process of its own so that a benchmark can kill
// it (SIGKILL) and start it again on the same port. A NIP-42 challenge on connect, any AUTH
// accepted, and every REQ answered with the sample's events from the filter's "since" on (like a
// relay's stored events, so that a client that resubscribes after losing events gets them from
// that time again) and EOSE. Other filter members are not applied: every client here subscribes
// to the sample's one channel.
//
//   node bench/flood_relay.mjs --sample <file> [--port <n>] [--junk <kind>:<frames>]
//                              [--kill-after <events>]
// Prints the port it listens on as its first line. --junk sends, on the first REQ only and
// before the events, that many oversized or parse-heavy frames: "content" (15 MB of content),
// "tags" (2.5 million one-letter tags, about 15 MB) or "tagsmax" (one-letter tags filling just
// under the client's 512 KiB message limit). --kill-after kills the process with SIGKILL once that
// many events have been sent in all (a relay that dies mid-flood).
//
// As a module: makeSample(driver, count) writes (once) and reads the signed sample, and
// startRelay(options) runs this file as a child and resolves to { url, port, child }.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const channel = '3f2504e0-4f89-41d3-9a0c-0305e82c3301';

// The sample file of `count` signed chat messages, signed by our driver (fast); nostr-tools
// verifies them independently on its side.
export function makeSample(driver, count) {
  const sample = join(tmpdir(), `tavrel-relay-flood-${count}.jsonl`);
  if (!existsSync(sample)) {
    const made = spawnSync(driver, ['--generate', String(count), channel, sample], {
      stdio: 'inherit',
    });
    if (made.status !== 0) throw new Error(`${driver} --generate failed`);
  }
  return sample;
}

export function startRelay({ sample, port = 0, junk, killAfter }) {
  const args = [fileURLToPath(import.meta.url), '--sample', sample, '--port', String(port)];
  if (junk) args.push('--junk', junk);
  if (killAfter !== undefined) args.push('--kill-after', String(killAfter));
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const listening = Number(line);
      resolve({ url: `ws://127.0.0.1:${listening}`, port: listening, child });
    });
    child.once('exit', (status) => reject(new Error(`flood relay exited (${status})`)));
  });
}

function junkFrame(kind, i) {
  const base = {
    id: randomBytes(32).toString('hex'),
    pubkey: randomBytes(32).toString('hex'),
    created_at: 1700000000 + i,
    kind: 9,
    sig: randomBytes(64).toString('hex'),
  };
  if (kind === 'content') {
    return JSON.stringify({ ...base, tags: [['h', channel]], content: 'x'.repeat(15 << 20) });
  }
  const tags = kind === 'tags' ? 2500000 : Math.floor(((512 << 10) - 600) / 6);
  const body = JSON.stringify({ ...base, tags: [['h', channel]], content: '' });
  // The tags are written as text: building 2.5 million arrays would only slow the relay down.
  return body.replace('"tags":[', `"tags":[${'["a"],'.repeat(tags)}`);
}

function serve({ sample, port, junk, killAfter }) {
  const lines = readFileSync(sample, 'utf8').split('\n').filter((l) => l.length > 0);
  const createdAt = lines.map((l) => JSON.parse(l).created_at);
  const [junkKind, junkCount] = junk ? [junk.split(':')[0], Number(junk.split(':')[1])] : [];
  let junkSent = false;
  let sent = 0;
  const server = createServer();
  // The ws module refuses nothing we send; its limit applies to what it receives.
  return import('../tests/peers/node_modules/ws/wrapper.mjs').then(({ WebSocketServer }) => {
    const wss = new WebSocketServer({ server, maxPayload: 16 << 20 });
    wss.on('connection', (socket) => {
      socket.send(JSON.stringify(['AUTH', randomBytes(16).toString('hex')]));
      socket.on('message', (data) => {
        let msg;
        try {
          msg = JSON.parse(data.toString('utf8'));
        } catch {
          return;
        }
        if (msg[0] === 'AUTH') {
          socket.send(JSON.stringify(['OK', msg[1]?.id ?? '', true, '']));
        } else if (msg[0] === 'REQ') {
          const prefix = `["EVENT",${JSON.stringify(msg[1])},`;
          if (junkKind && !junkSent) {
            junkSent = true;
            for (let i = 0; i < junkCount; i++) socket.send(`${prefix}${junkFrame(junkKind, i)}]`);
          }
          const since = Number.isInteger(msg[2]?.since) ? msg[2].since : 0;
          for (let i = 0; i < lines.length; i++) {
            if (createdAt[i] < since) continue;
            socket.send(`${prefix}${lines[i]}]`);
            if (killAfter !== undefined && ++sent >= killAfter) process.kill(process.pid, 'SIGKILL');
          }
          socket.send(JSON.stringify(['EOSE', msg[1]]));
        }
      });
    });
    server.listen(port, '127.0.0.1', () => console.log(String(server.address().port)));
  });
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const option = (name) => {
    const i = process.argv.indexOf(name);
    return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
  };
  const killAfter = option('--kill-after');
  serve({
    sample: option('--sample'),
    port: Number(option('--port') ?? '0'),
    junk: option('--junk'),
    killAfter: killAfter === undefined ? undefined : Number(killAfter),
  });
}
