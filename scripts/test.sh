#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites through CTest (and beside them every source
# compiled on its own, syntax only), a short run of each fuzz target, then the web interface's
# tests (Vitest, and end-to-end in Chromium) when the interface exists. `scripts/test.sh --sanitize`
# instead builds with AddressSanitizer and UndefinedBehaviorSanitizer into build-sanitize/ and runs
# CTest there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_BUILD_DIR:-$root/build}"
sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  build="$root/build-sanitize"
  flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  # Leaks that system libraries keep until exit (see the file) are not ours to report.
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}"
fi
"$root/scripts/setup.sh"
# The compiler cache keys on paths relative to the tree, so that the packager tree below (and any
# other tree of this checkout) reuses the objects the test tree compiled with the same flags.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
if [ -n "$sanitize" ]; then
  HALVESTA_BUILD_DIR="$build" "$root/scripts/build.sh" -DHALVESTA_BUILD_BENCH=OFF -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
else
  # The tests run on what the package ships: the test tree is compiled with the Debian package's
  # hardening flags (fortified functions, the stack protector), so a fortified call that overflows
  # fails a test, and the package's objects then come from the compiler cache.
  . "$root/scripts/package_flags.sh"
  flags=(-DCMAKE_C_FLAGS="$package_cflags" -DCMAKE_CXX_FLAGS="$package_cxxflags"
         -DCMAKE_EXE_LINKER_FLAGS="$package_ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$package_ldflags")
  "$root/scripts/build.sh" "${flags[@]}"
  # What a packager builds (Release, no tests, no desktop, benchmarks off or on) must configure and
  # build with the real Release flags: -O3 raises warnings (errors here) that -O2 does not. One
  # tree, built without the benchmarks and then reconfigured with them, so the second build
  # compiles only the benchmarks (and a tree left with them on builds nothing new the next time).
  # It takes the same flags, so when the test tree is Release too (CI), its objects come from the
  # compiler cache. It builds at the lowest priority while CTest runs, whose tests mostly wait, and
  # is waited for after it. Then the Debian package (scripts/package.sh: the desktop on, the tests
  # and benchmarks off), whose objects are the test tree's too; it is checked once the tests have run.
  # Work beside the tests runs at the lowest priority in a session of its own: the scheduler shares
  # the cores between sessions before it weighs priorities, and the browser of the web tests runs
  # in a session of its own, so work niced in this one would still take half the cores from it.
  aside() { setsid -w sh -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec nice -n 19 "$@"' aside "$@"; }
  packager_log="$build-packager.log"
  (
    for bench in OFF ON; do
      cmake -S "$root" -B "$build-packager" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVESTA_BUILD_TESTS=OFF \
        -DHALVESTA_BUILD_DESKTOP=OFF -DHALVESTA_BUILD_BENCH="$bench" "${flags[@]}" >/dev/null
      aside cmake --build "$build-packager" -j "$(nproc)"
    done
    aside "$root/scripts/package.sh"
  ) >"$packager_log" 2>&1 &
  packager=$!
  # The fuzz targets' tree (clang, every reader under the sanitizers) builds the same way at the
  # lowest priority, beside CTest, the package's check and the web tests, which leave most of the
  # cores idle; their runs come last, once it is built.
  fuzz_log="$build-fuzz.log"
  aside "$root/scripts/fuzz.sh" build >"$fuzz_log" 2>&1 &
  fuzz_build=$!
  # Every source compiled on its own, syntax only, the same way: the build compiles them a few at a
  # time as one unit, where a missing include or a name another file of the unit brought in passes.
  alone_log="$build-alone.log"
  aside "$root/scripts/check_sources_alone.sh" "$build" >"$alone_log" 2>&1 &
  alone=$!
fi
# Tests that use the keychain run inside a session bus with an unlocked keyring; the window tests
# need a display, so everything runs under xvfb-run. Most tests wait on a harness, a socket or a
# timer far more than they compute (the suite's CPU time is under a third of its test time), so
# CTest runs two tests a core, one under the sanitizers (HALVESTA_TEST_JOBS overrides).
per_core=2
if [ -n "$sanitize" ]; then per_core=1; fi
test_jobs="${HALVESTA_TEST_JOBS:-$(( per_core * $(nproc) ))}"
export HALVESTA_TEST_KEYRING=1
# A blank provider key: no key and the keyring item unread, so a key one test stores cannot change
# the engine of the harnesses beside it (tests of the stored key unset it under the keyring lock).
export CORVALEN_OPENAI_API_KEY=""
xvfb-run -a dbus-run-session -- sh -c '
  eval "$(printf halvesta-test | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  ctest --test-dir "'"$build"'" --output-on-failure -j "'"$test_jobs"'" --timeout 600
'
if [ -n "$sanitize" ]; then exit 0; fi
if ! wait "$alone"; then
  cat "$alone_log"
  echo "a source does not compile on its own (log above)" >&2
  exit 1
fi
echo "sources alone: $(tail -n 1 "$alone_log")"
if ! wait "$packager"; then
  cat "$packager_log"
  echo "the packager build failed (log above)" >&2
  exit 1
fi
echo "packager build and package: $(tail -n 1 "$packager_log")"
"$root/scripts/check_package.sh" "$(tail -n 1 "$packager_log")"
if [ -f "$root/apps/desktop/package.json" ]; then
  # The end-to-end tests drive the built harness; they skip with a message when it is absent.
  export HALVESTA_HEADLESS="${HALVESTA_HEADLESS:-$build/tools/headless/halvesta-headless}"
  # The harness keeps the cloud sign-in in the keyring: the same session bus and keyring as above.
  export HALVESTA_DESKTOP="$root/apps/desktop"
  dbus-run-session -- sh -c '
    eval "$(printf halvesta-test | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
    export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
    cd "$HALVESTA_DESKTOP" && npm test --silent
  '
fi
if ! wait "$fuzz_build"; then
  cat "$fuzz_log"
  echo "the fuzz build failed (log above)" >&2
  exit 1
fi
"$root/scripts/fuzz.sh" all 20
