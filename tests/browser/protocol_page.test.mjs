// Every example exchange of docs/protocol.md, sent to a real server and checked message by
// message, so that the page says what the servers do. An exchange is a fenced block:
//
//   ```exchange SERVER [OPTIONS...]      SERVER: showcase, accounts or e2e; OPTIONS its command line
//   > {...}           the browser sends this JSON as a text frame
//   >msgpack {...}    ... as a MessagePack binary frame
//   >raw TEXT         ... the rest of the line, as it stands, as a text frame
//   >blob "TEXT"      ... the bytes of TEXT as a binary frame
//   >again {...}      as ">", sent again (at most 100 times, 10 ms apart) until the next
//                     "<" line matches its answer
//   < {...}           the next message from the server: a MessagePack binary frame equal to
//                     this, keys in this order
//   <blob "TEXT"      the next message is a binary frame of exactly these bytes
//   <close CODE       the server closes the connection with CODE
//   ```
//
// A string "<<name>>" in a "<" line stands for a value that varies (a token, a stream id): it
// matches any value the first time and binds it; later "<<name>>" in the block, sent or
// expected, mean that same value. Each exchange runs on a new connection; a server is started
// once per SERVER line.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { decode, encode } from '@msgpack/msgpack';
import WebSocket from 'ws';
import { serverBinary, showcaseBinary, startServer, stopServer } from './support/server.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const page = readFileSync(path.join(root, 'docs/protocol.md'), 'utf8');
const WAIT_MS = 5000;  // the longest wait for any one message, open or close

function accountsBinary() {
  const candidates = [process.env.CORVANE_ACCOUNTS_SERVER,
    path.join(root, 'build/release/tests/corvane_accounts_server'),
    path.join(root, 'build/dev/tests/corvane_accounts_server')].filter(Boolean);
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error(`corvane_accounts_server not built (looked at ${candidates.join(', ')})`);
  return found;
}
const binaries = { showcase: showcaseBinary, accounts: accountsBinary, e2e: serverBinary };

/** The exchanges of the page: { server, title, steps: [{ dir, kind, text, line }] }. */
function exchanges(markdown) {
  const found = [];
  let title = '';
  const lines = markdown.split('\n');
  for (let i = 0; i < lines.length; ++i) {
    const heading = lines[i].match(/^#+\s+(.*)/);
    if (heading) title = heading[1];
    const open = lines[i].match(/^```exchange\s+(.+)$/);
    if (!open) continue;
    const steps = [];
    for (++i; lines[i] !== '```'; ++i) {
      if (i >= lines.length) throw new Error('an exchange block is not closed');
      if (lines[i].startsWith('  ') && steps.length) {  // a long message goes on, indented
        steps.at(-1).text += lines[i];
        continue;
      }
      const m = lines[i].match(/^([<>])(msgpack|raw|blob|again|close)?\s+(.*)$/);
      if (!m) throw new Error(`docs/protocol.md:${i + 1}: not an exchange line: ${lines[i]}`);
      steps.push({ dir: m[1], kind: m[2] ?? 'json', text: m[3], line: i + 1 });
    }
    found.push({ server: open[1].trim(), title, steps });
  }
  return found;
}

const PLACEHOLDER = /^<<(\w+)>>$/;

/** `value` with every bound "<<name>>" replaced by its value. */
function substitute(value, bound) {
  if (typeof value === 'string') {
    const m = value.match(PLACEHOLDER);
    if (!m) return value;
    if (!(m[1] in bound)) throw new Error(`${value} is sent before it was received`);
    return bound[m[1]];
  }
  if (Array.isArray(value)) return value.map((v) => substitute(v, bound));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, substitute(v, bound)]));
  }
  return value;
}

/** Whether `actual` matches `expected` (keys in order); binds new placeholders into `bound`. */
function matches(expected, actual, bound) {
  if (typeof expected === 'string' && PLACEHOLDER.test(expected)) {
    const name = expected.match(PLACEHOLDER)[1];
    if (name in bound) return JSON.stringify(bound[name]) === JSON.stringify(actual);
    bound[name] = actual;
    return true;
  }
  if (Array.isArray(expected)) {
    return Array.isArray(actual) && actual.length === expected.length && expected.every((e, i) => matches(e, actual[i], bound));
  }
  if (expected && typeof expected === 'object') {
    if (!actual || typeof actual !== 'object' || Array.isArray(actual)) return false;
    const keys = Object.keys(expected);
    return JSON.stringify(keys) === JSON.stringify(Object.keys(actual)) && keys.every((k) => matches(expected[k], actual[k], bound));
  }
  return Object.is(expected, actual);
}

/** A client that hands out the frames it receives one by one, each within WAIT_MS. */
async function open(url) {
  const ws = new WebSocket(url);
  const frames = [];
  const waiters = [];
  const push = (item) => { const w = waiters.shift(); if (w) w(item); else frames.push(item); };
  ws.on('message', (data, isBinary) => push({ data, isBinary }));
  ws.on('close', (code) => push({ close: code }));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no connection')), WAIT_MS);
    ws.once('open', () => { clearTimeout(timer); resolve(); });
    ws.once('error', reject);
  });
  return {
    ws,
    next() {
      if (frames.length) return Promise.resolve(frames.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`nothing received within ${WAIT_MS} ms`)), WAIT_MS);
        waiters.push((item) => { clearTimeout(timer); resolve(item); });
      });
    },
  };
}

const describeFrame = (f) => ('close' in f ? `close ${f.close}` : f.isBinary ? JSON.stringify(decodeOrBytes(f.data)) : `text ${f.data}`);
function decodeOrBytes(data) {
  try { return decode(data); } catch { return `<${data.length} bytes>`; }
}

async function runExchange(client, steps) {
  const bound = {};
  const send = (step) => {
    if (step.kind === 'raw') client.ws.send(step.text);
    else if (step.kind === 'blob') client.ws.send(Buffer.from(JSON.parse(step.text), 'utf8'));
    else {
      const message = substitute(JSON.parse(step.text), bound);
      if (step.kind === 'msgpack') client.ws.send(encode(message));
      else client.ws.send(JSON.stringify(message));
    }
  };
  const check = (step, frame) => {
    if (step.kind === 'close') return 'close' in frame && frame.close === Number(step.text);
    if ('close' in frame || !frame.isBinary) return false;
    if (step.kind === 'blob') return Buffer.from(frame.data).equals(Buffer.from(JSON.parse(step.text), 'utf8'));
    const probe = { ...bound };
    const ok = matches(JSON.parse(step.text), decode(frame.data), probe);
    if (ok) Object.assign(bound, probe);
    return ok;
  };
  for (let i = 0; i < steps.length; ++i) {
    const step = steps[i];
    if (step.dir === '>') {
      if (step.kind !== 'again') { send(step); continue; }
      const expected = steps[++i];
      let frame;
      for (let tries = 0; ; ++tries) {
        send({ ...step, kind: 'json' });
        frame = await client.next();
        if (check(expected, frame)) break;
        if (tries === 100) assert.fail(`docs/protocol.md:${expected.line}: still ${describeFrame(frame)}`);
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      continue;
    }
    const frame = await client.next();
    if (!check(step, frame)) {
      assert.fail(`docs/protocol.md:${step.line}: expected\n  ${step.kind === 'json' ? '' : `${step.kind} `}${step.text}\nreceived\n  ${describeFrame(frame)}`);
    }
  }
}

describe('the example exchanges of docs/protocol.md', () => {
  const servers = new Map();
  const serverFor = (line) => {
    if (!servers.has(line)) {
      const [kind, ...args] = line.split(/\s+/);
      if (!binaries[kind]) throw new Error(`unknown server "${kind}" in an exchange block`);
      servers.set(line, startServer({ binary: binaries[kind](), args }));
    }
    return servers.get(line);
  };
  after(async () => { for (const s of servers.values()) await stopServer(await s); });

  const all = exchanges(page);
  test('the page has exchanges', () => assert.ok(all.length >= 20, `${all.length} exchanges`));
  all.forEach(({ server, title, steps }, n) => {
    test(`${n + 1}. ${title} (line ${steps[0].line})`, { timeout: 30000 }, async () => {
      const client = await open((await serverFor(server)).url);
      try {
        await runExchange(client, steps);
      } finally {
        client.ws.terminate();
      }
    });
  });
});
