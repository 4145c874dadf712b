#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR for a short, bounded time from its seed corpus.
# Exits non-zero when a target finds a crash (the reproducer is left in the work directory).
set -euo pipefail
build="$(cd "${1:?usage: tests/fuzz/run.sh BUILD_DIR}" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
seconds="${CORVANE_FUZZ_SECONDS:-20}"
work="$(mktemp -d /tmp/corvane-fuzz.XXXXXX)"

status=0
for seeds in "$here"/corpus/*/; do
  name="$(basename "$seeds")"
  binary="$build/tests/fuzz/$name"
  if [ ! -x "$binary" ]; then echo "fuzz: $binary is missing"; status=1; continue; fi
  mkdir -p "$work/$name"
  echo "fuzz: $name for ${seconds}s"
  # New inputs go to the work directory; the seed corpus in the tree stays as it is.
  if ! (cd "$work/$name" && "$binary" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
          -rss_limit_mb=2048 -artifact_prefix="$work/$name-" -print_final_stats=1 "$work/$name" "$seeds" >"$work/$name.log" 2>&1); then
    echo "fuzz: $name FAILED; last lines of its log ($work/$name.log):"
    tail -40 "$work/$name.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$work/$name.log" || true
  fi
done
if [ "$status" -eq 0 ]; then rm -rf "$work"; fi
exit "$status"
