#!/usr/bin/env bash
# IMAP test server: Debian's dovecot with a private configuration, on the standard port 143
# of private loopback addresses, offering STARTTLS with a certificate of the test CA (on
# 127.0.0.11 with one that is not trusted).
# Mail is kept in Maildir++ folders under CORVANE_TEST_IMAP_MAILDIR (the user "mailtest");
# tests put messages there directly.
#   start DIR: start it, wait for its greeting, print its settings
#   stop DIR:  stop it
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/lib/mail_certs.sh"
cmd="${1:?start|stop}"; base="${2:?DIR}"; dir="$base/imap"
user=mailtest
password="mail-test-secret"  # the same as the SMTP server's, for forwarding

case "$cmd" in
start)
  # Dovecot's own processes run unprivileged: they must be able to walk to the work tree, which
  # mktemp makes private to root.
  chmod o+x "$base"
  mail_certs "$base"
  mkdir -p "$dir/run" "$dir/home/$user/Maildir"/{cur,new,tmp}
  # Mail is accessed as the unprivileged "nobody"; the tests write as root, so the tree is open.
  chmod -R 0777 "$dir/home"
  printf '%s:{PLAIN}%s\n' "$user" "$password" >"$dir/passwd"
  cat >"$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/run/state
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
protocols = imap
listen = 127.0.0.9, 127.0.0.10, 127.0.0.11
ssl = yes
ssl_cert = <$base/mail-certs/server.pem
ssl_key = <$base/mail-certs/server.key
auth_mechanisms = plain login
disable_plaintext_auth = no
first_valid_uid = 1
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$dir/home/%u
}
service imap-login {
  inet_listener imap {
    port = 143
  }
  inet_listener imaps {
    port = 0
  }
}
# A certificate no client trusts, as a local server with a self-signed one has.
local 127.0.0.11 {
  ssl_cert = <$base/mail-certs/rogue.pem
  ssl_key = <$base/mail-certs/rogue.key
}
service anvil {
  chroot =
}
service imap-login {
  chroot =
}
CONF
  dovecot -c "$dir/dovecot.conf" 2>>"$dir/dovecot.log" || { cat "$dir/dovecot.log" >&2; exit 1; }
  greeting=""
  for _ in $(seq 100); do
    if exec 3<>/dev/tcp/127.0.0.9/143 2>/dev/null; then
      read -r -t 5 greeting <&3 || true; exec 3>&-
      [[ "$greeting" == "* OK"* ]] && break
    fi
    sleep 0.1
  done
  [[ "$greeting" == "* OK"* ]] || { echo "imap.sh: no greeting" >&2; cat "$dir/dovecot.log" >&2; exit 1; }
  echo "imap.sh: ${greeting%$'\r'}" >&2
  echo "export SSL_CERT_FILE=$base/mail-certs/ca.pem"
  echo "export CORVANE_TEST_IMAP_HOST=127.0.0.9"
  echo "export CORVANE_TEST_IMAP_USER=$user"
  echo "export CORVANE_TEST_IMAP_PASSWORD=$password"
  echo "export CORVANE_TEST_IMAP_MAILDIR=$dir/home/$user/Maildir"
  ;;
stop)
  [ -f "$dir/dovecot.conf" ] && doveadm -c "$dir/dovecot.conf" stop 2>/dev/null || true
  ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
