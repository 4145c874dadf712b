// Clients that try to make the server hold memory without bound, against the real showcase
// (and the test server where a short keep-alive is needed): messages that decode to far more
// than they weigh on the wire, plain and deflated; clients that stop reading what they are
// sent; arguments beyond what the showcase's functions take. Each case is small, and checks
// that the server refuses or bounds the attack, says so, and goes on serving.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { encode } from '@msgpack/msgpack';
import { closed, connect, showcaseBinary, startServer, stopServer } from './support/server.mjs';

const MiB = 1024 * 1024;

/** The peak resident memory of process `pid` so far, in MiB. */
function peakMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmHWM:\s+(\d+) kB/m)[1]) / 1024;
}

/** Rejects when `promise` has not settled within `ms`. */
function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

/** Resolves once the server's output contains `text` (within `ms`). */
async function logged(server, text, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!server.output().includes(text)) {
    if (Date.now() > deadline) throw new Error(`not logged within ${ms} ms: ${text}\n${server.output().slice(-2000)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const be32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };

// {"funcName": "Nope.x", "callId": 1, "args": {"a": array32 of `count` empty arrays}}: one
// byte on the wire per array, a few dozen once decoded.
function msgpackBomb(count) {
  const head = Buffer.from(encode({ funcName: 'Nope.x', callId: 1, args: {} })).subarray(0, -1);
  return Buffer.concat([head, Buffer.from([0x81, 0xa1, 0x61, 0xdd]), be32(count), Buffer.alloc(count, 0x90)]);
}

const jsonBomb = (count) => `{"funcName":"Nope.x","callId":1,"args":{"a":[${'[],'.repeat(count - 1)}[]]}}`;

describe('messages that decode to far more than they weigh', () => {
  let server;
  before(async () => {
    server = await startServer({ binary: showcaseBinary() });
    // The first error logged with its traceback loads the debug information once; that memory
    // is not the bombs'.
    const client = await connect(server.url);
    client.ws.send('{');
    await within(20000, client.until((m) => 'error' in m), 'a first error');
    await client.close();
  });
  after(async () => { await stopServer(server); });

  // Each bomb decodes to 150-250 MB without a budget; the budget refuses it within 32 MiB.
  const bombs = [
    { name: 'MessagePack', options: {}, send: (ws) => ws.send(msgpackBomb(4 * MiB)), binary: true },
    { name: 'deflated MessagePack (a few KiB on the wire)', options: { perMessageDeflate: { threshold: 0 } },
      send: (ws) => ws.send(msgpackBomb(4 * MiB)), binary: true },
    { name: 'JSON', options: {}, send: (ws) => ws.send(jsonBomb(1.5 * MiB)), binary: false },
  ];
  for (const bomb of bombs) {
    test(`a ${bomb.name} call of millions of empty arrays is refused without its memory; the connection serves on`, async () => {
      const client = await connect(server.url, bomb.options);
      const healthy = await connect(server.url);
      try {
        const peakBefore = peakMiB(server.proc.pid);
        const warning = 'Unexpected binary frame (no pending upload, not msgpack); dropping';
        const warnings = server.output().split(warning).length;
        bomb.send(client.ws);
        if (bomb.binary) {
          // An undecodable binary frame is dropped with a warning and answered with nothing.
          await logged(server, warning);
          await within(20000, (async () => {
            while (server.output().split(warning).length === warnings) await new Promise((r) => setTimeout(r, 20));
          })(), 'the warning');
        } else {
          const refusal = await within(20000, client.until((m) => 'error' in m), 'the error envelope');
          assert.deepEqual(Object.keys(refusal), ['funcName', 'callId', 'error']);
          assert.equal(refusal.funcName, null);
          assert.match(refusal.error, /^JSONDecodeError: message decodes to more than \d+ bytes of values/);
        }
        const growth = peakMiB(server.proc.pid) - peakBefore;
        assert.ok(growth < 64, `the server grew by ${growth.toFixed(0)} MiB`);
        for (const c of [client, healthy]) {
          const { message } = await within(10000, c.call('Showcase.add', { a: 2, b: 3 }), 'a call after the bomb');
          assert.equal(message.return, 5);
        }
      } finally {
        client.ws.terminate();
        healthy.ws.terminate();
      }
    });
  }

  test('a deflated message that inflates beyond the size limit closes the connection with 1009 while inflating', async () => {
    const client = await connect(server.url, { perMessageDeflate: { threshold: 0 } });
    const peakBefore = peakMiB(server.proc.pid);
    client.ws.send(Buffer.alloc(64 * MiB));  // a few tens of KiB on the wire
    const { code } = await within(20000, closed(client.ws), 'the close');
    assert.equal(code, 1009);
    const growth = peakMiB(server.proc.pid) - peakBefore;
    assert.ok(growth < 40, `the server grew by ${growth.toFixed(0)} MiB`);
  });
});

describe('clients that stop reading', () => {
  let server;
  before(async () => { server = await startServer({ binary: showcaseBinary() }); });
  after(async () => { await stopServer(server); });

  test("a paused reader's replies stay near the high-water mark while another client is served", async () => {
    const reader = await connect(server.url, { record: false, perMessageDeflate: false });
    const healthy = await connect(server.url);
    const value = randomBytes(MiB);  // incompressible, whatever the connection
    try {
      reader.ws.pause();
      const peakBefore = peakMiB(server.proc.pid);
      // 96 MiB of replies asked for; the server takes new calls only while little waits.
      for (let i = 0; i < 96; ++i) reader.call('Showcase.echo', { value }, { binary: true });
      // Until the server has read every call, or takes no more of them for a second.
      await within(30000, (async () => {
        for (let last = -1, still = 0; reader.ws.bufferedAmount > 0 && still < 10;) {
          still = reader.ws.bufferedAmount === last ? still + 1 : 0;
          last = reader.ws.bufferedAmount;
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
      })(), 'the calls');
      for (let i = 0; i < 5; ++i) {
        const { message } = await within(10000, healthy.call('Showcase.add', { a: i, b: 1 }), 'a healthy call');
        assert.equal(message.return, i + 1);
      }
      const growth = peakMiB(server.proc.pid) - peakBefore;
      assert.ok(growth < 48, `the server grew by ${growth.toFixed(0)} MiB`);
      // Once it reads again, every reply arrives, in order.
      let replies = 0;
      const all = new Promise((resolve) => reader.ws.on('message', () => { if (++replies === 96) resolve(); }));
      reader.ws.resume();
      await within(30000, all, 'every reply');
    } finally {
      reader.ws.terminate();
      healthy.ws.terminate();
    }
  });
});

test('a reader that leaves more than the limit waiting is closed with 1008 and a warning', async () => {
  // The test server, with a limit (2 MiB) below its high-water mark, so replies pile up, and a
  // pong timeout of 2 s, the time they may wait.
  const server = await startServer({ args: ['--keepalive-interval', '60', '--keepalive-timeout', '2',
    '--outgoing-high-water', String(64 * MiB), '--outgoing-limit', String(2 * MiB)] });
  const reader = await connect(server.url, { record: false, perMessageDeflate: false });
  try {
    reader.ws.pause();
    const value = randomBytes(MiB / 2).toString('hex');
    for (let i = 0; i < 12; ++i) reader.call('E2E.echo', { value });
    await logged(server, 'waited to be sent for more than 2s (limit 2097152); close 1008');
    const code = closed(reader.ws);
    reader.ws.resume();
    assert.equal((await within(20000, code, 'the close')).code, 1008);
  } finally {
    reader.ws.terminate();
    await stopServer(server);
  }
});

test('the keep-alive drops a client that reads nothing, though its ping waits behind unread data', async () => {
  const server = await startServer({ args: ['--keepalive-interval', '0.5', '--keepalive-timeout', '0.5'] });
  const reader = await connect(server.url, { record: false, perMessageDeflate: false });
  try {
    reader.ws.pause();
    const value = randomBytes(MiB / 2).toString('hex');
    for (let i = 0; i < 16; ++i) reader.call('E2E.echo', { value });
    await logged(server, 'within 0.5s; dropping the connection', 20000);
  } finally {
    reader.ws.terminate();
    await stopServer(server);
  }
});

describe("the showcase's functions bound their arguments", () => {
  let server, client;
  before(async () => {
    server = await startServer({ binary: showcaseBinary() });
    client = await connect(server.url);
  });
  after(async () => { await client.close(); await stopServer(server); });

  const cases = [
    ['Showcase.sleepPlain', { seconds: NaN }, /^seconds must be a number from 0 to 3600$/],
    ['Showcase.sleepPlain', { seconds: 1e300 }, /^seconds must be a number from 0 to 3600$/],
    ['Showcase.sleepAsync', { seconds: Infinity }, /^seconds must be a number from 0 to 3600$/],
    ['Showcase.sleepAsync', { seconds: -1 }, /^seconds must be a number from 0 to 3600$/],
    ['Showcase.sendBlob', { size: 16 * MiB + 1 }, /^size must be at most 16777216 bytes$/],
  ];
  for (const [funcName, args, error] of cases) {
    test(`${funcName}(${JSON.stringify(Object.values(args)[0]) ?? String(Object.values(args)[0])}) is a ValueError`, async () => {
      // MessagePack carries NaN and the infinities, which JSON cannot.
      const { message } = await within(5000, client.call(funcName, args, { binary: true }), funcName);
      assert.match(message.error, error);
    });
  }

  test('sendBlob of exactly the size limit is still sent', async () => {
    const blob = client.until((m) => m.blob !== undefined);
    const { message } = await within(10000, client.call('Showcase.sendBlob', { size: 16 * MiB }), 'sendBlob');
    assert.equal(message.return, true);
    assert.equal((await within(10000, blob, 'the blob')).blob.length, 16 * MiB);
  });
});
