#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# into build-fuzz/ and runs one of them, or each in turn, for SECONDS:
#   scripts/fuzz.sh TARGET SECONDS     e.g. scripts/fuzz.sh json_reader 600
#   scripts/fuzz.sh all SECONDS
# Targets: json_reader gui_command_reader v2_envelope_reader xmp_scanner icc_reader
# image_header_reader raw_preview_extractor. Each starts from its seeds (fuzz/seeds/TARGET, and the
# binary seeds the image fixtures make) and keeps what it finds in build-fuzz/corpus/TARGET; a crash
# is written to build-fuzz/crashes/TARGET/ and ends the run with a non-zero status.
# FUZZ_JOBS (default 1) runs that many fuzzing processes of the target side by side.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_BUILD_DIR:-$root/build}"
fuzz_build="${HALVESTA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
targets=(json_reader gui_command_reader v2_envelope_reader xmp_scanner icc_reader image_header_reader
         raw_preview_extractor)
if [ $# -ne 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS (targets: ${targets[*]})" >&2
  exit 2
fi
target=$1
seconds=$2
if [ "$target" = all ]; then
  for t in "${targets[@]}"; do "$0" "$t" "$seconds"; done
  exit 0
fi
case " ${targets[*]} " in *" $target "*) ;; *) echo "fuzz.sh: unknown target $target" >&2; exit 2 ;; esac

# The build-time tools run under AddressSanitizer too; their leaks at exit are no finding.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
if [ ! -f "$fuzz_build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHALVESTA_BUILD_FUZZ=ON -DHALVESTA_BUILD_TESTS=OFF -DHALVESTA_BUILD_DESKTOP=OFF -DHALVESTA_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$fuzz_build" --target "fuzz_$target" -j "${HALVESTA_JOBS:-3}"

seeds=("$root/fuzz/seeds/$target")
case "$target" in
  icc_reader|image_header_reader|raw_preview_extractor)
    if [ ! -f "$build/build.ninja" ]; then cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi
    cmake --build "$build" --target halvesta-fuzz-seeds -j "${HALVESTA_JOBS:-3}"
    "$build/tests/halvesta-fuzz-seeds" "$fuzz_build/seeds"
    seeds=("$fuzz_build/seeds/$target")
    ;;
esac
corpus="$fuzz_build/corpus/$target"
crashes="$fuzz_build/crashes/$target"
mkdir -p "$corpus" "$crashes"
# The readers that take a path get each input as a file: a memory file system keeps that cheap.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
jobs="${FUZZ_JOBS:-1}"
extra=()
if [ "$jobs" -gt 1 ]; then extra=(-jobs="$jobs" -workers="$jobs"); fi
cd "$fuzz_build"
"$fuzz_build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$crashes/" "${extra[@]}" "$corpus" "${seeds[@]}"
