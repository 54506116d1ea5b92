#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites through CTest, then the web interface's
# tests (Vitest, and end-to-end in Chromium) when the interface exists.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# Tests that use the keychain run inside a session bus with an unlocked keyring; the window tests
# need a display, so everything runs under xvfb-run.
export HALVESTA_TEST_KEYRING=1
xvfb-run -a dbus-run-session -- sh -c '
  eval "$(printf halvesta-test | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  ctest --test-dir "'"$build"'" --output-on-failure -j "$(nproc)" --timeout 600
'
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
