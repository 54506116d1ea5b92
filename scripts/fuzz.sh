#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# into build-fuzz/ and runs one of them, or each in turn, for SECONDS:
#   scripts/fuzz.sh TARGET SECONDS     e.g. scripts/fuzz.sh json_reader 600
#   scripts/fuzz.sh all SECONDS
#   scripts/fuzz.sh build              (every target and the seeds, nothing run: what `all` builds)
# Targets: the list below (fuzz/README.md says what each reads). Each starts from its seeds
# (fuzz/seeds/TARGET, and the binary seeds the image fixtures make) and keeps what it finds in build-fuzz/corpus/TARGET; a crash
# is written to build-fuzz/crashes/TARGET/ and ends the run with a non-zero status.
# FUZZ_JOBS (default 1) runs that many fuzzing processes of the target side by side. `all` builds
# every target and the seeds once, then runs FUZZ_PARALLEL targets at a time (default: one per
# core), each for the full SECONDS, printing each run's output when it ends.
# HALVESTA_DEBUG_INFO=none (CI) builds with line tables only: reports keep their file:line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_BUILD_DIR:-$root/build}"
fuzz_build="${HALVESTA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
targets=(json_reader gui_command_reader v2_envelope_reader xmp_scanner icc_reader image_header_reader
         raw_preview_extractor canvas_request_reader publication_request_reader publication_snapshot_reader
         agent_record_reader model_answer_reader hosted_job_reader chat_stream_reader cloud_answer_reader
         deep_link_parser knowledge_answer_reader vector_cache_reader serve_request_reader)
if [ $# -ne 2 ] && [ "${1:-}:$#" != build:1 ]; then
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS, or scripts/fuzz.sh build (targets: ${targets[*]})" >&2
  exit 2
fi
target=$1
seconds=${2:-}
if [ "$target" != all ] && [ "$target" != build ]; then
  case " ${targets[*]} " in *" $target "*) ;; *) echo "fuzz.sh: unknown target $target" >&2; exit 2 ;; esac
fi

# Builds the given fuzz targets (one cmake call, so they build side by side).
build_fuzz() {
  # The build-time tools run under AddressSanitizer too; their leaks at exit are no finding.
  local debug=()
  if [ "${HALVESTA_DEBUG_INFO:-}" = none ]; then
    debug=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG"
           -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG")
  fi
  if [ ! -f "$fuzz_build/build.ninja" ] || [ ${#debug[@]} -gt 0 ]; then
    CC=clang CXX=clang++ ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" cmake -S "$root" -B "$fuzz_build" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVESTA_BUILD_FUZZ=ON -DHALVESTA_BUILD_TESTS=OFF \
      -DHALVESTA_BUILD_DESKTOP=OFF -DHALVESTA_BUILD_BENCH=OFF "${debug[@]}" >/dev/null
  fi
  # No other tree shares this one's objects, so the compiler cache looks them up by the compiler's
  # own list of headers (depend mode) and never runs the preprocessor on a miss: a fifth of a
  # second less for each of its objects.
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" CCACHE_DEPEND=1 cmake --build "$fuzz_build" -j "${HALVESTA_JOBS:-$(nproc)}" \
    --target $(printf 'fuzz_%s ' "$@")
}
# Writes the binary seeds the image fixtures make into build-fuzz/seeds.
make_seeds() {
  if [ ! -f "$build/build.ninja" ]; then cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi
  cmake --build "$build" --target halvesta-fuzz-seeds -j "${HALVESTA_JOBS:-$(nproc)}"
  "$build/tests/halvesta-fuzz-seeds" "$fuzz_build/seeds"
}

if [ "$target" = build ] || [ "$target" = all ]; then
  build_fuzz "${targets[@]}"
  make_seeds
fi
if [ "$target" = build ]; then exit 0; fi
if [ "$target" = all ]; then
  logs="$fuzz_build/logs"
  mkdir -p "$logs"
  parallel="${FUZZ_PARALLEL:-$(nproc)}"
  status=0
  pids=()
  names=()
  # Waits for the oldest run, prints its output and notes a failure.
  reap() {
    local rc=0
    wait "${pids[0]}" || rc=$?
    cat "$logs/${names[0]}.log"
    if [ $rc -ne 0 ]; then echo "fuzz.sh: ${names[0]} failed ($rc)" >&2; status=1; fi
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  }
  for t in "${targets[@]}"; do
    if [ ${#pids[@]} -ge "$parallel" ]; then reap; fi
    HALVESTA_FUZZ_PREPARED=1 "$0" "$t" "$seconds" >"$logs/$t.log" 2>&1 &
    pids+=($!)
    names+=("$t")
  done
  while [ ${#pids[@]} -gt 0 ]; do reap; done
  exit $status
fi

if [ -z "${HALVESTA_FUZZ_PREPARED:-}" ]; then build_fuzz "$target"; fi
seeds=("$root/fuzz/seeds/$target")
case "$target" in
  icc_reader|image_header_reader|raw_preview_extractor)
    if [ -z "${HALVESTA_FUZZ_PREPARED:-}" ]; then make_seeds; fi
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
