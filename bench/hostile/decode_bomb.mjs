// Messages that decode to far more than they weigh: six clients at once each send one
// MessagePack call whose argument is an array of 16 M empty arrays (16 MiB on the wire), then
// three clients send it deflated (16 KiB each on the wire).
import { MiB, encode, measure, open } from './support/attack.mjs';


function bomb(count) {
  const head = Buffer.from(encode({ funcName: 'Nope.x', callId: 1, args: {} })).subarray(0, -1);
  const n = Buffer.alloc(4);
  n.writeUInt32BE(count);
  return Buffer.concat([head, Buffer.from([0x81, 0xa1, 0x61, 0xdd]), n, Buffer.alloc(count, 0x90)]);
}

// Each client sends the bomb, then a call; the attack ends when every call is answered (the
// server has dealt with the bomb) or after 120 s.
async function attack(url, clients, options) {
  const message = bomb(16 * MiB - 64);  // within the 16 MiB message size limit
  await Promise.all(Array.from({ length: clients }, async () => {
    const ws = await open(url, options);
    const answered = new Promise((resolve) => ws.on('message', (data, binary) => {
      if (!binary && JSON.parse(data.toString()).callId === 2) resolve();
    }));
    ws.send(message);
    ws.send(JSON.stringify({ funcName: 'Showcase.add', args: { a: 1, b: 2 }, callId: 2 }));
    await Promise.race([answered, new Promise((resolve) => setTimeout(resolve, 120000))]);
    ws.terminate();
  }));
}

const budget = 32;  // MiB: the default decoding budget; messages are decoded one at a time
await measure('decode bomb, MessagePack, 6 x 16 MiB', budget, (s) => attack(s.url, 6, {}));
await measure('decode bomb, deflated, 3 x 16 KiB', budget,
  (s) => attack(s.url, 3, { perMessageDeflate: { threshold: 0 } }));
