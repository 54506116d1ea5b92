#!/usr/bin/env bash
# Preparing a 24-megapixel JPEG against `vipsthumbnail` run twice (320 and 1400) on the same file,
# side by side in one run, then 200 such photos over 1, 2, 4 and 8 threads, each thread count in
# a process of its own so that its peak memory is its own. Needs vipsthumbnail (libvips-tools).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_BENCH_BUILD_DIR:-$root/build-bench-prepare}"
if ! command -v vipsthumbnail >/dev/null 2>&1; then
  echo "vipsthumbnail is missing: apt-get install libvips-tools" >&2
  exit 1
fi
# The build type the application ships with (scripts/build.sh).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVESTA_BUILD_TESTS=OFF \
  -DHALVESTA_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$build" -j4 --target bench_prepare_photo
bench="$build/bench/bench_prepare_photo"
echo "vipsthumbnail $(vipsthumbnail --vips-version 2>/dev/null || true)"
"$bench" --benchmark_filter='BM_Prepare24MP|BM_VipsThumbnailTwice'
for threads in 1 2 4 8; do
  "$bench" --benchmark_filter="BM_PrepareMany/threads:$threads/" 2>/dev/null | grep BM_PrepareMany
done
