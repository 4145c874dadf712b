// A real browser: headless Chromium loads a small page from a loopback HTTP server; the page
// calls the test server (or the showcase) with the browser's own WebSocket, decodes the MessagePack answers and
// posts what it got back to the HTTP server. The test fails when the answer is wrong or never
// comes.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';
import { examplePage, inChromium } from './support/chromium.mjs';
import { showcaseBinary, startServer, stopServer } from './support/server.mjs';

// A page that connects to `wsUrl` and runs `script`, which sees `ws`, `send(message)` (as
// JSON text) and `sendPacked(message)` (as MessagePack), gets each decoded answer through
// `onReply(message)` and ends with `finish(result)`, which reports to the test.
function page(wsUrl, script) {
  return `<!doctype html><html><body><pre id="result">waiting</pre>
<script src="/msgpack.min.js"></script>
<script>
const report = (body) => fetch('/report', { method: 'POST', body: JSON.stringify(body) });
const ws = new WebSocket(${JSON.stringify(wsUrl)});
ws.binaryType = 'arraybuffer';
const send = (message) => ws.send(JSON.stringify(message));
const sendPacked = (message) => ws.send(MessagePack.encode(message));
const finish = (result) => {
  document.getElementById('result').textContent = JSON.stringify(result);
  report({ ...result, extensions: ws.extensions, origin: location.origin });
};
let onReply = () => {};
ws.onmessage = (event) => onReply(MessagePack.decode(new Uint8Array(event.data)));
ws.onerror = () => report({ error: 'WebSocket error' });
${script}
</script></body></html>`;
}

test('headless Chromium calls the server with its own WebSocket, compressed', { timeout: 60000 }, async () => {
  const rpc = await startServer();
  try {
    const result = await inChromium(page(rpc.url, `
const replies = [];
ws.onopen = () => {
  send({ funcName: 'E2E.add', args: { a: 2, b: 3 }, callId: 1 });
  sendPacked({ funcName: 'E2E.echo', args: { value: 'from chromium' }, callId: 2 });
};
onReply = (message) => { replies.push(message); if (replies.length === 2) finish({ replies }); };`));
    assert.equal(result.error, undefined);
    // A call on the thread pool and one on the loop answer in either order.
    result.replies.sort((x, y) => x.callId - y.callId);
    assert.deepEqual(result.replies, [
      { funcName: 'E2E.add', callId: 1, return: 5 },
      { funcName: 'E2E.echo', callId: 2, return: 'from chromium' },
    ]);
    assert.match(result.extensions, /permessage-deflate/);
  } finally {
    await stopServer(rpc);
  }
});

test('headless Chromium calls the showcase: Showcase.add and a Showcase.count stream', { timeout: 60000 }, async () => {
  const rpc = await startServer({ binary: showcaseBinary() });
  try {
    const result = await inChromium(page(rpc.url, `
const messages = [];
ws.onopen = () => {
  send({ funcName: 'Showcase.add', args: { a: 40, b: 2 }, callId: 1 });
  sendPacked({ funcName: 'Showcase.count', args: { n: 4 }, callId: 2 });
};
onReply = (message) => {
  messages.push({ keys: Object.keys(message), message });
  const ended = messages.some(({ message: m }) => m.streaming === 'end');
  if (ended && messages.some(({ message: m }) => m.funcName === 'Showcase.add')) finish({ messages });
};`));
    assert.equal(result.error, undefined);
    // The two calls run side by side: the reply to one may come before, amid or after the other's stream.
    const add = result.messages.find(({ message: m }) => m.funcName === 'Showcase.add');
    const stream = result.messages.filter(({ message: m }) => m.funcName !== 'Showcase.add');
    assert.deepEqual(add.message, { funcName: 'Showcase.add', callId: 1, return: 42 });
    assert.deepEqual(stream.map(({ message: m }) => m.streaming), ['start', 'row', 'row', 'row', 'row', 'end']);
    assert.deepEqual(stream.slice(1, -1).map(({ message: m }) => m.stream_item), [0, 1, 2, 3]);
    assert.deepEqual(stream.at(-2).keys.slice(-2), ['stream_total', 'stream_last_message']);
    assert.deepEqual(stream.at(-1).message, { funcName: 'Showcase.count', callId: 2, stream_complete: true,
      stream_empty: false, stream_id: stream[0].message.stream_id, streaming: 'end' });
    assert.match(result.extensions, /permessage-deflate/);
  } finally {
    await stopServer(rpc);
  }
});

test('the showcase\'s browser page calls it: add, echo, a stream and an upload', { timeout: 60000 }, async () => {
  const rpc = await startServer({ binary: showcaseBinary() });
  // The page as a newcomer opens it, with a script that points it at this server, presses its
  // buttons and reports the answers the page logged.
  const driver = `<script>
$('url').value = ${JSON.stringify(rpc.url)};
connect();
ws.addEventListener('open', async () => {
  $('add').click();
  $('echo').click();
  $('n').value = 3; $('delay').value = 10; $('count').click();
  const files = new DataTransfer();
  files.items.add(new File(['hello page'], 'hello.txt'));
  $('file').files = files.files;
  await $('upload').onclick();
});
const poll = setInterval(() => {
  const answers = $('log').textContent.split('\\n').filter((l) => l.startsWith('← ')).map((l) => JSON.parse(l.slice(2)));
  if (answers.some((m) => m.streaming === 'end') && answers.some((m) => m.funcName === 'Showcase.upload')) {
    clearInterval(poll);
    fetch('/report', { method: 'POST', body: JSON.stringify({ answers: answers.reverse() }) });
  }
}, 50);
</script>`;
  const html = examplePage('showcase/page/index.html').replace('</body>', `${driver}</body>`);
  try {
    const { answers } = await inChromium(html, { at: '/examples/showcase/page/index.html' });
    const byName = (name) => answers.filter((m) => m.funcName === name);
    assert.equal(byName('Showcase.add')[0].return, 5);
    assert.equal(byName('Showcase.echo')[0].return, 'hello');
    assert.deepEqual(byName('Showcase.countAsync').map((m) => m.stream_item ?? m.streaming), ['start', 0, 1, 2, 'end']);
    assert.deepEqual(byName('Showcase.upload')[0].return,
      { name: 'hello.txt', size: 10, sha256: createHash('sha256').update('hello page').digest('hex') });
  } finally {
    await stopServer(rpc);
  }
});
