// End-to-end tests of the showcase (examples/showcase) over real loopback sockets, plain and
// TLS: every showcase function answered with the message layouts a browser client relies on
// (keys in their order), in JSON text and MessagePack calls alike; deadlines; streams and
// their cancellation; uploads; calls into the browser and its answers; worker processes; and
// a reader that stops reading while a long stream runs.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { connect, makeCertificate, showcaseBinary, startServer, stopServer } from './support/server.mjs';

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const MARKER = '@#$+Stream_#@$';

// Key orders of the messages the server sends.
const REPLY = ['funcName', 'callId', 'return'];
const ERROR = ['funcName', 'callId', 'error'];
const FAILURE = ['funcName', 'callId', 'error', 'traceback'];
const START = ['funcName', 'callId', 'return', 'stream_id', 'streaming'];
const ROW = ['funcName', 'callId', 'stream_item', 'stream_index', 'stream_id', 'streaming'];
const LAST_ROW = [...ROW, 'stream_total', 'stream_last_message'];
const PAIR_ROW = ['funcName', 'callId', 'stream_item', 'stream_index', 'stream_total', 'stream_id', 'streaming'];
const LAST_PAIR_ROW = [...PAIR_ROW, 'stream_last_message'];
const END = ['funcName', 'callId', 'stream_complete', 'stream_empty', 'stream_id', 'streaming'];
const CANCELLED_END = ['funcName', 'callId', 'stream_complete', 'stream_empty', 'stream_cancelled', 'stream_id', 'streaming'];

/** The memory figures of a process from /proc, in KiB. */
function memoryOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: kib('VmRSS'), hwm: kib('VmHWM') };
}

/** True when process `pid` descends from process `ancestor`. */
function descendsFrom(pid, ancestor) {
  for (let p = pid; p > 1;) {
    p = Number(readFileSync(`/proc/${p}/status`, 'utf8').match(/^PPid:\s+(\d+)/m)[1]);
    if (p === ancestor) return true;
  }
  return false;
}

/** Checks a whole stream: start, rows 0..n-1 with their layouts, the normal end. */
function assertStream(messages, funcName, items, { pairs = false } = {}) {
  const [start, ...rest] = messages;
  const end = rest.pop();
  assert.deepEqual(Object.keys(start), START);
  assert.equal(start.funcName, funcName);
  assert.equal(start.streaming, 'start');
  assert.equal(start.stream_id.length, 10);
  assert.deepEqual(rest.map((r) => r.stream_item), items);
  rest.forEach((row, i) => {
    const last = i === rest.length - 1;
    const layout = pairs ? (last ? LAST_PAIR_ROW : PAIR_ROW) : (last ? LAST_ROW : ROW);
    assert.deepEqual(Object.keys(row), layout, `row ${i}`);
    assert.equal(row.stream_index, i);
    assert.equal(row.stream_id, start.stream_id);
    if (last) assert.equal(row.stream_total, items.length);
  });
  assert.deepEqual(Object.keys(end), END);
  assert.deepEqual(end, { funcName, callId: start.callId, stream_complete: true, stream_empty: items.length === 0,
    stream_id: start.stream_id, streaming: 'end' });
  return start;
}

function suite(name, { tls }) {
  describe(name, () => {
    let server;
    before(async () => {
      server = await startServer({ binary: showcaseBinary(), tls: tls ? makeCertificate() : null });
    });
    after(async () => { await stopServer(server); });

    test('answers plain and asynchronous calls with the reply layout, in JSON and MessagePack', async () => {
      const c = await connect(server.url);
      const value = { text: 'é ü', list: [1, 2.5, null, true], nested: { a: { b: [] } } };
      const conversions = { date: '2024-02-29', time: '13:45:30.250000', duration: '26:05', decimal: 1.1, matrix: [[1, 2], [3, 4]] };
      const cases = [
        { func: 'add', args: { a: 2, b: 3 }, expect: 5 },
        { func: 'add', args: { a: 0.5, b: -2 }, expect: -1.5 },
        { func: 'echo', args: { value }, expect: value },
        { func: 'echoPlain', args: { value }, expect: value },
        { func: 'whoAmI', args: {}, extra: { session_id: 'tab-7' }, expect: 'tab-7' },
        { func: 'whoAmI', args: {}, expect: null },
        { func: 'lastAnswer', args: {}, expect: null },
        { func: 'conversions', args: {}, expect: conversions },
      ];
      for (const binary of [false, true]) {
        for (const { func, args, extra = {}, expect } of cases) {
          const { message, isBinary } = await c.call(`Showcase.${func}`, args, { binary, ...extra });
          assert.equal(isBinary, true);
          assert.deepEqual(Object.keys(message), REPLY, func);
          assert.deepEqual(message, { funcName: `Showcase.${func}`, callId: message.callId, return: expect }, func);
        }
        const { message } = await c.call('Showcase.conversions', {}, { binary });
        assert.deepEqual(Object.keys(message.return), Object.keys(conversions));
      }
      await c.close();
    });

    test('fail answers with the three-key envelope, failAsync with the four-key one', async () => {
      // A plain function's failure goes back as its text alone; an asynchronous one's as the
      // function's failure, with a traceback key (empty unless tracebacks are sent).
      const c = await connect(server.url);
      for (const binary of [false, true]) {
        const { message: plain } = await c.call('Showcase.fail', { message: 'no good' }, { binary });
        assert.deepEqual(Object.keys(plain), ERROR);
        assert.deepEqual(plain, { funcName: 'Showcase.fail', callId: plain.callId, error: 'no good' });
        const { message: failed } = await c.call('Showcase.failAsync', { message: 'no good' }, { binary });
        assert.deepEqual(Object.keys(failed), FAILURE);
        assert.deepEqual(failed, { funcName: 'Showcase.failAsync', callId: failed.callId, error: 'no good', traceback: '' });
      }
      await c.close();
    });

    test('a call past its 1 s deadline gets the time-out envelope; one in time its result', async () => {
      const c = await connect(server.url);
      const [plainLate, asyncLate, plainInTime, asyncInTime] = await Promise.all([
        c.call('Showcase.sleepPlain', { seconds: 2 }),
        c.call('Showcase.sleepAsync', { seconds: 2 }, { binary: true }),
        c.call('Showcase.sleepPlain', { seconds: 0.05 }),
        c.call('Showcase.sleepAsync', { seconds: 0.05 }),
      ]);
      for (const [late, func] of [[plainLate, 'sleepPlain'], [asyncLate, 'sleepAsync']]) {
        assert.deepEqual(Object.keys(late.message), ERROR);
        assert.deepEqual(late.message, { funcName: `Showcase.${func}`, callId: late.message.callId, error: 'RPC timed out after 1s' });
      }
      assert.equal(plainInTime.message.return, 0.05);
      assert.equal(asyncInTime.message.return, 0.05);
      await sleep(1300);  // the late calls end meanwhile: nothing more is sent for them
      assert.equal(c.received.filter((m) => m.callId === plainLate.message.callId).length, 1);
      assert.equal(c.received.filter((m) => m.callId === asyncLate.message.callId).length, 1);
      await c.close();
    });

    test('streams rows, the marked last row and the end, with their layouts', async () => {
      const c = await connect(server.url);
      const cases = [
        { func: 'count', args: { n: 3 }, items: [0, 1, 2] },
        { func: 'count', args: { n: 1 }, items: [0] },
        { func: 'count', args: { n: 0 }, items: [] },
        { func: 'countAsync', args: { n: 3, delay_ms: 5 }, items: [0, 1, 2] },
        { func: 'countPairs', args: { n: 3 }, items: [0, 1, 2], pairs: true },
      ];
      for (const binary of [false, true]) {
        for (const { func, args, items, pairs } of cases) {
          const { message } = await c.call(`Showcase.${func}`, args, { binary });
          const start = assertStream(await c.stream(message.callId), `Showcase.${func}`, items, { pairs });
          assert.equal(start.return, MARKER);
        }
      }
      const pairRows = (await c.stream((await c.call('Showcase.countPairs', { n: 4 })).message.callId)).slice(1, -1);
      assert.deepEqual(pairRows.map((r) => r.stream_total), [4, 4, 4, 4]);
      await c.close();
    });

    test('a stream inside a map: the map comes with the marker in the stream\'s place', async () => {
      const c = await connect(server.url);
      const { message } = await c.call('Showcase.countInMap', { n: 2 });
      const start = assertStream(await c.stream(message.callId), 'Showcase.countInMap', [0, 1]);
      assert.deepEqual(Object.keys(start.return), ['total', 'rows']);
      assert.deepEqual(start.return, { total: 2, rows: MARKER });
      await c.close();
    });

    test('a stream cancelled by callId or by stream_id ends with "stream_cancelled"', async () => {
      const c = await connect(server.url);
      for (const by of ['callId', 'stream_id']) {
        const { message: start } = await c.call('Showcase.countAsync', { n: 100000, delay_ms: 2 });
        await c.until((m) => m.callId === start.callId && m.stream_index === 2);
        c.send({ stream_cancel: true, [by]: start[by] });
        const messages = await c.stream(start.callId);
        const end = messages.at(-1);
        assert.deepEqual(Object.keys(end), CANCELLED_END, by);
        assert.deepEqual(end, { funcName: 'Showcase.countAsync', callId: start.callId, stream_complete: true,
          stream_empty: false, stream_cancelled: true, stream_id: start.stream_id, streaming: 'end' });
        const rows = messages.filter((m) => m.streaming === 'row');
        assert.ok(rows.length >= 3 && rows.length < 1000, `${rows.length} rows`);
        assert.ok(rows.every((r, i) => r.stream_index === i && !('stream_last_message' in r)));
      }
      assert.equal((await c.call('Showcase.add', { a: 1, b: 1 })).message.return, 2);
      await c.close();
    });

    test('takes uploads of 1 MiB and 16 MiB', async () => {
      const c = await connect(server.url);
      for (const size of [1 << 20, 16 << 20]) {
        const blob = Buffer.alloc(size, 0x5a);
        blob.writeUInt32BE(size, 0);
        const { message } = await c.upload('Showcase.upload', { name: `blob-${size}` }, blob);
        assert.deepEqual(Object.keys(message), REPLY);
        assert.deepEqual(Object.keys(message.return), ['name', 'size', 'sha256']);
        assert.deepEqual(message.return, { name: `blob-${size}`, size, sha256: sha256(blob) });
      }
      await c.close();
    });

    test('calls into the browser: notify, sendBlob, and ask answered by the browser', async () => {
      const c = await connect(server.url);
      assert.equal((await c.call('Showcase.notify', { text: 'hello' })).message.return, true);
      const notified = await c.until((m) => m.funcName === 'onNotify');
      assert.deepEqual(Object.keys(notified), ['funcName', 'args']);
      assert.deepEqual(notified.args, { text: 'hello' });

      assert.equal((await c.call('Showcase.sendBlob', { size: 1000 })).message.return, true);
      const call = await c.until((m) => m.funcName === 'onBlob');
      assert.deepEqual(call, { funcName: 'onBlob', args: { size: 1000, isBinary: true } });
      const { blob } = c.received[c.received.indexOf(call) + 1];
      assert.deepEqual(blob, Buffer.alloc(1000, 0x5a), 'the raw blob frame follows its call');

      assert.equal((await c.call('Showcase.ask', { question: 'color?' })).message.return, true);
      const asked = await c.until((m) => m.funcName === 'onAsk');
      assert.deepEqual(Object.keys(asked), ['funcName', 'session_id', 'args']);
      assert.deepEqual(asked, { funcName: 'onAsk', session_id: null, args: { question: 'color?' } });
      c.send({ funcName: 'onAsk', return: { answer: 'blue' } });
      let answer = null;
      for (let tries = 0; answer === null && tries < 200; ++tries) {
        answer = (await c.call('Showcase.lastAnswer')).message.return;
        if (answer === null) await sleep(10);
      }
      assert.equal(answer, 'blue');
      const other = await connect(server.url);
      assert.equal((await other.call('Showcase.lastAnswer')).message.return, null, 'answers are kept per connection');
      await Promise.all([c.close(), other.close()]);
    });

    test('cpu_bound calls run in a worker process of the server', async () => {
      const c = await connect(server.url);
      const pid = (await c.call('Showcase.pid')).message.return;
      assert.equal(pid, server.proc.pid);
      const { message } = await c.call('Showcase.cpuPid', {}, { binary: true });
      assert.deepEqual(Object.keys(message), REPLY);
      assert.notEqual(message.return, pid);
      assert.ok(descendsFrom(message.return, pid), `${message.return} is a worker of ${pid}`);
      const squares = await Promise.all([1, 2, 3, 12, -4, 0.5].map((x) => c.call('Showcase.cpuSquare', { x })));
      assert.deepEqual(squares.map(({ message: m }) => m.return), [1, 4, 9, 144, 16, 0.25]);
      await c.close();
    });
  });
}

suite('showcase over ws://', { tls: false });
suite('showcase over wss://', { tls: true });

describe('showcase under trying clients', () => {
  let server;
  before(async () => { server = await startServer({ binary: showcaseBinary() }); });
  after(async () => { await stopServer(server); });

  test('a client that disconnects mid-stream leaves the server serving others', async () => {
    const leaving = await connect(server.url);
    const { message: start } = await leaving.call('Showcase.count', { n: 1000000 });
    const slow = await leaving.call('Showcase.countAsync', { n: 1000, delay_ms: 5 });
    await leaving.until((m) => m.callId === start.callId && m.stream_index === 10);
    await leaving.until((m) => m.callId === slow.message.callId && m.stream_index === 1);
    leaving.ws.terminate();
    const other = await connect(server.url);
    assert.equal((await other.call('Showcase.add', { a: 20, b: 22 })).message.return, 42);
    const { message } = await other.call('Showcase.count', { n: 5 });
    assertStream(await other.stream(message.callId), 'Showcase.count', [0, 1, 2, 3, 4]);
    await other.close();
    assert.equal(server.proc.exitCode, null);
  });

  test('a reader that stops reading during a 1,000,000-row stream leaves memory bounded', async (t) => {
    const n = 1000000;
    const reader = await connect(server.url, { record: false, perMessageDeflate: false });
    const before = memoryOf(server.proc.pid);
    let rows = 0;
    let lastRow = null;
    reader.ws.on('message', () => { rows += 1; });
    const ended = reader.until((m) => {
      if (m.streaming === 'row' && m.stream_index === n - 1) lastRow = m;
      return m.streaming === 'end';
    });
    reader.call('Showcase.count', { n });
    await reader.until((m) => m.stream_index === 1000);
    reader.ws._socket.pause();

    // Paused: the server fills the socket buffers, then its stream waits at the high-water mark.
    let peak = before.rss;
    let stalledAt = -1;
    for (let i = 0; i < 20; ++i) {
      await sleep(100);
      peak = Math.max(peak, memoryOf(server.proc.pid).rss);
      if (i === 9) stalledAt = rows;
    }
    const during = memoryOf(server.proc.pid);
    const other = await connect(server.url);
    assert.equal((await other.call('Showcase.add', { a: 1, b: 2 })).message.return, 3, 'others are served meanwhile');
    await other.close();
    const growthMiB = (peak - before.rss) / 1024;
    t.diagnostic(`server VmRSS before ${before.rss} KiB, peak while paused ${peak} KiB (+${growthMiB.toFixed(1)} MiB), ` +
      `VmHWM ${during.hwm} KiB; rows read before the pause settled: ${stalledAt}`);
    assert.equal(rows, stalledAt, 'nothing is read while paused');
    assert.ok(rows < n / 2, `${rows} rows read while paused`);
    assert.ok(growthMiB < 32, `the server grew by ${growthMiB.toFixed(1)} MiB`);

    reader.ws._socket.resume();
    const end = await ended;
    assert.equal(rows, n + 2, 'start, every row, end');
    assert.equal(lastRow.stream_total, n);
    assert.equal(lastRow.stream_last_message, true);
    assert.equal(end.stream_empty, false);
    await reader.close();
  });
});
