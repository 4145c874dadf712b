#!/usr/bin/env bash
# Installs every Debian and npm package corvane needs to build, test and benchmark.
# Idempotent: a second run with everything present only checks and returns.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # build
  cmake ninja-build ccache g++ pkg-config git
  # libraries (Boost 1.81 only: the unversioned boost packages pull in 1.74 and conflict)
  libboost1.81-dev libboost-stacktrace1.81-dev libssl-dev nlohmann-json3-dev libspdlog-dev
  libzmq3-dev cppzmq-dev libmariadb-dev libcrypt-dev libcurl4-openssl-dev libicu-dev
  # tests, fuzzing and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev zlib1g-dev
  # servers and clients the tests talk to (python3-aiosmtpd also runs the accounts demo's mail sink)
  mariadb-server python3-aiosmtpd dovecot-imapd chromium openssl procps
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
command -v npm >/dev/null || apt-get install -y -qq --no-install-recommends npm >/dev/null

# Node packages of the browser-side tests and benchmarks, pinned by their lock file.
for dir in tests/browser bench/peers; do
  [ -f "$here/$dir/package.json" ] || continue
  stamp="$here/$dir/node_modules/.corvane-stamp"
  if [ ! -f "$stamp" ] || [ "$here/$dir/package.json" -nt "$stamp" ] ||
     { [ -f "$here/$dir/package-lock.json" ] && [ "$here/$dir/package-lock.json" -nt "$stamp" ]; }; then
    (cd "$here/$dir" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --silent; else npm install --no-audit --no-fund --silent; fi)
    touch "$stamp"
  fi
done
echo "install-deps: all present"
