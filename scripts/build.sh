#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, ccache when present).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_BUILD_DIR:-$root/build}"
if [ -f "$root/apps/desktop/package.json" ]; then
  (cd "$root/apps/desktop" && npm run build --silent)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" -j "$(nproc)"
