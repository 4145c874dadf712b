// The relay example in headless Chromium: the publisher (ticker) publishes on a real ZeroMQ
// socket, the server on TopicRelayFactory relays, and the page subscribes and shows each tick.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { after, test } from 'node:test';
import { examplePage, inChromium } from './support/chromium.mjs';
import { freePort, relayBinary, startServer, stopServer, tickerBinary } from './support/server.mjs';

const running = [];
after(async () => { await Promise.all(running.map((stop) => stop())); });

/** Starts the publisher on `endpoint` and resolves once it has bound its socket. */
async function startTicker(endpoint) {
  const proc = spawn(tickerBinary(), ['--bind', endpoint, '--interval-ms', '20'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  running.push(() => { proc.kill('SIGTERM'); return exited; });
  let timer;
  await new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).on('line', (line) => { if (line.startsWith('ticker: publishing')) resolve(); });
    exited.then(() => reject(new Error('the ticker exited')));
    timer = setTimeout(() => reject(new Error('the ticker did not start')), 10000);
  }).finally(() => clearTimeout(timer));
}

test('the relay page subscribes and shows the published ticks as they come', { timeout: 60000 }, async () => {
  const endpoint = `tcp://127.0.0.1:${await freePort()}`;
  await startTicker(endpoint);
  const server = await startServer({ binary: relayBinary(), args: ['--publisher', endpoint] });
  running.push(() => stopServer(server));

  // The page as a newcomer opens it, pointed at this server; it reports once five ticks show.
  const driver = `<script>
const poll = setInterval(() => {
  if (received < 5) return;
  clearInterval(poll);
  fetch('/report', { method: 'POST', body: JSON.stringify({
    state: $('state').textContent, count: $('count').textContent, price: $('price').textContent,
    lines: $('ticks').textContent.trim().split('\\n').reverse() }) });
}, 20);
</script>`;
  const html = examplePage('relay/page/index.html').replace('value="ws://127.0.0.1:8767"', `value="${server.url}"`)
    .replace('</body>', `${driver}</body>`);
  const shown = await inChromium(html, { at: '/examples/relay/page/index.html' });

  assert.equal(shown.state, 'watching');
  // The first ticks may be published before the subscription reaches the publisher; from the
  // first one shown on, every tick arrives, in order, each once.
  const ticks = shown.lines.map((line) => line.match(/^#(\d+) {2}(\d+\.\d\d)$/));
  assert.ok(ticks.every(Boolean), shown.lines.join('\n'));
  const seqs = ticks.map((t) => Number(t[1]));
  assert.deepEqual(seqs, seqs.map((_, i) => seqs[0] + i));
  assert.equal(shown.count, `${ticks.length} ticks`);
  assert.equal(shown.price, ticks.at(-1)[2]);
});
