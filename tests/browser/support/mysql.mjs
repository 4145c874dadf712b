// The MariaDB test server that scripts/test.sh (or scripts/test-servers/mariadb.sh) starts:
// its settings come from CORVANE_TEST_MYSQL_*. Without them a test is skipped, or fails under
// CORVANE_REQUIRE_TEST_SERVERS=1 (as in scripts/test.sh and CI).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

const env = process.env;
const missing = !env.CORVANE_TEST_MYSQL_PORT;

/** The option of a test that needs the server: skipped without it, unless it is required. */
export const needsMysql = {
  skip: missing && env.CORVANE_REQUIRE_TEST_SERVERS !== '1' && 'no MariaDB test server (run scripts/test.sh)',
};

/** Fails the running test when the server is missing (a skipped test never gets here). */
export function assertMysql() {
  assert.ok(!missing, 'test server setting CORVANE_TEST_MYSQL_PORT is not set');
}

/** The accounts example's options for the test server, with sessions in `schema`. */
export const accountsDbArgs = (schema) => ['--db-host', env.CORVANE_TEST_MYSQL_HOST, '--db-port', env.CORVANE_TEST_MYSQL_PORT,
  '--db-user', env.CORVANE_TEST_MYSQL_USER, '--db-password', env.CORVANE_TEST_MYSQL_PASSWORD, '--db-name', schema];

/** Drops `schema` on the test server (when there is one), with the mariadb client. */
export function dropSchema(schema) {
  if (missing) return;
  execFileSync('mariadb', ['--no-defaults', '-h', env.CORVANE_TEST_MYSQL_HOST, '-P', env.CORVANE_TEST_MYSQL_PORT,
    '-u', env.CORVANE_TEST_MYSQL_USER, `-p${env.CORVANE_TEST_MYSQL_PASSWORD}`, '-e', `DROP DATABASE IF EXISTS \`${schema}\``]);
}
