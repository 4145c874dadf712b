// Starting the test server (corvane_e2e_server) on a free loopback port, and small clients.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { decode, encode } from '@msgpack/msgpack';
import WebSocket from 'ws';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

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
    '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=localhost'], { stdio: 'ignore' });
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
  let text = '';
  proc.stdout.on('data', (d) => { text += d; });
  proc.stderr.on('data', (d) => { text += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const urlHost = host.includes(':') ? `[${host}]` : host;
  const server = { port, host, url: `${tls ? 'wss' : 'ws'}://${urlHost}:${port}`, proc, exited, output: () => text };
  if (!wait) return server;
  const deadline = Date.now() + 10000;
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

/** Ends a server started by startServer (by its own process id) and waits for its exit. */
export async function stopServer(server, signal = 'SIGINT') {
  if (server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill(signal);
  return server.exited;
}

/**
 * A connected client that matches replies to calls by callId. Every message it receives is
 * also kept in `received`, in order (with `record: false`, none is kept); the raw blob frame
 * that follows a server-to-browser call with "isBinary" arrives there as { blob: Buffer }.
 */
export async function connect(url, { record = true, ...options } = {}) {
  const ws = new WebSocket(url, { rejectUnauthorized: false, ...options });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
  });
  const waiting = new Map();
  const received = [];
  const watchers = new Set();
  let blobNext = false;
  ws.on('message', (data, isBinary) => {
    let message;
    if (isBinary && blobNext) message = { blob: data };
    else message = isBinary ? decode(data) : JSON.parse(data.toString());
    blobNext = message?.args?.isBinary === true && !('callId' in message);
    if (record) received.push(message);
    for (const w of watchers) if (w.test(message)) { watchers.delete(w); w.resolve(message); }
    const entry = waiting.get(message.callId);
    if (entry) { waiting.delete(message.callId); entry({ message, isBinary }); }
  });
  let next = 1;
  const send = (message, binary) => ws.send(binary ? encode(message) : JSON.stringify(message));
  return {
    ws,
    received,
    /**
     * Calls `funcName` as a JSON text frame (or MessagePack with { binary: true }); further
     * options become keys of the call message (such as session_id). Resolves with the first
     * answer: { message, isBinary }.
     */
    call(funcName, args = {}, { binary = false, ...extra } = {}) {
      const callId = next++;
      const reply = new Promise((resolve) => waiting.set(callId, resolve));
      send({ funcName, args, callId, ...extra }, binary);
      return reply;
    },
    /** Sends any message (a stream cancellation, a callback's answer). */
    send,
    /** Resolves with the first message, received so far or later, that `test` accepts. */
    until(test) {
      const found = received.find(test);
      return found ? Promise.resolve(found) : new Promise((resolve) => watchers.add({ test, resolve }));
    },
    /** Resolves with every message of the call `callId` once its stream has ended. */
    async stream(callId) {
      await this.until((m) => m.callId === callId && m.streaming === 'end');
      return received.filter((m) => m.callId === callId);
    },
    /** Announces an upload to `funcName` and sends `blob` as the next binary frame. */
    upload(funcName, args, blob) {
      const callId = next++;
      const reply = new Promise((resolve) => waiting.set(callId, resolve));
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
  return new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
}
