#!/bin/bash
# Starts Halvesta: the desktop application under a display; without one (or without the desktop
# application) the interface served on the loopback interface instead, on HALVESTA_PORT (default:
# the last start's port when it is free, else a free one), with the address to open in a browser
# printed. Ctrl-C stops it. Installed as <prefix>/bin/halvesta, the programs in
# <prefix>/lib/halvesta; scripts/run.sh names the build tree's through HALVESTA_DESKTOP_BINARY and
# HALVESTA_HEADLESS.
set -euo pipefail
programs="$(cd "$(dirname "$(readlink -f "$0")")/../lib/halvesta" 2>/dev/null && pwd || true)"
desktop="${HALVESTA_DESKTOP_BINARY:-$programs/halvesta}"
harness="${HALVESTA_HEADLESS:-$programs/halvesta-headless}"
if [ -x "$desktop" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$desktop" "$@"
fi
# The harness stops at the end of its standard input, so it reads from a pipe that stays open.
exec 3< <(exec sleep infinity)
keeper=$!
trap 'kill "$keeper" 2>/dev/null || true' EXIT
# The port and the token are kept for the next start, so a page left open reconnects to it. The
# harness reads and writes that file itself (the user's own, 0600, in a 0700 folder): the token
# never appears on a command line or in the environment of what the core starts.
kept="${XDG_STATE_HOME:-$HOME/.local/state}/halvesta/serve-address"
case "$kept" in /*) ;; *) kept="$HOME/.local/state/halvesta/serve-address" ;; esac
"$harness" --serve "${HALVESTA_PORT:-0}" --keep-address "$kept" <&3 3<&- |
  while IFS= read -r line; do
    case "$line" in
      '{"serving":"'*)
        url="${line#'{"serving":"'}"
        echo "Halvesta is serving its interface: open ${url%%\"*} in a browser (Ctrl-C stops it)"
        case "$line" in
          *'"moved":true'*)
            echo "The last start's address could not be kept (its port is taken, HALVESTA_PORT names another, or its file was refused): a page still open from then cannot reconnect; open this address instead."
            ;;
        esac
        ;;
    esac
  done
