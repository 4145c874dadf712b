#!/usr/bin/env bash
# Installs what corvane needs, builds one example (release) and starts it in the foreground;
# Ctrl-C stops it. Then open the example's page (examples/<name>/page/index.html) in a browser.
#
#   ./scripts/demo.sh [showcase] [options]   the showcase on 127.0.0.1:8765 (--host, --port, --cert/--key)
#   ./scripts/demo.sh accounts [options]     logins on 127.0.0.1:8766, users in memory (--db-* for MySQL);
#                                            reset mails go to a local mail sink that prints them here
#   ./scripts/demo.sh relay [options]        a ZeroMQ publisher of ticks and the relay on 127.0.0.1:8767
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

example=showcase
case "${1:-}" in showcase|accounts|relay) example="$1"; shift ;; esac

"$here/scripts/install-deps.sh"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/corvane-ccache}"
# An optimised build without debug information, apart from the tests' RelWithDebInfo build.
cmake -S "$here" -B "$here/build/demo" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=("$example")
[ "$example" = relay ] && targets+=(ticker)
cmake --build "$here/build/demo" -j "${CORVANE_JOBS:-$(nproc)}" --target "${targets[@]}"

bin="$here/build/demo/examples/$example"
echo "demo: open file://$here/examples/$example/page/index.html in a browser; Ctrl-C stops the server"

# The helper processes started below end with the demo.
helpers=()
trap 'for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT

case "$example" in
showcase)
  exec "$bin/showcase" "$@"
  ;;
accounts)
  # A mail sink with its own certificate on 127.0.0.1:8025: the reset mails (and their codes)
  # are printed here. Point --smtp-host/--smtp-port and CORVANE_EMAIL_* elsewhere for real mail.
  mail="$here/build/demo-mail"
  if [ ! -f "$mail/cert.pem" ]; then
    mkdir -p "$mail"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$mail/key.pem" \
      -out "$mail/cert.pem" -days 3650 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
  fi
  /usr/bin/python3 -I "$here/examples/accounts/mail_sink.py" 8025 "$mail/cert.pem" "$mail/key.pem" &
  helpers+=("$!")
  SSL_CERT_FILE="$mail/cert.pem" CORVANE_EMAIL_USER="${CORVANE_EMAIL_USER:-demo}" \
    CORVANE_EMAIL_PASSWORD="${CORVANE_EMAIL_PASSWORD:-demo}" \
    CORVANE_RESET_PASSWORD_EMAIL="${CORVANE_RESET_PASSWORD_EMAIL:-accounts@example.com}" \
    "$bin/accounts" --smtp-host 127.0.0.1 --smtp-port 8025 "$@"
  ;;
relay)
  "$bin/ticker" --bind tcp://127.0.0.1:5556 &
  helpers+=("$!")
  "$bin/relay" --publisher tcp://127.0.0.1:5556 "$@"
  ;;
esac
