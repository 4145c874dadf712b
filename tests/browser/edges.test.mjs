// What a hostile client can do at the edges, against real servers on loopback: the showcase's
// log (client text masked, escaped and cut), JSON texts with a NUL byte or a huge number, and,
// over raw sockets against ws-echo, the opening handshake's refusals and the close codes of
// frames the protocol forbids.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connect, closed, showcaseBinary, startServer, stopServer } from './support/server.mjs';

const wsEchoBinary = () => path.join(path.dirname(showcaseBinary()), '../ws-echo/ws-echo');

/** Resolves once the server's output matches `pattern`; fails after 10 s. */
function outputMatches(server, pattern) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (!pattern.test(server.output())) return false;
      clearTimeout(timer);
      server.proc.stderr.off('data', check);
      resolve();
      return true;
    };
    const timer = setTimeout(() => {
      server.proc.stderr.off('data', check);
      reject(new Error(`no output matching ${pattern}`));
    }, 10000);
    if (!check()) server.proc.stderr.on('data', check);
  });
}

/** A masked client frame. `length` overrides the 64-bit length field (a Buffer of 8 bytes). */
function frame(opcode, payload = Buffer.alloc(0), { rsv1 = false, length = null } = {}) {
  const mask = randomBytes(4);
  let header;
  if (length) header = Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | 127]), length]);
  else if (payload.length < 126) header = Buffer.from([0x80 | (rsv1 ? 0x40 : 0) | opcode, 0x80 | payload.length]);
  else {
    header = Buffer.from([0x80 | (rsv1 ? 0x40 : 0) | opcode, 0x80 | 127, 0, 0, 0, 0, 0, 0, 0, 0]);
    header.writeUInt32BE(payload.length, 6);
  }
  return Buffer.concat([header, mask, Buffer.from(payload.map((b, i) => b ^ mask[i % 4]))]);
}

const closeFrame = (code) => {
  const p = Buffer.alloc(2);
  p.writeUInt16BE(code);
  return frame(8, p);
};

/** A raw TCP client: sends the upgrade request, resolves with the response head and the socket. */
function rawUpgrade(port, { key = randomBytes(16).toString('base64'), extensions = null } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const lines = ['GET / HTTP/1.1', 'Host: 127.0.0.1', 'Upgrade: websocket', 'Connection: Upgrade',
      'Sec-WebSocket-Version: 13'];
    if (key !== null) lines.push(`Sec-WebSocket-Key: ${key}`);
    if (extensions) lines.push(`Sec-WebSocket-Extensions: ${extensions}`);
    socket.write(`${lines.join('\r\n')}\r\n\r\n`);
    let data = Buffer.alloc(0);
    const onData = (d) => {
      data = Buffer.concat([data, d]);
      const end = data.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.off('data', onData);
      resolve({ head: data.subarray(0, end).toString(), rest: data.subarray(end + 4), socket });
    };
    socket.on('data', onData);
    socket.once('error', reject);
  });
}

/**
 * Reads the server's frames after `rest` until its Close frame; answers that Close as a
 * client does. Resolves with { texts: [payloads of the data frames], code }.
 */
function readUntilClose(socket, rest) {
  return new Promise((resolve, reject) => {
    let data = rest;
    const texts = [];
    const parse = () => {
      for (;;) {
        if (data.length < 2) return;
        let length = data[1] & 0x7f;
        let at = 2;
        if (length === 126) { if (data.length < 4) return; length = data.readUInt16BE(2); at = 4; }
        else if (length === 127) { if (data.length < 10) return; length = Number(data.readBigUInt64BE(2)); at = 10; }
        if (data.length < at + length) return;
        const opcode = data[0] & 0x0f;
        const payload = data.subarray(at, at + length);
        data = data.subarray(at + length);
        if (opcode === 8) {
          const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
          socket.end(closeFrame(code === 1005 ? 1000 : code));
          return resolve({ texts, code });
        }
        texts.push(payload.toString());
      }
    };
    socket.on('data', (d) => { data = Buffer.concat([data, d]); parse(); });
    socket.once('error', (e) => reject(e));
    socket.once('close', () => reject(new Error(`closed without a Close frame; got ${texts.length} messages`)));
    parse();
  });
}

describe('the showcase log holds no client-made line, password or over-long field', () => {
  let server;
  before(async () => { server = await startServer({ binary: showcaseBinary() }); });
  after(async () => { await stopServer(server); });

  const FORGED = '2099-01-01 00:00:00.000 critical corvane: FORGED LINE';
  const lines = () => server.output().split('\n');

  test('a password in invalid JSON is masked wherever the parser stops', async () => {
    const c = await connect(server.url);
    const call = (password) =>
      `{"funcName":"SessionHost.validateLogin","callId":7,"args":{"username":"bob","password":"${password}`;
    const texts = [call('S3cr3t\\B"}}'), call('S3cr3t\tB"}}'), call('S3cr3t\\ud800"}}'), call('S3cr3t')];
    for (const [i, text] of texts.entries()) {
      c.ws.send(text);
      const answer = await c.until((m) => m.error && c.received.indexOf(m) === i);
      assert.match(answer.error, /^JSONDecodeError/);
    }
    await outputMatches(server, /(Error processing message: JSONDecodeError[^]*){4}/);
    assert.doesNotMatch(server.output(), /S3cr3t/);
    await c.close();
  });

  test('control characters in a stream id or an error text cannot start a line', async () => {
    const c = await connect(server.url);
    c.send({ stream_cancel: true, callId: `x\n${FORGED}`, stream_id: `y\r\n${FORGED}` });
    const { message } = await c.call('Showcase.fail', { message: `boom\n${FORGED}` });
    assert.equal(message.error, `boom\n${FORGED}`);  // the client's own answer is unchanged
    const refused = await c.call(`__import__\n${FORGED}`);
    assert.match(refused.message.error, /^Invalid input: Function name not allowed/);
    await outputMatches(server, /Function Showcase\.fail failed/);
    await outputMatches(server, /Input validation failed: Function name not allowed: __import__\\n2099/);
    await outputMatches(server, /Stream cancel requested: y\\r\\n2099/);
    assert.ok(!lines().some((line) => line.startsWith('2099')), server.output());
    await c.close();
  });

  test('a megabyte id or malformed text is cut, with its length', async () => {
    const c = await connect(server.url);
    const before = lines().length;
    c.send({ stream_cancel: true, callId: 'i'.repeat(1 << 20) });
    c.ws.send(`{"funcName":"Showcase.echo","args":{"value":"${'m'.repeat(1 << 20)}`);
    await c.until((m) => m.error);
    await outputMatches(server, /Stream cancel requested: i+\.\.\.\[cut, 1048576 bytes\]/);
    await outputMatches(server, /last read: '"m+\.\.\.\[cut, \d+ bytes\]'/);
    const longest = Math.max(...lines().slice(before).map((line) => line.length));
    assert.ok(longest < 4096, `a log line of ${longest} bytes`);
    await c.close();
  });
});

describe('JSON texts the general reader must refuse or quote in part', () => {
  let server;
  before(async () => { server = await startServer({ binary: showcaseBinary() }); });
  after(async () => { await stopServer(server); });

  test('a NUL byte after a call, or after a number, makes the text invalid JSON', async () => {
    const c = await connect(server.url);
    const call = '{"funcName":"Showcase.echo","callId":1,"args":{"value":1}}';
    for (const text of [`${call}\0`, `${call}\0{"more":2}`, '123\0']) {
      const before = c.received.length;
      c.ws.send(Buffer.from(text), { binary: false });
      const answer = await c.until((m) => c.received.indexOf(m) >= before);
      assert.ok(!('return' in answer), JSON.stringify(answer));
      assert.match(answer.error, /^JSONDecodeError: .*NUL/);
    }
    await c.close();
  });

  test('the error for a huge number literal quotes a short part of it', async () => {
    const c = await connect(server.url);
    const digits = `1${'0'.repeat(2 << 20)}`;
    c.ws.send(`{"funcName":"Showcase.echo","callId":3,"args":{"value":${digits}}}`);
    const answer = await c.until((m) => m.error);
    assert.match(answer.error, /number overflow parsing '10+\.\.\.\[cut, 2097153 bytes\]'/);
    assert.ok(answer.error.length < 512, `an error of ${answer.error.length} bytes`);
    await c.close();
  });
});

describe('ws-echo at the edges of the handshakes', () => {
  let server;
  before(async () => { server = await startServer({ binary: wsEchoBinary() }); });
  after(async () => { await stopServer(server); });

  test('answers 400 to a missing, empty or malformed key, and names corvane in Server', async () => {
    const cases = [
      { key: null, status: 400 },
      { key: '', status: 400 },
      { key: 'abc', status: 400 },
      { key: 'dGhlIHNhbXBsZSBub25jZR==', status: 400 },  // low bits of the last digit set
      { key: 'dGhlIHNhbXBsZSBub25jZQ=', status: 400 },
      { key: 'dGhlIHNhbXBsZSBub25jZQ==', status: 101 },
    ];
    for (const { key, status } of cases) {
      const { head, socket } = await rawUpgrade(server.port, { key });
      socket.destroy();
      assert.match(head, new RegExp(`^HTTP/1\\.1 ${status} `), `key ${JSON.stringify(key)}`);
      assert.match(head, /\r\nServer: corvane(\r\n|$)/i);
    }
  });

  test('closes with the code of a forbidden frame, and echoes a valid close code', async () => {
    const topBit = Buffer.from([0x80, 0, 0, 0, 0, 0, 0, 0x10]);
    const cases = [
      { name: '64-bit length with its top bit set', bytes: frame(2, Buffer.alloc(0), { length: topBit }), code: 1002 },
      { name: 'close code 5000', bytes: closeFrame(5000), code: 1002 },
      { name: 'close code 65535', bytes: closeFrame(65535), code: 1002 },
      { name: 'close code 1004', bytes: closeFrame(1004), code: 1002 },
      { name: 'close code 4999', bytes: closeFrame(4999), code: 4999 },
      { name: 'invalid compressed data', bytes: frame(1, Buffer.from([0xff, 0xff, 0xff, 0xff]), { rsv1: true }),
        code: 1007, extensions: 'permessage-deflate' },
    ];
    for (const { name, bytes, code, extensions } of cases) {
      const { head, rest, socket } = await rawUpgrade(server.port, { extensions });
      if (extensions) assert.match(head, /permessage-deflate/);
      socket.write(bytes);
      assert.equal((await readUntilClose(socket, rest)).code, code, name);
    }
  });

  test('answers the messages that precede the client\'s Close before its closing reply', async () => {
    const { rest, socket } = await rawUpgrade(server.port);
    socket.write(Buffer.concat([frame(1, Buffer.alloc(256 << 10, '*')), frame(1, Buffer.from('Hello World!')),
      closeFrame(1000)]));
    const { texts, code } = await readUntilClose(socket, rest);
    assert.deepEqual(texts.map((t) => t.length), [256 << 10, 12]);
    assert.equal(texts[1], 'Hello World!');
    assert.equal(code, 1000);
  });

  test('a client still sending an over-size message sees 1009', async () => {
    const clients = Array.from({ length: 5 }, async () => {
      const c = await connect(server.url, { perMessageDeflate: false, record: false });
      c.ws.send(Buffer.alloc((16 << 20) + 1));
      return (await closed(c.ws)).code;
    });
    assert.deepEqual(await Promise.all(clients), [1009, 1009, 1009, 1009, 1009]);
  });

  test('--help prints the usage and starts no server', () => {
    const out = execFileSync(wsEchoBinary(), ['--help'], { encoding: 'utf8', timeout: 10000 });
    assert.match(out, /^usage: ws-echo/);
  });
});
