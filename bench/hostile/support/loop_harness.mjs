// What the scenarios of bench/hostile that count replies share, beside attack.mjs's server
// start: plain WebSocket clients (the `ws` package of bench/peers), a healthy client that
// measures its waits on its own connection, and the server's memory from /proc.
import { readFileSync } from 'node:fs';
import { WebSocket, startProgram } from './attack.mjs';

export { buildDir } from './attack.mjs';

/** Starts `binary --host 127.0.0.1 --port P` and waits until it accepts connections. */
export const startServer = (binary) => startProgram(binary);

/** Stops the server: SIGINT, then SIGKILL if it has not exited within `graceMs`. */
export async function stopServer({ proc }, graceMs = 10000) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  proc.kill('SIGINT');
  const timer = setTimeout(() => proc.kill('SIGKILL'), graceMs);
  await exited;
  clearTimeout(timer);
}

/** The resident memory of the server and its peak so far, in KiB. */
export function memoryOf({ proc }) {
  const status = readFileSync(`/proc/${proc.pid}/status`, 'utf8');
  const kib = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: kib('VmRSS'), peak: kib('VmHWM') };
}

/**
 * A connected client. Calls go out as JSON text; each reply is one binary (MessagePack)
 * message, counted in arrival order without being decoded.
 */
export async function connect(url) {
  const ws = new WebSocket(url);
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const waiters = [];
  let received = 0;
  ws.on('message', () => {
    received += 1;
    while (waiters.length && waiters[0].count <= received) waiters.shift().resolve();
  });
  let next = 1;
  return {
    ws,
    /** Sends a call without waiting for its answer. */
    send(funcName, args) { ws.send(JSON.stringify({ funcName, args, callId: next++ })); },
    /** Resolves once `count` messages have arrived in all. */
    received(count) {
      if (received >= count) return Promise.resolve();
      return new Promise((resolve) => { waiters.push({ count, resolve }); waiters.sort((a, b) => a.count - b.count); });
    },
    get count() { return received; },
    close() { ws.terminate(); },
  };
}

/**
 * The healthy client: calls `funcName` one call at a time on its own connection until
 * `until()` is true, and answers the longest wait for a reply in milliseconds.
 */
export async function healthyWaits(client, funcName, args, until) {
  let longest = 0;
  let calls = 0;
  do {
    const started = performance.now();
    client.send(funcName, args);
    await client.received(++calls);
    longest = Math.max(longest, performance.now() - started);
  } while (!until());
  return longest;
}

/** Prints the scenario's JSON line. */
export function report(attack, startMemory, server, healthyMaxWaitMs) {
  const grown = (memoryOf(server).peak - startMemory.rss) / 1024;
  console.log(JSON.stringify({
    attack,
    peak_growth_mib: Math.round(Math.max(0, grown) * 10) / 10,
    bound_mib: 0,
    healthy_max_wait_ms: Math.round(healthyMaxWaitMs * 10) / 10,
  }));
}
