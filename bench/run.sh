#!/usr/bin/env bash
# The server benchmark: builds corvane in Release with the benchmarks (build/bench), installs
# the peer servers' npm packages, then runs every scenario against every server and prints one
# table (bench/run.py). Takes about 7 minutes; exits 0 whatever the figures.
#
#   bench/run.sh [--rounds 3] [--seconds 2]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build/bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
  -DCORVANE_BUILD_TESTS=OFF >/dev/null || { echo "bench: configure failed" >&2; exit 0; }
targets=(corvane-loadgen corvane-epoll-echo ws-echo)
[ -d "$root/examples/showcase" ] && targets+=(showcase corvane-bench-accounts-server)
ninja -C "$build" "${targets[@]}" >/dev/null || { echo "bench: build failed" >&2; exit 0; }
if [ ! -d "$here/peers/node_modules" ]; then
  (cd "$here/peers" && npm install --no-audit --no-fund --silent) || echo "bench: npm install failed" >&2
fi
/usr/bin/python3 "$here/run.py" --build "$build" "$@"
exit 0
