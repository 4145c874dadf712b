// What every attack script of bench/hostile shares: the showcase of a build on a free port,
// its peak memory, a healthy client whose longest wait for a small call is measured while the
// attack runs on other connections, and the one JSON line each attack prints.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../peers/package.json'));
export const WebSocket = require('ws');
const { encode, decode } = createRequire(path.join(here, '../../../tests/browser/package.json'))('@msgpack/msgpack');
export { encode, decode };

export const MiB = 1024 * 1024;
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The build directory given as --build (bench/run.sh's build/bench by default). */
export function buildDir() {
  const i = process.argv.indexOf('--build');
  return i > 0 ? process.argv[i + 1] : path.join(here, '../../../build/bench');
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/**
 * Starts `binary` with `args` and `--host 127.0.0.1 --port P` on a free port; resolves once it
 * accepts connections, with its process, its address and the tail of what it wrote to stderr.
 */
export async function startProgram(binary, args = []) {
  const port = await freePort();
  const proc = spawn(binary, ['--host', '127.0.0.1', '--port', String(port), ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => { log = (log + d).slice(-100000); });
  const failed = new Promise((resolve) => proc.once('error', resolve));
  for (const deadline = Date.now() + 15000; ;) {
    const up = await Promise.race([failed, new Promise((resolve) => {
      const s = net.connect({ port, host: '127.0.0.1' }, () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    })]);
    if (up instanceof Error) throw new Error(`${binary} did not start: ${up.message}`);
    if (up) break;
    if (proc.exitCode !== null) throw new Error(`${binary} exited at start:\n${log.slice(-4096)}`);
    if (Date.now() > deadline) throw new Error(`${binary} did not start`);
    await sleep(20);
  }
  return { url: `ws://127.0.0.1:${port}`, proc, log: () => log };
}

/** Starts the showcase of the build; resolves once it accepts connections. */
export async function startShowcase(extra = []) {
  const server = await startProgram(path.join(buildDir(), 'examples/showcase/showcase'),
    ['--rate-limit', '1000000000', ...extra]);
  return { ...server, stop: () => { server.proc.kill('SIGKILL'); } };
}

/** Resident memory of `pid` now, in MiB. */
export function rssMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+) kB/m)[1]) / 1024;
}

/** Follows the peak of `pid`'s resident memory every 20 ms, from now on. */
export function watchPeak(pid) {
  const base = rssMiB(pid);
  let peak = base;
  const timer = setInterval(() => { try { peak = Math.max(peak, rssMiB(pid)); } catch { /* exited */ } }, 20);
  return { growth: () => Math.max(0, peak - base), stop: () => clearInterval(timer) };
}

/** An open WebSocket to `url`. */
export async function open(url, options = {}) {
  const ws = new WebSocket(url, { perMessageDeflate: false, ...options });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  ws.on('error', () => {});
  return ws;
}

/**
 * A healthy client: one Showcase.add at a time, as long as it runs; `stop()` resolves with
 * the longest a call waited for its answer, in milliseconds (a call not answered counts up
 * to the moment of the stop).
 */
export async function healthyClient(url) {
  const ws = await open(url);
  let longest = 0, running = true, sentAt = 0, id = 0;
  const next = () => { sentAt = performance.now(); ws.send(JSON.stringify({ funcName: 'Showcase.add', args: { a: 1, b: 2 }, callId: ++id })); };
  ws.on('message', () => {
    longest = Math.max(longest, performance.now() - sentAt);
    if (running) setTimeout(next, 5);
  });
  next();
  return {
    async stop() {
      running = false;
      const pending = performance.now() - sentAt;
      ws.terminate();
      return Math.max(longest, pending > 1000 ? pending : 0);
    },
  };
}

/** Runs `attack(server)` on a fresh showcase beside a healthy client; prints its line. */
export async function measure(name, boundMiB, attack, showcaseArgs = []) {
  const server = await startShowcase(showcaseArgs);
  try {
    const healthy = await healthyClient(server.url);
    await sleep(200);
    const peak = watchPeak(server.proc.pid);
    await attack(server);
    peak.stop();
    const wait = await healthy.stop();
    console.log(JSON.stringify({ attack: name, peak_growth_mib: Math.round(peak.growth()), bound_mib: boundMiB,
      healthy_max_wait_ms: Math.round(wait) }));
  } finally {
    server.stop();
  }
}
