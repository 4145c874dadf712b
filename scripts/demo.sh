#!/usr/bin/env bash
# Installs what corvane needs, builds the showcase (release) and starts it on 127.0.0.1:8765
# in the foreground; Ctrl-C stops it. Extra options go to the showcase (--host, --port,
# --cert/--key). Then open examples/showcase/page/index.html in a browser to call it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

"$here/scripts/install-deps.sh"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/corvane-ccache}"
# An optimised build without debug information, apart from the tests' RelWithDebInfo build.
cmake -S "$here" -B "$here/build/demo" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build/demo" -j "${CORVANE_JOBS:-$(nproc)}" --target showcase

echo "demo: open file://$here/examples/showcase/page/index.html in a browser; Ctrl-C stops the server"
exec "$here/build/demo/examples/showcase/showcase" "$@"
