// End-to-end tests of `run_ssl`: TLS from a PEM chain and key (a self-signed certificate made
// here with openssl), TLS 1.0 and 1.1 refused, 1.2 and 1.3 served, no compression; TLS 1.2
// only with ECDHE key exchange and AEAD ciphers.
import assert from 'node:assert/strict';
import { spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';
import { connect, makeCertificate, startServer, stopServer } from './support/server.mjs';

function handshake(port, version) {
  return new Promise((resolve) => {
    const socket = tls.connect({
      host: '127.0.0.1', port, rejectUnauthorized: false, minVersion: version, maxVersion: version,
      // Let this client offer the old versions at all, so that refusing them is the server's doing.
      ciphers: 'DEFAULT@SECLEVEL=0',
    });
    socket.once('secureConnect', () => { resolve({ ok: true, protocol: socket.getProtocol() }); socket.destroy(); });
    socket.once('error', (error) => resolve({ ok: false, error: error.message }));
  });
}

describe('TLS server', () => {
  let server;
  before(async () => { server = await startServer({ tls: makeCertificate() }); });
  after(async () => { await stopServer(server); });

  test('serves calls over wss:// without permessage-deflate', async () => {
    const c = await connect(server.url);
    assert.equal(c.ws.extensions, '');
    const { message } = await c.call('E2E.add', { a: 40, b: 2 }, { binary: true });
    assert.equal(message.return, 42);
    const big = 'z'.repeat(200000);  // sent in 64 KiB fragments, read back whole
    assert.equal((await c.call('E2E.echo', { value: big })).message.return, big);
    await c.close();
    assert.match(server.output(), /Server starting on wss:\/\/127\.0\.0\.1:\d+/);
  });

  test('refuses TLS 1.0 and 1.1 and accepts 1.2 and 1.3', async () => {
    const cases = [
      { version: 'TLSv1', ok: false },
      { version: 'TLSv1.1', ok: false },
      { version: 'TLSv1.2', ok: true },
      { version: 'TLSv1.3', ok: true },
    ];
    for (const { version, ok } of cases) {
      const result = await handshake(server.port, version);
      assert.equal(result.ok, ok, `${version}: ${JSON.stringify(result)}`);
      if (ok) assert.equal(result.protocol, version);
      else assert.match(result.error, /alert protocol version/);
    }
  });

  test('a missing key file fails before serving, with no shutdown lines', async () => {
    const certs = makeCertificate();
    const s = await startServer({ tls: { cert: certs.cert, key: `${certs.key}.missing` }, wait: false });
    const { code } = await s.exited;
    assert.equal(code, 3);
    assert.doesNotMatch(s.output(), /Server starting|Server shutdown/);
  });
});

describe('TLS 1.2 ciphers', () => {
  let server;
  before(async () => {
    // An RSA key, with which RSA key exchange would be possible at all.
    const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-tls-rsa-'));
    const cert = path.join(dir, 'cert.pem');
    const key = path.join(dir, 'key.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
      '-days', '1', '-subj', '/CN=localhost'], { stdio: 'ignore' });
    server = await startServer({ tls: { cert, key } });
  });
  after(async () => { await stopServer(server); });

  test('openssl s_client gets ECDHE with AEAD, and no RSA key exchange, CBC or SHA-1 suite', () => {
    const cases = [
      { cipher: 'ECDHE-RSA-AES128-GCM-SHA256', ok: true },
      { cipher: 'ECDHE-RSA-CHACHA20-POLY1305', ok: true },
      { cipher: 'AES128-SHA', ok: false },
      { cipher: 'AES256-GCM-SHA384', ok: false },
      { cipher: 'AES128-SHA256', ok: false },
      { cipher: 'ECDHE-RSA-AES128-SHA', ok: false },
      { cipher: 'DHE-RSA-AES128-GCM-SHA256', ok: false },
    ];
    for (const { cipher, ok } of cases) {
      const r = spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${server.port}`, '-tls1_2', '-cipher', cipher],
        { input: '', encoding: 'utf8', timeout: 10000 });
      const negotiated = r.stdout.match(/Cipher is (\S+)/)?.[1];
      assert.equal(negotiated === cipher, ok, `${cipher}: ${negotiated ?? r.stderr}`);
      if (!ok) assert.ok(negotiated === undefined || negotiated === '(NONE)', `${cipher}: ${negotiated}`);
    }
  });

  test('TLS 1.3 keeps its default suites', () => {
    const r = spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${server.port}`, '-tls1_3'],
      { input: '', encoding: 'utf8', timeout: 10000 });
    assert.match(r.stdout, /New, TLSv1\.3, Cipher is TLS_(AES_256_GCM_SHA384|AES_128_GCM_SHA256|CHACHA20_POLY1305_SHA256)/);
  });
});
