// Starting the test server (corvane_e2e_server) on a free loopback port, and small clients.
// Every wait here has a time limit and fails naming what it waited for, and every server
// started here is killed when the test process ends, so a failing or hanging test neither
// stalls the run nor leaves servers behind.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { decode, encode } from '@msgpack/msgpack';
import WebSocket from 'ws';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

/** How long a wait lasts before it fails, in ms: $CORVANE_TEST_WAIT_MS, else 30 s. */
export const waitLimitMs = Number(process.env.CORVANE_TEST_WAIT_MS) || 30000;

/**
 * Settles as `promise` does, or rejects with an error naming `what` once `ms` have passed
 * first (then `onTimeout` runs, to drop what waited). A test may leave the result unawaited
 * (a call it does not wait for): its failure then goes unreported instead of surfacing as
 * an unhandled rejection.
 */
export function within(promise, what, { ms = waitLimitMs, onTimeout = () => {} } = {}) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => {
      onTimeout();
      reject(new Error(`gave up after ${ms} ms waiting for ${what}`));
    }, ms);
  });
  const settled = Promise.race([promise, limit]).finally(() => clearTimeout(timer));
  settled.catch(() => {});
  return settled;
}

// The servers started here that have not exited yet. Whatever way the test process ends (its
// tests done, a failure, a time-out that abandoned a test, a signal), they are killed with it.
const running = new Set();
const killRunning = () => { for (const proc of running) proc.kill('SIGKILL'); };
process.on('exit', killRunning);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => { killRunning(); process.kill(process.pid, signal); });
}

/** A built program: $`envVar`, else `relPath` in the release build, else in the dev build. */
function builtProgram(envVar, relPath) {
  const candidates = [process.env[envVar],
    path.join(root, 'build/release', relPath),
    path.join(root, 'build/dev', relPath)].filter(Boolean);
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error(`${path.basename(relPath)} not built (looked at ${candidates.join(', ')})`);
  return found;
}

/** The test server: $CORVANE_E2E_SERVER, else the release build, else the dev build. */
export const serverBinary = () => builtProgram('CORVANE_E2E_SERVER', 'tests/corvane_e2e_server');

/** The showcase (examples/showcase): $CORVANE_SHOWCASE, else the release build, else the dev build. */
export const showcaseBinary = () => builtProgram('CORVANE_SHOWCASE', 'examples/showcase/showcase');

/** The examples' programs (examples/accounts, examples/relay): $CORVANE_<NAME>, else a build. */
export const accountsBinary = () => builtProgram('CORVANE_ACCOUNTS', 'examples/accounts/accounts');
export const relayBinary = () => builtProgram('CORVANE_RELAY', 'examples/relay/relay');
export const tickerBinary = () => builtProgram('CORVANE_TICKER', 'examples/relay/ticker');

/** The session hosts' test server: $CORVANE_SESSION_SERVER, else the release build, else the dev build. */
export const sessionServerBinary = () => builtProgram('CORVANE_SESSION_SERVER', 'tests/corvane_session_server');

/** A port that was free a moment ago on `host`. */
export async function freePort(host = '127.0.0.1') {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, host, resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** A self-signed certificate and key for localhost, made with the openssl command. */
export function makeCertificate() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-tls-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=localhost'],
  { stdio: 'ignore', timeout: waitLimitMs });
  return { cert, key };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Starts the server (the test server unless `binary` names another) with `args`
 * (command-line options; `env`: its environment, else this process's) and waits until it
 * accepts connections.
 * Returns { port, host, url, proc, output(), exited }.
 */
export async function startServer({ binary = null, args = [], host = '127.0.0.1', tls = null, wait = true, env = undefined } = {}) {
  const port = args.includes('--port') ? Number(args[args.indexOf('--port') + 1]) : await freePort(host);
  const all = ['--host', host, ...(args.includes('--port') ? [] : ['--port', String(port)]), ...args];
  if (tls) all.push('--cert', tls.cert, '--key', tls.key);
  const proc = spawn(binary ?? serverBinary(), all, { stdio: ['ignore', 'pipe', 'pipe'], env });
  running.add(proc);
  let text = '';
  proc.stdout.on('data', (d) => { text += d; });
  proc.stderr.on('data', (d) => { text += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    running.delete(proc);
    resolve({ code, signal });
  }));
  const urlHost = host.includes(':') ? `[${host}]` : host;
  const server = { port, host, url: `${tls ? 'wss' : 'ws'}://${urlHost}:${port}`, proc, exited, output: () => text };
  if (!wait) return server;
  const deadline = Date.now() + waitLimitMs;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`server exited early:\n${text}`);
    const up = await new Promise((resolve) => {
      const s = net.connect({ port, host }, () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (up) return server;
    if (Date.now() > deadline) throw new Error(`server did not start:\n${text}`);
    await sleep(20);
  }
}

/**
 * Ends a server started by startServer (by its own process id) and waits for its exit; one
 * that does not exit in time is killed, and the stop fails.
 */
export async function stopServer(server, signal = 'SIGINT') {
  if (server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill(signal);
  return within(server.exited, `the server (pid ${server.proc.pid}) to exit on ${signal}`,
    { onTimeout: () => server.proc.kill('SIGKILL') });
}

/**
 * A connected client that matches replies to calls by callId. Every message it receives is
 * also kept in `received`, in order (with `record: false`, none is kept); the raw blob frame
 * that follows a server-to-browser call with "isBinary" arrives there as { blob: Buffer }.
 */
export async function connect(url, { record = true, ...options } = {}) {
  const ws = new WebSocket(url, { rejectUnauthorized: false, ...options });
  let pings = 0;  // counted from the start: a ping may come in one read with the handshake's answer
  ws.on('ping', () => { pings += 1; });
  await within(new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
  }), `the connection to ${url} to open`, { onTimeout: () => ws.terminate() });
  const received = [];
  // What the client waits for: answers by callId, and the messages until() watches for. Each
  // wait fails when nothing comes in time, and at once when the connection closes first.
  const waiting = new Map();
  const watchers = new Set();
  const wait = (what, add, remove) => {
    let entry;
    const found = new Promise((resolve, reject) => { entry = { what, resolve, reject }; add(entry); });
    return within(found, what, { onTimeout: () => remove(entry) });
  };
  ws.once('close', (code) => {
    for (const entry of [...waiting.values(), ...watchers]) {
      entry.reject(new Error(`the connection closed (${code}) while waiting for ${entry.what}`));
    }
    waiting.clear();
    watchers.clear();
  });
  let blobNext = false;
  ws.on('message', (data, isBinary) => {
    let message;
    if (isBinary && blobNext) message = { blob: data };
    else message = isBinary ? decode(data) : JSON.parse(data.toString());
    blobNext = message?.args?.isBinary === true && !('callId' in message);
    if (record) received.push(message);
    for (const w of watchers) if (w.test(message)) { watchers.delete(w); w.resolve(message); }
    const entry = waiting.get(message.callId);
    if (entry) { waiting.delete(message.callId); entry.resolve({ message, isBinary }); }
  });
  let next = 1;
  const send = (message, binary) => ws.send(binary ? encode(message) : JSON.stringify(message));
  const answer = (callId, what) => wait(`${what} (callId ${callId})`, (e) => waiting.set(callId, e),
    () => waiting.delete(callId));
  return {
    ws,
    received,
    /** The number of pings received so far. */
    get pings() { return pings; },
    /**
     * Calls `funcName` as a JSON text frame (or MessagePack with { binary: true }); further
     * options become keys of the call message (such as session_id). Resolves with the first
     * answer: { message, isBinary }.
     */
    call(funcName, args = {}, { binary = false, ...extra } = {}) {
      const callId = next++;
      const reply = answer(callId, `the answer to ${funcName}`);
      send({ funcName, args, callId, ...extra }, binary);
      return reply;
    },
    /** Sends any message (a stream cancellation, a callback's answer). */
    send,
    /**
     * Resolves with the first message, received so far or later, that `test` accepts; `what`
     * names it when none comes (by default the text of `test`).
     */
    until(test, what = `a message that passes ${test}`) {
      const found = received.find(test);
      if (found) return Promise.resolve(found);
      return wait(what, (e) => { e.test = test; watchers.add(e); }, (e) => watchers.delete(e));
    },
    /** Resolves with every message of the call `callId` once its stream has ended. */
    async stream(callId) {
      await this.until((m) => m.callId === callId && m.streaming === 'end', `the end of the stream of callId ${callId}`);
      return received.filter((m) => m.callId === callId);
    },
    /** Announces an upload to `funcName` and sends `blob` as the next binary frame. */
    upload(funcName, args, blob) {
      const callId = next++;
      const reply = answer(callId, `the answer to the upload to ${funcName}`);
      ws.send(JSON.stringify({ funcName, args: { ...args, isBinary: true }, callId }));
      ws.send(blob);
      return reply;
    },
    close() { ws.close(); return closed(ws); },
  };
}

/** Resolves with { code, reason } when `ws` has closed. */
export function closed(ws) {
  if (ws.readyState === WebSocket.CLOSED) return Promise.resolve({ code: ws._closeCode });
  return within(new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() }))),
    `the connection to ${ws.url} to close`);
}
