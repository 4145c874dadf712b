// One connection of an application with accounts (SimpleSessionHost) sends 60
// SessionHost.validateLogin calls with a wrong password (each one a bcrypt check; one
// connection's session calls run one at a time) while a healthy client on another connection
// asks for new session tokens, one call at a time, until the logins are answered.
//
//     node bench/hostile/session_flood.mjs --build build/bench
import path from 'node:path';
import { buildDir, connect, healthyWaits, memoryOf, report, startServer, stopServer } from './support/loop_harness.mjs';

const server = await startServer(path.join(buildDir(), 'bench/corvane-bench-accounts-server'));
try {
  const flood = await connect(server.url);
  const healthy = await connect(server.url);
  // An issued token: with any other the token gate refuses the logins before their bcrypt check.
  const token = await new Promise((resolve) => {
    flood.ws.once('message', (data) => resolve(readToken(data)));
    flood.send('SessionHost.getNewSessionId', {});
  });
  const start = memoryOf(server);
  const logins = 60;
  const login = { sessionid: token, username: 'ann', password: 'wrong', remember: false, currentUrl: '/', afterLoginUrl: '/' };
  for (let i = 0; i < logins; ++i) flood.send('SessionHost.validateLogin', login);
  const waited = await healthyWaits(healthy, 'SessionHost.getNewSessionId', {}, () => flood.count >= 1 + logins);
  report('session flood: 60 x validateLogin', start, server, waited);
  flood.close();
  healthy.close();
} finally {
  await stopServer(server);
}

// The "return" text of a reply {funcName, callId, return}: the last MessagePack str in it.
function readToken(data) {
  const bytes = Buffer.from(data);
  for (let i = bytes.length - 1; i >= 0; --i) {
    const b = bytes[i];
    const short = b >= 0xa0 && b <= 0xbf ? b - 0xa0 : -1;
    if (short > 0 && i + 1 + short === bytes.length) return bytes.subarray(i + 1).toString();
    if (b === 0xd9 && i + 2 + bytes[i + 1] === bytes.length) return bytes.subarray(i + 2).toString();
  }
  throw new Error('no token in the reply');
}
