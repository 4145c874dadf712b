#!/usr/bin/env bash
# SMTP test server (aiosmtpd under Debian's /usr/bin/python3) on private loopback addresses,
# on the standard ports 25, 465 and 587 (plus 2525), so the library needs no port override.
#   start DIR: start it, wait until every listener answers, print its settings
#   stop DIR:  stop it
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/lib/mail_certs.sh"
cmd="${1:?start|stop}"; base="${2:?DIR}"; dir="$base/smtp"

case "$cmd" in
start)
  mail_certs "$base"
  mkdir -p "$dir/spool"
  export CORVANE_TEST_SMTP_PASSWORD="mail-test-secret"  # the same as the IMAP server's
  /usr/bin/python3 "$here/smtp_server.py" "$dir/spool" "$base/mail-certs" >"$dir/server.log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 100); do
    grep -q '^ready' "$dir/server.log" 2>/dev/null && break
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '^ready' "$dir/server.log" || { echo "smtp.sh: server did not start" >&2; exit 1; }
  # A real answer: the greeting of the plain listener.
  exec 3<>/dev/tcp/127.0.0.9/25 && read -r -t 5 greeting <&3 && exec 3>&-
  echo "smtp.sh: $greeting" >&2
  echo "export SSL_CERT_FILE=$base/mail-certs/ca.pem"
  echo "export CORVANE_TEST_SMTP_HOST=127.0.0.9"
  echo "export CORVANE_TEST_SMTP_ROGUE_HOST=127.0.0.10"
  echo "export CORVANE_TEST_SMTP_WRONGHOST_HOST=127.0.0.11"
  # Port 25 there offers STARTTLS with a certificate no client trusts, as a local server with
  # a self-signed certificate does; so does the IMAP server on that address.
  echo "export CORVANE_TEST_MAIL_UNTRUSTED_HOST=127.0.0.11"
  echo "export CORVANE_TEST_SMTP_PASSWORD=$CORVANE_TEST_SMTP_PASSWORD"
  echo "export CORVANE_TEST_SMTP_SPOOL=$dir/spool"
  ;;
stop)
  [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null || true
  rm -f "$dir/pid"
  ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
