// End-to-end tests of the WebSocket server over real loopback sockets, with the Node `ws`
// client: replies in both encodings, deadlines, uploads, limits, compression, keep-alive
// pings, many clients, clients that vanish.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';
import { closed, connect, startServer, stopServer, within } from './support/server.mjs';

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');

describe('plain server', () => {
  let server;
  before(async () => {
    server = await startServer({ args: ['--keepalive-interval', '0.5', '--keepalive-timeout', '0.5'] });
  });
  after(async () => { await stopServer(server); });

  test('answers JSON text and MessagePack binary calls with the reply layout', async () => {
    const c = await connect(server.url);
    for (const binary of [false, true]) {
      const { message, isBinary } = await c.call('E2E.add', { a: 2, b: 3.5 }, { binary });
      assert.equal(isBinary, true, 'every answer is a binary frame');
      assert.deepEqual(Object.keys(message), ['funcName', 'callId', 'return']);
      assert.equal(message.funcName, 'E2E.add');
      assert.equal(message.return, 5.5);
      const echo = await c.call('E2E.echo', { value: { nested: [1, 'two', null] } }, { binary });
      assert.deepEqual(echo.message.return, { nested: [1, 'two', null] });
      const failed = await c.call('E2E.fail', { message: 'no good' }, { binary });
      assert.equal(failed.message.error, 'no good');
      assert.equal(failed.message.return, undefined);
    }
    await c.close();
  });

  test('reports the peer as tcp:HOST:PORT', async () => {
    const c = await connect(server.url);
    const { message } = await c.call('E2E.peer');
    assert.equal(message.return, `tcp:127.0.0.1:${c.ws._socket.localPort}`);
    await c.close();
  });

  test('answers a call past its deadline with the time-out envelope, and one in time with its result', async () => {
    const c = await connect(server.url);
    const [plainLate, asyncLate, asyncInTime] = await Promise.all([
      c.call('E2E.sleepPlain', { seconds: 1 }),
      c.call('E2E.sleepAsync', { seconds: 1 }),
      c.call('E2E.sleepAsync', { seconds: 0.05 }),
    ]);
    assert.deepEqual(Object.keys(plainLate.message), ['funcName', 'callId', 'error']);
    assert.equal(plainLate.message.error, 'RPC timed out after 0.5s');
    assert.match(asyncLate.message.error, /timed out after 0\.5s/);
    assert.equal(asyncInTime.message.return, 0.05);
    await c.close();
  });

  test('takes uploads of 1 MiB and 16 MiB', async () => {
    const c = await connect(server.url);
    for (const size of [1 << 20, 16 << 20]) {
      const blob = Buffer.alloc(size, 0x5a);
      blob.writeUInt32BE(size, 0);
      const { message } = await c.upload('E2E.upload', { name: `blob-${size}` }, blob);
      assert.deepEqual(message.return, { name: `blob-${size}`, size, sha256: sha256(blob) });
    }
    await c.close();
  });

  test('refuses the 101st call of a name within a minute, plain or an upload announcement, and serves on', async () => {
    const refusal = (funcName, callId) => ({ funcName, callId,
      error: `Rate limit exceeded for function ${funcName}. Please try again later.` });
    const c = await connect(server.url);
    const added = await Promise.all(Array.from({ length: 100 }, (_, i) => c.call('E2E.add', { a: i, b: 0 })));
    assert.deepEqual(added.map(({ message }) => message.return), Array.from({ length: 100 }, (_, i) => i));
    const { message: refused } = await c.call('E2E.add', { a: 1, b: 1 });
    assert.deepEqual(Object.keys(refused), ['funcName', 'callId', 'error']);
    assert.deepEqual(refused, refusal('E2E.add', refused.callId));

    const blob = Buffer.from('blob');
    for (let i = 0; i < 100; ++i) {
      const { message } = await c.upload('E2E.upload', { name: `u${i}` }, blob);
      assert.equal(message.return?.name, `u${i}`, JSON.stringify(message));
    }
    const { message: refusedUpload } = await c.upload('E2E.upload', { name: 'over' }, blob);
    assert.deepEqual(refusedUpload, refusal('E2E.upload', refusedUpload.callId));

    // The refused upload's blob goes nowhere; names are counted apart, and connections too.
    assert.equal((await c.call('E2E.echo', { value: 'other name' })).message.return, 'other name');
    assert.equal(c.received.filter((m) => m.callId === refusedUpload.callId).length, 1);
    const other = await connect(server.url);
    assert.equal((await other.call('E2E.add', { a: 2, b: 2 })).message.return, 4);
    const { message: still } = await c.call('E2E.add', { a: 1, b: 1 });
    assert.deepEqual(still, refusal('E2E.add', still.callId));
    await Promise.all([c.close(), other.close()]);
  });

  test('refuses a message over the default 16 MiB limit by closing the connection', async () => {
    const c = await connect(server.url, { perMessageDeflate: false });
    c.ws.send(Buffer.alloc((16 << 20) + 1));
    // 1009, unless the close frame is lost to the reset of a peer still sending.
    assert.ok([1009, 1006].includes((await closed(c.ws)).code));
  });

  test('closes with 1007 on a text frame that is not UTF-8', async () => {
    const c = await connect(server.url);
    c.ws.send(Buffer.from([0x7b, 0xff, 0xfe, 0x7d]), { binary: false });
    const { code } = await closed(c.ws);
    assert.equal(code, 1007);
  });

  test('negotiates permessage-deflate with the client', async () => {
    const c = await connect(server.url);
    assert.match(c.ws.extensions, /permessage-deflate/);
    const big = 'x'.repeat(100000);
    const { message } = await c.call('E2E.echo', { value: big });
    assert.equal(message.return, big);
    // Sent together: the small calls go uncompressed (under the client's threshold), the large
    // one compressed, so the replies come from both of the server's ways of reading.
    const values = ['a', big, 'b', 'y'.repeat(20000), 'c'];
    const replies = await Promise.all(values.map((value) => c.call('E2E.echo', { value })));
    replies.forEach(({ message: m }, i) => assert.equal(m.return, values[i]));
    const order = c.received.slice(-values.length).map((m) => m.callId);
    assert.deepEqual(order, replies.map(({ message: m }) => m.callId), 'replies in the order of the calls');
    await c.close();
  });

  test('keeps a client that answers pings and drops one that does not after interval + timeout', async () => {
    const answering = await connect(server.url);
    // Timed from before the connection exists, so the server's own clock for it can only have
    // started later: a load that delays this process lengthens the figure, never shortens it.
    const started = performance.now();
    const silent = await connect(server.url, { autoPong: false });
    const { code } = await closed(silent.ws);
    const elapsed = performance.now() - started;
    assert.equal(code, 1006);
    assert.ok(elapsed >= 1000, `dropped after ${elapsed.toFixed(0)} ms`);
    assert.equal(silent.pings, 1, 'dropped once the pong for its first ping is overdue');
    // The answering client, connected first, is past a pong deadline of its own by now; it is
    // still pinged and served.
    assert.equal(answering.ws.readyState, WebSocket.OPEN);
    await within(once(answering.ws, 'ping'), 'a ping of the answering client');
    assert.equal(answering.ws.readyState, WebSocket.OPEN);
    assert.equal((await answering.call('E2E.add', { a: 1, b: 1 })).message.return, 2);
    await answering.close();
  });

  test('serves two hundred concurrent connections', async () => {
    const clients = await Promise.all(Array.from({ length: 200 }, () => connect(server.url)));
    const replies = await Promise.all(clients.map((c, i) => c.call('E2E.add', { a: i, b: 1000 }, { binary: i % 2 === 1 })));
    replies.forEach(({ message }, i) => assert.equal(message.return, i + 1000));
    await Promise.all(clients.map((c) => c.close()));
  });

  test('keeps serving others when a client disconnects mid-call or mid-upload', async () => {
    const leaving = await connect(server.url);
    leaving.call('E2E.sleepAsync', { seconds: 0.3 });
    leaving.call('E2E.sleepPlain', { seconds: 0.3 });
    leaving.ws.send(JSON.stringify({ funcName: 'E2E.upload', args: { isBinary: true, name: 'cut' }, callId: 99 }));
    leaving.ws._socket.write(Buffer.from([0x82, 0x7f, 0, 0, 0, 0, 0, 0x10, 0, 0]));  // a frame header, no payload
    leaving.ws.terminate();
    const other = await connect(server.url);
    assert.equal((await other.call('E2E.add', { a: 20, b: 22 })).message.return, 42);
    await new Promise((resolve) => setTimeout(resolve, 400));  // the abandoned calls finish meanwhile
    assert.equal((await other.call('E2E.echo', { value: 'still here' })).message.return, 'still here');
    await other.close();
    assert.equal(server.proc.exitCode, null);
  });
});

describe('server options', () => {
  test('max_message_size: a message at the limit is served, one byte more is refused with 1009', async () => {
    const server = await startServer({ args: ['--max-message-size', '65536'] });
    try {
      const c = await connect(server.url, { perMessageDeflate: false });
      const value = 'y'.repeat(65536 - 60);
      const json = JSON.stringify({ funcName: 'E2E.echo', args: { value }, callId: 1 });
      const atLimit = json.replace(value, value + 'y'.repeat(65536 - json.length));
      assert.equal(Buffer.byteLength(atLimit), 65536);
      c.ws.send(atLimit);
      const reply = await c.until(() => true, 'an answer to the message at the limit');
      assert.deepEqual(reply, { funcName: 'E2E.echo', callId: 1, return: JSON.parse(atLimit).args.value });
      c.ws.send(Buffer.alloc(65537));
      assert.equal((await closed(c.ws)).code, 1009);
    } finally {
      await stopServer(server);
    }
  });

  test('refuses an origin outside allowed_origins with HTTP 403', async () => {
    const server = await startServer({ args: ['--allowed-origin', 'http://good.example'] });
    try {
      const good = await connect(server.url, { origin: 'http://good.example' });
      await good.close();
      for (const origin of ['http://evil.example', 'null']) {
        await assert.rejects(connect(server.url, { origin }), /HTTP 403/);
      }
    } finally {
      await stopServer(server);
    }
  });

  test('serves on an IPv6 host, named without brackets', async () => {
    const server = await startServer({ host: '::1' });
    try {
      const c = await connect(server.url);
      assert.equal((await c.call('E2E.peer')).message.return, `tcp:::1:${c.ws._socket.localPort}`);
      await c.close();
    } finally {
      await stopServer(server);
    }
    assert.match(server.output(), /Server starting on ws:\/\/::1:\d+/);
  });
});

describe('start and shutdown', () => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    test(`${signal} shuts down with the two lines and exit status 0`, async () => {
      const server = await startServer();
      const c = await connect(server.url);
      const { code } = await stopServer(server, signal);
      const out = server.output();
      assert.equal(code, 0, out);
      assert.match(out, /root: Server starting on ws:\/\/127\.0\.0\.1:\d+/);
      const initiated = out.indexOf('Server shutdown initiated...');
      assert.ok(initiated >= 0, out);
      assert.ok(out.indexOf('Server shutdown complete.') > initiated, out);
      await closed(c.ws);
    });
  }

  test('a port in use fails at once, with no shutdown lines', async () => {
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    try {
      const server = await startServer({ args: ['--port', String(holder.address().port)], wait: false });
      const { code } = await server.exited;
      assert.equal(code, 3);
      assert.match(server.output(), /run raised: .*(in use|bind)/i);
      assert.doesNotMatch(server.output(), /Server shutdown/);
    } finally {
      holder.close();
    }
  });

  test('a stop of the loop ends serving without the interrupt line; an error on the loop is raised after shutdown', async () => {
    const cases = [
      { func: 'E2E.stopLoop', exit: 0, raised: null },
      { func: 'E2E.raiseOnLoop', exit: 3, raised: /run raised: raised on the loop/ },
    ];
    for (const { func, exit, raised } of cases) {
      const server = await startServer();
      const c = await connect(server.url);
      c.call(func);
      const { code } = await server.exited;
      const out = server.output();
      assert.equal(code, exit, out);
      assert.doesNotMatch(out, /Server shutdown initiated/);
      const complete = out.indexOf('Server shutdown complete.');
      assert.ok(complete >= 0, out);
      if (raised) assert.ok(out.search(raised) > complete, out);
    }
  });
});
