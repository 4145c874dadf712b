// One connection that floods the thread pool, its session calls or the log must not hold up
// the others, and neither may a stuck function hold up the shutdown: tests against the real
// showcase, the e2e server and a small session-host application, each at a small scale.
// Every case orders events where it can; where only a duration shows the fault, the bound is
// generous (the fault costs a second or more, the sound behaviour milliseconds).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { closed, connect, serverBinary, showcaseBinary, startServer, stopServer } from './support/server.mjs';

const LIMIT = { timeout: 30000 };  // every wait of a case ends with the case
const accountsBinary = () => serverBinary().replace(/corvane_e2e_server$/, 'corvane_accounts_server');

/** The resident memory of process `pid`, in KiB. */
const residentKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]);

/** Runs `body` against a fresh server and stops the server whatever happens. */
async function withServer(options, body) {
  const server = await startServer(options);
  try {
    return await body(server);
  } finally {
    await stopServer(server);
  }
}

/** Kills a server that a failed case left running (a shutdown that hangs is the fault). */
function killLeft(server) {
  if (server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
}

/** Resolves with the order in which the named promises settled. */
function settleOrder(named) {
  const order = [];
  return Promise.all(Object.entries(named).map(([name, p]) => p.then(() => order.push(name)))).then(() => order);
}

describe('a flood on one connection', () => {
  test('more plain calls than the pool has threads do not hold up another connection\'s call', LIMIT, async () => {
    await withServer({ binary: showcaseBinary() }, async (server) => {
      const flood = await connect(server.url, { record: false });
      const healthy = await connect(server.url);
      const sleeps = Array.from({ length: 24 }, () => flood.call('Showcase.sleepPlain', { seconds: 0.6 }));
      // Answered on the loop after the flood's calls were handed to the pool.
      await flood.call('Showcase.echo', { value: 1 });
      const add = healthy.call('Showcase.add', { a: 2, b: 3 });
      const order = await settleOrder({ add, firstSleep: Promise.race(sleeps) });
      assert.deepEqual(order, ['add', 'firstSleep']);
      assert.equal((await add).message.return, 5);
      await Promise.all(sleeps);
      await flood.close();
      await healthy.close();
    });
  });

  test('a call whose deadline passed while it waited for a thread is not started', LIMIT, async (t) => {
    // The calls that found a thread overrun their 1 s deadline and are discarded late; the
    // others time out in the queue. The shutdown waits for what runs on the pool.
    const server = await startServer({ binary: showcaseBinary() });
    t.after(() => killLeft(server));
    const flood = await connect(server.url, { record: false });
    const calls = 24;
    const sleeps = await Promise.all(Array.from({ length: calls }, () => flood.call('Showcase.sleepPlain', { seconds: 1.5 })));
    assert.ok(sleeps.every((r) => r.message.error === 'RPC timed out after 1s'));
    await stopServer(server);
    const started = server.output().split('\n').filter((l) => l.includes('Discarding late reply from timed-out RPC Showcase.sleepPlain')).length;
    assert.ok(started > 0 && started < calls, `${started} of ${calls} calls were started`);
  });

  test('session calls queued on one connection hold no pool thread while they wait', LIMIT, async () => {
    await withServer({ binary: accountsBinary() }, async (server) => {
      const flood = await connect(server.url, { record: false });
      const healthy = await connect(server.url);
      const token = (await flood.call('SessionHost.getNewSessionId')).message.return;
      const login = { sessionid: token, username: 'ann', password: 'wrong', remember: false, currentUrl: '/', afterLoginUrl: '/' };
      // Each one checks the password (bcrypt); a connection's session calls run one at a time.
      const logins = Array.from({ length: 22 }, () => flood.call('SessionHost.validateLogin', login));
      const first = await Promise.race(logins);
      assert.equal(first.message.return.isValidUser, true);
      // A session call of another connection: that connection's own turn.
      const other = healthy.call('SessionHost.getNewSessionId');
      const order = await settleOrder({ other, secondLogin: Promise.race(logins.filter((p) => p !== logins[0])) });
      assert.deepEqual(order, ['other', 'secondLogin']);
      assert.equal(typeof (await other).message.return, 'string');
      await Promise.all(logins);
      await flood.close();
      await healthy.close();
    });
  });
});

describe('the first logged error', () => {
  // Resolving the frames' names must not stall the loop nor read the library's debug
  // information into memory (that took a second and 100 MiB or more).
  test('is logged with its trace, outermost frame first, while other connections are answered', LIMIT, async () => {
    await withServer({ binary: showcaseBinary() }, async (server) => {
      const failing = await connect(server.url);
      const healthy = await connect(server.url);
      await healthy.call('Showcase.echo', { value: 0 });
      const rssBefore = residentKiB(server.proc.pid);
      const started = Date.now();
      const failure = failing.call('Showcase.failAsync', { message: 'first failure' });
      const echo = await healthy.call('Showcase.echo', { value: 1 });
      const waited = Date.now() - started;
      assert.equal(echo.message.return, 1);
      assert.equal((await failure).message.error, 'first failure');
      const grown = residentKiB(server.proc.pid) - rssBefore;
      assert.ok(waited < 500, `the other connection waited ${waited} ms`);
      assert.ok(grown < 48 * 1024, `the server grew by ${grown} KiB`);
      const out = server.output();
      const at = out.indexOf('Function Showcase.failAsync failed:');
      assert.ok(at >= 0, out);
      const lines = out.slice(at).split('\n');
      const header = lines.findIndex((l) => l === 'Traceback: Stack (most recent call last):');
      const last = lines.indexOf('ValueError: first failure');
      assert.ok(header > 0 && last > header + 1, out);
      const frames = lines.slice(header + 1, last);
      assert.ok(frames.every((l) => /^  #\d+ /.test(l)), out);
      const outer = frames.findIndex((l) => / (__libc_start_main|_start)\b/.test(l));
      const inner = frames.findIndex((l) => /corvane::detail::serve\(/.test(l));
      assert.ok(outer >= 0 && inner > outer, `outermost frame first:\n${frames.join('\n')}`);
      await failing.close();
      await healthy.close();
    });
  });
});

describe('shutdown', () => {
  test('every open connection sees 1001', LIMIT, async (t) => {
    const server = await startServer({ binary: showcaseBinary() });
    t.after(() => killLeft(server));
    const clients = [await connect(server.url), await connect(server.url)];
    await clients[0].call('Showcase.add', { a: 1, b: 1 });
    const codes = Promise.all(clients.map((c) => closed(c.ws)));
    const { code } = await stopServer(server);
    assert.equal(code, 0, server.output());
    assert.deepEqual((await codes).map((c) => c.code), [1001, 1001]);
  });

  test('a function stuck on a pool thread does not hold the exit past the grace period', LIMIT, async (t) => {
    const server = await startServer({ args: ['--shutdown-grace', '1'] });
    t.after(() => killLeft(server));
    const c = await connect(server.url);
    const stuck = await c.call('E2E.sleepPlain', { seconds: 600 });
    assert.equal(stuck.message.error, 'RPC timed out after 0.5s');
    const { code } = await stopServer(server);
    const out = server.output();
    assert.equal(code, 0, out);
    assert.match(out, /Server shutdown complete\./);
  });
});
