#!/usr/bin/env bash
# Sets up, builds and starts the desktop application; without a display (or without the desktop
# build) it serves the interface on the loopback interface instead and prints the address to open
# in a browser (src/app/halvesta.sh, the installed program's start, does either). Ctrl-C stops it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
# Only what it starts: no tests, no benchmarks (scripts/test.sh builds everything).
HALVESTA_BUILD_TARGETS=halvesta-run "$root/scripts/build.sh"
HALVESTA_DESKTOP_BINARY="$build/src/app/halvesta" HALVESTA_HEADLESS="$build/tools/headless/halvesta-headless" \
  exec "$root/src/app/halvesta.sh" "$@"
