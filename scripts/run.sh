#!/usr/bin/env bash
# Sets up, builds and starts the desktop application; without a display (or without the desktop
# build) it serves the interface on the loopback interface instead, on HALVESTA_PORT (default: a
# free port), and prints the address to open in a browser. Ctrl-C stops it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
# Only what it starts: no tests, no benchmarks (scripts/test.sh builds everything).
HALVESTA_BUILD_TARGETS=halvesta-run "$root/scripts/build.sh"
if [ -x "$build/src/app/halvesta" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/src/app/halvesta" "$@"
fi
# The harness stops at the end of its standard input, so it reads from a pipe that stays open.
exec 3< <(exec sleep infinity)
keeper=$!
trap 'kill "$keeper" 2>/dev/null || true' EXIT
"$build/tools/headless/halvesta-headless" --serve "${HALVESTA_PORT:-0}" <&3 3<&- |
  while IFS= read -r line; do
    case "$line" in
      '{"serving":"'*)
        url="${line#'{"serving":"'}"
        echo "Halvesta is serving its interface: open ${url%%\"*} in a browser (Ctrl-C stops it)"
        ;;
    esac
  done
