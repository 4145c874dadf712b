// The accounts example's page in headless Chromium, pressing its buttons as a newcomer would:
// register, log in with remember-me, the guarded function refused before and served after,
// the profile, a reload, log out, and a password reset whose mail reaches a real SMTP
// server (examples/accounts/mail_sink.py) and whose link opens the page again. Once with the
// users in memory, once on MySQL.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, describe, test } from 'node:test';
import { examplePage, inChromium } from './support/chromium.mjs';
import { accountsDbArgs, dropSchema, needsMysql } from './support/mysql.mjs';
import { accountsBinary, freePort, startServer, stopServer } from './support/server.mjs';

const sinkScript = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../examples/accounts/mail_sink.py');
const PAGE = '/examples/accounts/page/index.html';
const DENIED = 'Access denied!';
const SECRET = 'Only logged-in users read this.';

/**
 * The mail sink on a free loopback port, with a certificate for 127.0.0.1 that the accounts
 * server trusts through SSL_CERT_FILE. `mail()` resolves with the first message received.
 */
async function startMailSink() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-mail-sink-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: 'ignore' });
  const port = await freePort();
  const proc = spawn('/usr/bin/python3', ['-I', sinkScript, String(port), cert, key], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const lines = readline.createInterface({ input: proc.stdout });
  const received = [];
  let delivered = null;
  const ready = new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      if (line === 'ready') return resolve();
      received.push(JSON.parse(line));
      delivered?.();
    });
    exited.then(() => reject(new Error('the mail sink exited')));
  });
  await withinSeconds(10, ready, 'the mail sink did not start');
  return {
    port,
    cert,
    mail: () => withinSeconds(10, received.length ? Promise.resolve(received[0])
      : new Promise((resolve) => { delivered = () => resolve(received[0]); }), 'no mail reached the sink'),
    async stop() { proc.kill('SIGTERM'); await exited; },
  };
}

function withinSeconds(seconds, promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(what)), seconds * 1000); });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The page as a newcomer opens it, pointed at `url`, with a script that waits for its session,
// runs `steps` (an async function body that fills `result` through press()) and reports.
function drivenPage(url, steps) {
  const driver = `<script>
const press = async (button, fields = {}) => {
  for (const [id, value] of Object.entries(fields)) $(id)[typeof value === 'boolean' ? 'checked' : 'value'] = value;
  return $(button).onclick();
};
(async () => {
  const result = {};
  try {
    await connected;
    ${steps}
  } catch (e) { result.error = String(e); }
  fetch('/report', { method: 'POST', body: JSON.stringify(result) });
})();
</script>`;
  return examplePage('accounts/page/index.html').replace('value="ws://127.0.0.1:8766"', `value="${url}"`)
    .replace('</body>', `${driver}</body>`);
}

const modes = [
  { name: 'users in memory (SimpleSessionHost)', args: () => [] },
  { name: 'sessions in MySQL (SessionHost)', args: (schema) => accountsDbArgs(schema), mysql: true, options: needsMysql },
];

for (const mode of modes) {
  describe(`the accounts page, ${mode.name}`, () => {
    const schema = `corvane_accounts_page_${process.pid}`;
    const started = [];
    after(async () => {
      await Promise.all(started.map((s) => s.stop()));
      if (mode.mysql) dropSchema(schema);
    });

    test('registers, logs in, reaches the guarded function, logs out and resets the password by mail', { ...mode.options, timeout: 120000 }, async () => {
      const sink = await startMailSink();
      started.push(sink);
      if (mode.mysql) dropSchema(schema);
      const server = await startServer({
        binary: accountsBinary(),
        args: ['--smtp-host', '127.0.0.1', '--smtp-port', String(sink.port), ...mode.args(schema)],
        env: { ...process.env, SSL_CERT_FILE: sink.cert, CORVANE_EMAIL_USER: 'accounts', CORVANE_EMAIL_PASSWORD: 'any',
          CORVANE_RESET_PASSWORD_EMAIL: 'accounts@example.com', CORVANE_DOMAIN_NAME: 'http://127.0.0.1' },
      });
      started.push({ stop: () => stopServer(server) });

      const first = await inChromium(drivenPage(server.url, `
result.before = await press('secret');
result.register = await press('register', { 'reg-user': 'ann', 'reg-password': 'first-pw', 'reg-email': 'ann@example.com' });
result.login = await press('login', { user: 'ann', password: 'first-pw', remember: true });
result.who = $('who').textContent;
result.kept = localStorage.getItem(KEPT_TOKEN) === sessionid;
result.served = await press('secret');
result.shown = $('secret-answer').textContent;
result.profile = await press('profile');
await press('connect');  // a reload: a new connection presents the remembered token
result.reloaded = $('who').textContent;
result.logout = await press('logout');
result.loggedOut = $('who').textContent;
result.afterLogout = await press('secret');
result.forgot = await press('forgot', { 'forgot-email': 'ann@example.com' });`), { at: PAGE });

      assert.equal(first.error, undefined);
      assert.equal(first.before.error, DENIED);
      assert.deepEqual(first.register.return, { isUserRegistered: true, email: 'ann@example.com', username: 'ann' });
      assert.deepEqual([first.login.return.isValidUser, first.login.return.isPasswordCorrect], [true, true]);
      assert.equal(first.who, 'logged in as ann');
      assert.equal(first.kept, true);
      assert.equal(first.served.return, SECRET);
      assert.equal(first.shown, SECRET);
      assert.deepEqual([first.profile.return.username, first.profile.return.email], ['ann', 'ann@example.com']);
      // In memory each connection has a session storage of its own; in MySQL the session
      // outlives the connection, and the remembered login holds after the reload.
      if (mode.mysql) assert.equal(first.reloaded, 'logged in as ann');
      assert.equal(first.logout.return, null);
      assert.equal(first.loggedOut, 'not logged in');
      assert.equal(first.afterLogout.error, DENIED);
      assert.deepEqual(first.forgot.return, { isValidUser: true, email: 'ann@example.com' });

      const mail = await sink.mail();
      assert.equal(mail.from, 'accounts@example.com');
      assert.deepEqual(mail.to, ['ann@example.com']);
      assert.match(mail.data, /^Subject: Reset your Password!\r$/m);
      const link = mail.data.match(/href='(http:\/\/127\.0\.0\.1\/resetpassword\?code=([0-9a-f]{64}))'/);
      assert.ok(link, mail.data);

      // The link's code, on the page opened anew (a new connection).
      const second = await inChromium(drivenPage(server.url, `
result.code = $('code').value;
result.mismatch = await press('reset', { 'new-password': 'second-pw', 'repeat-password': 'second-px' });
result.reset = await press('reset', { 'repeat-password': 'second-pw' });
result.login = await press('login', { user: 'ann', password: 'second-pw', remember: false });
result.served = await press('secret');
await press('logout');
result.oldPassword = await press('login', { password: 'first-pw' });`), { at: `${PAGE}?code=${link[2]}` });

      assert.equal(second.error, undefined);
      assert.equal(second.code, link[2]);
      assert.deepEqual(second.mismatch.return, { status: 'fail', message: 'Repeated passwords do not match' });
      assert.deepEqual(second.reset.return, { status: 'success', message: 'password changed' });
      assert.deepEqual([second.login.return.isValidUser, second.login.return.isPasswordCorrect], [true, true]);
      assert.equal(second.served.return, SECRET);
      assert.deepEqual([second.oldPassword.return.isValidUser, second.oldPassword.return.isPasswordCorrect], [true, false]);
    });
  });
}
