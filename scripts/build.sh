#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, ccache when present). HALVESTA_DEBUG_INFO=none (CI sets
# it) keeps RelWithDebInfo's optimisation and drops the debug information: the same machine code,
# and much less to write and link for the hundred executables of the tree.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_BUILD_DIR:-$root/build}"
if [ -f "$root/apps/desktop/package.json" ]; then
  (cd "$root/apps/desktop" && npm run build --silent)
fi
debug=()
if [ "${HALVESTA_DEBUG_INFO:-}" = none ]; then
  debug=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${debug[@]}" "$@"
cmake --build "$build" -j "$(nproc)"
