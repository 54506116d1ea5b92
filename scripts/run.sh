#!/usr/bin/env bash
# Sets up, builds and starts the desktop application (or the headless harness without a display).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
if [ -x "$build/src/app/halvesta" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/src/app/halvesta" "$@"
fi
exec "$build/tools/headless/halvesta-headless" "$@"
