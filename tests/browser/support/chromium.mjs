// Headless Chromium for the browser tests: a loopback HTTP server gives it a page, the page
// calls a corvane server with the browser's own WebSocket and posts what it got to /report,
// and the test reads that. The test fails when the report is wrong or never comes.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const msgpackScript = readFileSync(path.join(root, 'tests/browser/node_modules/@msgpack/msgpack/dist.umd/msgpack.min.js'));

/** The example page at `relPath` (under examples/), as a test serves it. */
export const examplePage = (relPath) => readFileSync(path.join(root, 'examples', relPath), 'utf8');

// Serves `html` at `pagePath`, the files of examples/ under /examples/ (the scripts the
// example pages load beside them), the msgpack library and /report.
function startPageServer(html, pagePath) {
  let deliver;
  const reported = new Promise((resolve) => { deliver = resolve; });
  const examples = path.join(root, 'examples');
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://page');
    const file = path.join(root, path.normalize(decodeURIComponent(url.pathname)));
    if (url.pathname === '/msgpack.min.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' }).end(msgpackScript);
    } else if (url.pathname === '/report' && req.method === 'POST') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { res.writeHead(204).end(); deliver(JSON.parse(body)); });
    } else if (url.pathname === pagePath) {
      res.writeHead(200, { 'content-type': 'text/html' }).end(html);
    } else if (file.startsWith(examples + path.sep) && file.endsWith('.js')) {
      res.writeHead(200, { 'content-type': 'text/javascript' }).end(readFileSync(file));
    } else {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, reported })));
}

/**
 * Opens `html` in headless Chromium, served at `at` (a path, with a query if wanted), and
 * resolves with what the page reported to /report; rejects after 45 s without a report.
 */
export async function inChromium(html, { at = '/' } = {}) {
  const { server: pages, reported } = await startPageServer(html, new URL(at, 'http://page').pathname);
  const profile = mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  const browser = spawn('chromium', [
    '--headless', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu',
    '--disable-background-networking', '--no-first-run', '--disable-sync', '--disable-component-update',
    `--user-data-dir=${profile}`, `http://127.0.0.1:${pages.address().port}${at}`,
  ], { stdio: 'ignore', detached: true });  // its own process group, with its helper processes
  try {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('no answer from the browser')), 45000);
    });
    return await Promise.race([reported, timeout]).finally(() => clearTimeout(timer));
  } finally {
    const running = browser.exitCode === null && browser.signalCode === null;
    const exited = running ? new Promise((resolve) => browser.once('exit', resolve)) : Promise.resolve();
    try { process.kill(-browser.pid, 'SIGKILL'); } catch { /* the whole group has ended already */ }
    await exited;
    pages.close();
    // Chromium's helper processes may still be writing to the profile for a moment.
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}
