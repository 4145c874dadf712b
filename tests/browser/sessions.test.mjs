// Session hosts over real connections, served by `run` as applications write them
// (tests/browser/session_server.cpp): remembered logins on the in-memory storage and on
// MySQL, and SimpleSessionHost's one user store behind every call and every connection,
// with reset links mailed through the test SMTP server.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connect, sessionServerBinary, startServer, stopServer } from './support/server.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Skips without the test server settings, or fails where scripts/test.sh requires them. */
function unavailable(...settings) {
  const missing = settings.filter((s) => !process.env[s]);
  if (missing.length === 0) return false;
  if (process.env.CORVANE_REQUIRE_TEST_SERVERS === '1') throw new Error(`test server settings missing: ${missing}`);
  return `test server settings missing: ${missing} (run scripts/test.sh)`;
}

/** A connection whose `call` resolves with the call's "return", or { error } for an envelope. */
async function open(server) {
  const c = await connect(server.url);
  return {
    async call(funcName, args = {}) {
      const { message } = await c.call(funcName, args);
      return 'error' in message ? { error: message.error } : message.return;
    },
    async login(username, password, remember = false) {
      const token = await this.call('SessionHost.getNewSessionId');
      const result = await this.call('SessionHost.validateLogin', {
        sessionid: token, username, password, remember, currentUrl: '/login', afterLoginUrl: '/home' });
      return { token, ok: result.isPasswordCorrect === true };
    },
    close: () => c.close(),
  };
}

/** One call on a connection of its own, closed afterwards. */
async function once(server, funcName, args) {
  const c = await open(server);
  try { return await c.call(funcName, args); } finally { await c.close(); }
}

async function withServer(args, body) {
  const server = await startServer({ binary: sessionServerBinary(), args });
  try { await body(server); } finally { await stopServer(server); }
}

describe('a login with remember', () => {
  const storages = [
    { app: 'memory', settings: [] },
    { app: 'mysql', settings: ['CORVANE_TEST_MYSQL_PORT'] },
  ];
  for (const { app, settings } of storages) {
    test(`outlives an idle hour on ${app}, and one without remember does not`, { skip: unavailable(...settings) }, async () => {
      const probe = app === 'memory' ? 'MemoryApp' : 'MySQLApp';
      await withServer(['--app', app, '--schema', `cst_remember_${process.pid}`], async (server) => {
        const c = await open(server);
        if (app === 'mysql') {
          const registered = await c.call('SessionHost.registerLoginShort',
            { sessionid: 's', username: 'ann', password: 'pw', email: 'ann@site.test' });
          assert.equal(registered.isUserRegistered, true, JSON.stringify(registered));
        }
        for (const remember of [true, false]) {
          const { token, ok } = await c.login('ann', 'pw', remember);
          assert.equal(ok, true);
          // Every later start of the session, as each isLoggedIn makes one.
          assert.equal((await c.call('SessionHost.isLoggedIn', { sessionid: token })).isLoggedIn, true);
          assert.equal((await c.call(`${probe}.sessionExpiry`, { sessionid: token })) === null, remember, `remember ${remember}`);
          await c.call(`${probe}.passAnHour`, { sessionid: token });
          assert.equal((await c.call('SessionHost.isLoggedIn', { sessionid: token })).isLoggedIn, remember, `remember ${remember}`);
        }
        await c.close();
      });
    });
  }
});

// ---- SimpleSessionHost --------------------------------------------------------------------

const mailSettings = ['CORVANE_TEST_SMTP_SPOOL', 'CORVANE_TEST_SMTP_HOST', 'CORVANE_TEST_SMTP_PASSWORD'];

/** The reset code mailed to `address` by the server's SMTP login `login`, from the spool. */
async function mailedCode(login, address) {
  const spool = process.env.CORVANE_TEST_SMTP_SPOOL;
  for (const deadline = Date.now() + 20000; Date.now() < deadline; await sleep(50)) {
    for (const name of readdirSync(spool).filter((n) => n.endsWith('.json'))) {
      const session = JSON.parse(readFileSync(path.join(spool, name), 'utf8'));
      if (!session.auth.some((a) => a.user === login)) continue;
      const mail = session.messages.find((m) => m.rcpt_tos.includes(address));
      if (mail) return mail.data.match(/resetpassword\?code=([0-9a-f]{64})'/)[1];
    }
  }
  throw new Error(`no reset mail for ${address}`);
}

describe('SimpleSessionHost', { skip: unavailable(...mailSettings) }, () => {
  let server;
  const login = `sessions-${process.pid}@x.test`;
  before(async () => {
    // The server's connections read their mail settings from its environment.
    Object.assign(process.env, {
      CORVANE_EMAIL_USER: login, CORVANE_EMAIL_PASSWORD: process.env.CORVANE_TEST_SMTP_PASSWORD,
      CORVANE_EMAIL_SERVER: process.env.CORVANE_TEST_SMTP_HOST, CORVANE_EMAIL_PORT: '587',
      CORVANE_RESET_PASSWORD_EMAIL: 'noreply@site.test', CORVANE_DOMAIN_NAME: 'https://site.test' });
    server = await startServer({ binary: sessionServerBinary(), args: ['--app', 'simple'] });
  });
  after(async () => { if (server) await stopServer(server); });

  // Which name each step calls: SessionHost's inherited calls and SimpleSessionHost's own
  // must reach the same users.
  const roads = [
    ['SessionHost', 'SessionHost', 'SessionHost'],
    ['SimpleSessionHost', 'SimpleSessionHost', 'SimpleSessionHost'],
    ['SessionHost', 'SimpleSessionHost', 'SessionHost'],
    ['SimpleSessionHost', 'SessionHost', 'SimpleSessionHost'],
  ];
  test('a user registered, reset and edited through either name is the same user on every connection', async () => {
    for (const [i, [register, reset, edit]] of roads.entries()) {
      const road = `road ${register}/${reset}/${edit}`;
      const user = `road${i}`;
      const email = `road${i}@site.test`;
      const registered = await once(server, `${register}.registerLoginShort`,
        { sessionid: 's', username: user, password: 'old pw', email });
      assert.equal(registered.isUserRegistered, true, road);

      const reload = await open(server);  // a page reload: another connection
      assert.equal((await reload.login(user, 'old pw')).ok, true, road);
      await reload.close();

      assert.deepEqual(await once(server, `${reset}.forgotPassword`, { sessionid: 's', email: user }),
        { isValidUser: true, email: user }, road);
      const code = await mailedCode(login, email);
      assert.deepEqual(await once(server, `${reset}.resetPassword`,
        { sessionid: 's', reset_password_request_code: code, new_password: 'new pw', repeat_password: 'new pw' }),
      { status: 'success', message: 'password changed' }, road);

      const editor = await open(server);
      assert.equal((await editor.login(user, 'old pw')).ok, false, road);
      assert.equal((await editor.login(user, 'new pw')).ok, true, road);
      const edited = await editor.call(`${edit}.updateUserProfile`, {
        sessionid: 's', first: 'Ann', middle: '', last: 'Lee', email: `moved${i}@site.test`, street: 'Main 1',
        city: 'Lima', country: 'PE', zip: '15001', line2: '', sm_img: 's.png', lg_img: 'l.png' });
      assert.deepEqual(edited, { status: 'User profile updated successfully for Ann' }, road);
      await editor.close();

      const reader = await open(server);
      const { token, ok } = await reader.login(`MOVED${i}@site.test`, 'new pw');
      assert.equal(ok, true, road);
      for (const name of ['SessionHost', 'SimpleSessionHost']) {
        const profile = await reader.call(`${name}.getUserProfile`, { sessionid: token });
        assert.equal(profile.username, user, `${road}: ${name}`);
        assert.equal(profile.first, 'Ann', `${road}: ${name}`);
        assert.equal(profile.email, `moved${i}@site.test`, `${road}: ${name}`);
      }
      await reader.close();
    }
  });

  test('nobody takes over another user\'s e-mail, by a profile edit or by registering it as a user name', async () => {
    for (const [user, email] of [['owner', 'owner@site.test'], ['taker', 'taker@site.test']]) {
      const registered = await once(server, 'SimpleSessionHost.registerLoginShort',
        { sessionid: 's', username: user, password: 'pw', email });
      assert.equal(registered.isUserRegistered, true);
    }
    const taker = await open(server);
    const { token } = await taker.login('taker', 'pw');
    const profile = (first, email) => ({ sessionid: token, first, middle: '', last: 'T', email, street: '', city: '',
      country: '', zip: '', line2: '', sm_img: '', lg_img: '' });
    for (const name of ['SessionHost', 'SimpleSessionHost']) {
      assert.deepEqual(await taker.call(`${name}.updateUserProfile`, profile('Tim', 'OWNER@site.test')),
        { sessionid: token, error: 'Email already registered', status: 'User profile not updated for Tim' }, name);
      // The user's own e-mail in another case is no other user's.
      assert.deepEqual(await taker.call(`${name}.updateUserProfile`, profile('Tim', 'Taker@site.test')),
        { status: 'User profile updated successfully for Tim' }, name);
      const shadow = await once(server, `${name}.registerLoginShort`,
        { sessionid: 's', username: 'Owner@Site.test', password: 'pw', email: `shadow-${name}@site.test` });
      assert.equal(shadow.isUserRegistered, false, name);
      assert.equal(shadow.error, 'User already exists', name);
    }
    await taker.close();

    const owner = await open(server);
    const { token: ownerToken, ok } = await owner.login('owner@site.test', 'pw');
    assert.equal(ok, true);
    assert.equal((await owner.call('SimpleSessionHost.getUserProfile', { sessionid: ownerToken })).username, 'owner');
    await owner.close();
  });
});

describe('run on an object of a subclass that is not marked', () => {
  test('serves the marked class, with the users the starting object added', async () => {
    await withServer(['--app', 'tuned'], async (server) => {
      assert.match(server.output(), /Server starting on ws:\/\/127\.0\.0\.1:/);
      assert.deepEqual(await once(server, 'SimpleSessionHost.checkIfUsernameExists', { username: 'tuned' }),
        { userAlreadyExists: true, username: 'tuned' });
      const c = await open(server);
      assert.equal((await c.login('tuned', 'pw')).ok, true);
      await c.close();
    });
  });
});
