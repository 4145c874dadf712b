// Clients that never read what they are sent: eight ask for 90 Showcase.echo replies of
// 1 MiB each; eight ask for eight Showcase.sendBlob(16 MiB) each (and, as before the bound,
// sendBlob(128 MiB)).
import { randomBytes } from 'node:crypto';
import { MiB, encode, measure, open, sleep } from './support/attack.mjs';

// Sends `calls` from each of `clients` paused connections; the attack ends once every client
// has sent all, or sends nothing more for a second (the server reads no more), then holds 2 s.
async function attack(url, clients, calls) {
  const sockets = await Promise.all(Array.from({ length: clients }, () => open(url)));
  for (const ws of sockets) {
    ws.pause();
    calls.forEach((call, i) => ws.send(encode({ ...call, callId: i + 1 })));
  }
  for (let last = -1, still = 0, t = 0; t < 300 && still < 10; ++t) {
    const left = sockets.reduce((sum, ws) => sum + ws.bufferedAmount, 0);
    if (left === 0) break;
    still = left === last ? still + 1 : 0;
    last = left;
    await sleep(100);
  }
  await sleep(2000);
  for (const ws of sockets) ws.terminate();
}

const echo = { funcName: 'Showcase.echo', args: { value: randomBytes(MiB) } };
const blob = (size) => ({ funcName: 'Showcase.sendBlob', args: { size } });
// Bounds: eight connections' high-water marks (4 MiB), and their hard limits (64 MiB).
await measure('non-readers, 8 x 90 echo of 1 MiB', 8 * 4, (s) => attack(s.url, 8, Array(90).fill(echo)));
await measure('non-readers, 8 x 8 sendBlob(16 MiB)', 8 * 64, (s) => attack(s.url, 8, Array(8).fill(blob(16 * MiB))));
await measure('non-readers, 8 x sendBlob(128 MiB)', 8 * 64, (s) => attack(s.url, 8, [blob(128 * MiB)]));
