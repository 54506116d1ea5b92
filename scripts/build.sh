#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, ccache when present): every target, or only those
# named in HALVESTA_BUILD_TARGETS (what scripts/run.sh starts), with HALVESTA_BUILD_JOBS jobs (all cores). HALVESTA_DEBUG_INFO=none (CI sets
# it) keeps RelWithDebInfo's optimisation and drops the debug information: the same machine code,
# and much less to write and link for the hundred executables of the tree.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_BUILD_DIR:-$root/build}"
desktop="$root/apps/desktop"
if [ -f "$desktop/package.json" ]; then
  # The page is built again only when its sources changed: an unchanged dist/ keeps its files and
  # times, so the embedded assets and the links that hold them are not redone. The digest is
  # dist/'s own, kept beside it, so every tree of the checkout (the package's too) shares it.
  digest="$(cd "$desktop" && find index.html package.json package-lock.json tsconfig.json vite.config.ts src public \
    -type f -print0 2>/dev/null | sort -z | xargs -0 sha256sum | sha256sum | cut -d" " -f1 || true)"
  stamp="$desktop/.dist-sources.sha256"
  if [ ! -f "$desktop/dist/index.html" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$digest" ]; then
    (cd "$desktop" && npm run build --silent)
    echo "$digest" >"$stamp"
  fi
fi
# HALVESTA_BUILD_TYPE (default RelWithDebInfo) sets the tree's CMake build type; CI builds Release,
# what a packager ships, so that its packager check reuses the same objects (scripts/test.sh).
type="${HALVESTA_BUILD_TYPE:-RelWithDebInfo}"
debug=()
if [ "${HALVESTA_DEBUG_INFO:-}" = none ]; then
  debug=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
fi
# A configured tree with nothing new to set is left to Ninja, which configures again by itself
# when a CMake file changed.
if [ ! -f "$build/CMakeCache.txt" ] || [ $# -gt 0 ] || [ ${#debug[@]} -gt 0 ] || [ -n "${HALVESTA_BUILD_TYPE:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${debug[@]}" "$@"
fi
targets=()
for t in ${HALVESTA_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "${HALVESTA_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
