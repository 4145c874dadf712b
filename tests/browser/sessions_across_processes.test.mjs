// Two server processes of one application (the accounts example on MySQL) on two ports,
// against one MariaDB server, as behind a load balancer: a browser's token, login and logout
// count on whichever process its connection reaches.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { accountsDbArgs, assertMysql, dropSchema, needsMysql } from './support/mysql.mjs';
import { accountsBinary, connect, startServer, stopServer } from './support/server.mjs';

const schema = `corvane_two_processes_${process.pid}`;

const LOGIN = { username: 'ann', password: 'secret-1', remember: false, currentUrl: '/', afterLoginUrl: '/home' };
const DENIED = { funcName: 'Accounts.secret', callId: undefined, error: 'Access denied!' };

let first;
let second;
const clients = [];

/** A client of `server`; closed after the test. */
async function client(server) {
  const c = await connect(server.url);
  clients.push(c);
  return c;
}

/** The "return" of a call, or the whole answer when it is an error. */
async function answer(c, funcName, args = {}) {
  const { message } = await c.call(funcName, args);
  return 'return' in message ? message.return : { ...message, callId: undefined };
}

before(async () => {
  if (needsMysql.skip) return;
  assertMysql();  // required but missing: fails here
  dropSchema(schema);
  // One after the other: the first creates the session tables.
  first = await startServer({ binary: accountsBinary(), args: accountsDbArgs(schema) });
  second = await startServer({ binary: accountsBinary(), args: accountsDbArgs(schema) });
});

after(async () => {
  await Promise.all(clients.map((c) => c.close()));
  await Promise.all([first, second].filter(Boolean).map((s) => stopServer(s)));
  dropSchema(schema);
});

test('a token, a login and a logout made through one process hold on the other', needsMysql, async () => {
  const onFirst = await client(first);
  const onSecond = await client(second);

  // An account registered through the first process.
  const registering = await answer(onFirst, 'SessionHost.getNewSessionId');
  assert.deepEqual(await answer(onFirst, 'SessionHost.registerLoginShort',
    { sessionid: registering, username: 'ann', password: 'secret-1', email: 'ann@example.com' }),
  { isUserRegistered: true, email: 'ann@example.com', username: 'ann' });

  // A token issued by the first process passes the second's token gate, once; a token that
  // no process issued does not.
  const issued = await answer(onFirst, 'SessionHost.getNewSessionId');
  const refused = { isValidUser: false, isPasswordCorrect: false, afterLoginUrl: '/' };
  assert.deepEqual(await answer(onSecond, 'SessionHost.validateLogin', { sessionid: 'f'.repeat(64), ...LOGIN }), refused);
  assert.deepEqual(await answer(onSecond, 'SessionHost.validateLogin', { sessionid: issued, ...LOGIN }),
    { isValidUser: true, isPasswordCorrect: true, afterLoginUrl: '/home' });

  // A login through the first process is seen by a guarded call on the second, once that
  // connection presents the token.
  const token = await answer(onFirst, 'SessionHost.getNewSessionId');
  assert.equal((await answer(onFirst, 'SessionHost.validateLogin', { sessionid: token, ...LOGIN })).isPasswordCorrect, true);
  const elsewhere = await client(second);
  assert.deepEqual(await answer(elsewhere, 'Accounts.secret'), DENIED);
  const status = await answer(elsewhere, 'SessionHost.isLoggedIn', { sessionid: token });
  assert.equal(status.isLoggedIn, true);
  assert.equal(status.user.username, 'ann');
  assert.equal(await answer(elsewhere, 'Accounts.secret'), 'Only logged-in users read this.');
  assert.equal(await answer(onFirst, 'Accounts.secret'), 'Only logged-in users read this.');

  // A logout through the second process makes the first refuse the session's guarded calls.
  assert.equal(await answer(elsewhere, 'SessionHost.logOut'), null);
  assert.deepEqual(await answer(onFirst, 'Accounts.secret'), DENIED);
  assert.equal((await answer(onFirst, 'SessionHost.isLoggedIn', { sessionid: token })).isLoggedIn, false);
});
