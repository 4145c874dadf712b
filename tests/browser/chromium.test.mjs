// A real browser: headless Chromium loads a small page from a loopback HTTP server; the page
// calls the test server with the browser's own WebSocket, decodes the MessagePack answers and
// posts what it got back to the HTTP server. The test fails when the answer is wrong or never
// comes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { startServer, stopServer } from './support/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const msgpackScript = readFileSync(path.join(here, 'node_modules/@msgpack/msgpack/dist.umd/msgpack.min.js'));

function page(wsUrl) {
  return `<!doctype html><html><body><pre id="result">waiting</pre>
<script src="/msgpack.min.js"></script>
<script>
const report = (body) => fetch('/report', { method: 'POST', body: JSON.stringify(body) });
const ws = new WebSocket(${JSON.stringify(wsUrl)});
ws.binaryType = 'arraybuffer';
const replies = [];
ws.onopen = () => {
  ws.send(JSON.stringify({ funcName: 'E2E.add', args: { a: 2, b: 3 }, callId: 1 }));
  ws.send(MessagePack.encode({ funcName: 'E2E.echo', args: { value: 'from chromium' }, callId: 2 }));
};
ws.onmessage = (event) => {
  replies.push(MessagePack.decode(new Uint8Array(event.data)));
  if (replies.length === 2) {
    document.getElementById('result').textContent = JSON.stringify(replies);
    report({ replies, extensions: ws.extensions, origin: location.origin });
  }
};
ws.onerror = () => report({ error: 'WebSocket error' });
</script></body></html>`;
}

function startPageServer(wsUrl) {
  let deliver;
  const reported = new Promise((resolve) => { deliver = resolve; });
  const server = http.createServer((req, res) => {
    if (req.url === '/msgpack.min.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' }).end(msgpackScript);
    } else if (req.url === '/report' && req.method === 'POST') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { res.writeHead(204).end(); deliver(JSON.parse(body)); });
    } else if (req.url === '/') {
      res.writeHead(200, { 'content-type': 'text/html' }).end(page(wsUrl));
    } else {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, reported })));
}

test('headless Chromium calls the server with its own WebSocket, compressed', { timeout: 60000 }, async () => {
  const rpc = await startServer();
  const { server: pages, reported } = await startPageServer(rpc.url);
  const profile = mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  const browser = spawn('chromium', [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run',
    '--disable-sync', '--disable-component-update', `--user-data-dir=${profile}`,
    `http://127.0.0.1:${pages.address().port}/`,
  ], { stdio: 'ignore' });
  try {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('no answer from the browser')), 45000);
    });
    const result = await Promise.race([reported, timeout]).finally(() => clearTimeout(timer));
    assert.equal(result.error, undefined);
    assert.deepEqual(result.replies, [
      { funcName: 'E2E.add', callId: 1, return: 5 },
      { funcName: 'E2E.echo', callId: 2, return: 'from chromium' },
    ]);
    assert.match(result.extensions, /permessage-deflate/);
  } finally {
    browser.kill('SIGKILL');
    await new Promise((resolve) => browser.once('exit', resolve));
    pages.close();
    await stopServer(rpc);
    rmSync(profile, { recursive: true, force: true });
  }
});
