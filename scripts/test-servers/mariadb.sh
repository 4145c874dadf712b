#!/usr/bin/env bash
# A private MariaDB server for the storage tests, on loopback only.
#   mariadb.sh start DIR   initialise a data directory under DIR, start the server, wait until it
#                          answers, print the settings the tests read as export lines
#   mariadb.sh stop DIR    stop it
# Everything but the export lines goes to stderr.
set -euo pipefail
cmd="${1:-}"; dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
base="$dir/mariadb"
sock="$base/mariadb.sock"
pidfile="$base/mariadb.pid"
user=corvane_test
password=corvane-test-pw

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start() {
  mkdir -p "$base"
  mariadb-install-db --no-defaults --datadir="$base/data" --user=root \
    --auth-root-authentication-method=socket --skip-test-db >"$base/install.log" 2>&1 ||
    { cat "$base/install.log" >&2; exit 1; }
  local port=""
  for p in $(seq 33061 33099); do
    if port_free "$p"; then port="$p"; break; fi
  done
  [ -n "$port" ] || { echo "mariadb.sh: no free port" >&2; exit 1; }
  mariadbd --no-defaults --datadir="$base/data" --socket="$sock" --pid-file="$pidfile" \
    --port="$port" --bind-address=127.0.0.1 --user=root --skip-name-resolve \
    --innodb-buffer-pool-size=64M --max-connections=500 --log-error="$base/error.log" \
    </dev/null >>"$base/mariadbd.out" 2>&1 &
  echo "$!" >"$base/mariadbd.launcher"
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1 ||
    { echo "mariadb.sh: server did not answer" >&2; cat "$base/error.log" >&2; exit 1; }
  mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
SQL
  echo "mariadb.sh: MariaDB on 127.0.0.1:$port (socket $sock)" >&2
  echo "export CORVANE_TEST_MYSQL_HOST=127.0.0.1"
  echo "export CORVANE_TEST_MYSQL_PORT=$port"
  echo "export CORVANE_TEST_MYSQL_SOCKET=$sock"
  echo "export CORVANE_TEST_MYSQL_USER=$user"
  echo "export CORVANE_TEST_MYSQL_PASSWORD=$password"
}

stop() {
  [ -f "$pidfile" ] || return 0
  local pid; pid="$(cat "$pidfile")"
  mariadb-admin --no-defaults --socket="$sock" -uroot shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
