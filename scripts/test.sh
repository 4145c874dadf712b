#!/usr/bin/env bash
# Builds corvane and runs every test: unit tests (plain and under AddressSanitizer +
# UndefinedBehaviorSanitizer), concurrency tests under ThreadSanitizer, the fuzzers for a
# short run, and the browser-side tests, against real servers started here on loopback.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

"$here/scripts/install-deps.sh"

jobs="${CORVANE_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/corvane-ccache}"
export CCACHE_MAXSIZE=5G

configure() {  # dir, extra cmake args...
  local dir="$1"; shift
  cmake -S "$here" -B "$here/build/$dir" -G Ninja "$@" >/dev/null
}

echo "== build: release"
configure release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"

echo "== build: address and undefined-behaviour sanitizers"
configure asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=address,undefined -DCORVANE_BUILD_EXAMPLES=OFF
cmake --build build/asan -j "$jobs"

# The thread-sanitizer build: the library and the test binaries of the WebSocket layer, where
# the loop, the thread pool, the worker processes and the relay's threads meet. A Debug build
# of these takes about five minutes on two cores, so it runs on every machine.
echo "== build: thread sanitizer (concurrency tests)"
configure tsan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=thread -DCORVANE_BUILD_EXAMPLES=OFF
cmake --build build/tsan -j "$jobs" \
  --target corvane_tests_websocket corvane_tests_websocket_relay corvane_tests_websocket_process_pool

echo "== build: fuzzers"
configure fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF
cmake --build build/fuzz -j "$jobs" --target corvane_fuzzers

# Test servers: each script starts its server under $work and prints the settings the
# tests read (export lines); all are stopped on exit.
work="$(mktemp -d /tmp/corvane-test.XXXXXX)"
started=()
stop_servers() {
  for s in "${started[@]}"; do "$here/scripts/test-servers/$s.sh" stop "$work" || true; done
  rm -rf "$work"
}
trap stop_servers EXIT
for script in "$here"/scripts/test-servers/*.sh; do
  [ -e "$script" ] || continue
  name="$(basename "$script" .sh)"
  echo "== start test server: $name"
  settings="$("$script" start "$work")"
  started+=("$name")
  eval "$settings"
done
export CORVANE_REQUIRE_TEST_SERVERS=1

status=0
run() { echo "== $1"; shift; "$@" || status=1; }
# A stage whose selection matches no test fails instead of passing empty.
ctest_stage() { ctest --no-tests=error --output-on-failure -j "$jobs" "$@"; }

run "unit tests (release)" ctest_stage --test-dir build/release --timeout 300
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run "unit tests (address + undefined sanitizers)" ctest_stage --test-dir build/asan --timeout 600
# Every test of the three binaries but those that run for a minute under the sanitizer with no
# thread of their own (a megabyte masked byte by byte, a stream read slowly on the loop, the
# readers' decoding budget over millions of values). The exclusion names them, so a renamed
# test stays in.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
run "concurrency tests (thread sanitizer)" ctest_stage --test-dir build/tsan --timeout 600 \
  -L websocket -E '^(Streaming\.SlowReaderKeepsTheQueueBoundedAndTheStreamCompletes|Masking\.HandlesMegabyteTexts|DecodeBudget\..*)$'
run "fuzzers (short run)" "$here/tests/fuzz/run.sh" "$here/build/fuzz"

# The installed package serves a separate project (find_package, headers, library), which also
# builds every C++ block of the README.
install_check() {
  rm -rf "$here/build/install-prefix" "$here/build/install-check"
  cmake --install build/release --prefix "$here/build/install-prefix" >/dev/null &&
    cmake -S "$here/tests/install" -B "$here/build/install-check" -G Ninja \
      -DCMAKE_PREFIX_PATH="$here/build/install-prefix" >/dev/null &&
    cmake --build "$here/build/install-check" &&
    "$here/build/install-check/corvane_install_check"
}
run "install check and the README's C++ blocks" install_check

# Every wait of the support module fails after 30 s; on top, node 20 limits each test and each
# file as a whole to three minutes. A file's process ends once its tests are done, whatever
# they left open; the support module then kills the servers they started.
browser_tests() {
  if ! compgen -G "$here/tests/browser/*.test.mjs" >/dev/null; then
    echo "no browser-side tests in $here/tests/browser" >&2
    return 1
  fi
  node --test --test-concurrency=1 --test-timeout=180000 --test-force-exit "$here"/tests/browser/*.test.mjs
}
run "browser-side tests" browser_tests

if [ "$status" -ne 0 ]; then echo "test.sh: FAILED"; exit 1; fi
echo "test.sh: all passed"
