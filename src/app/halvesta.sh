#!/bin/bash
# Starts Halvesta: the desktop application under a display; without one (or without the desktop
# application) the interface served on the loopback interface instead, on HALVESTA_PORT (default:
# the last start's port when it is free, else a free one), with the address to open in a browser
# printed. Ctrl-C stops it. One data folder has one door: a start while another serves it prints
# that one's address, and one while the window holds it says so (a link goes to the window).
# Installed as <prefix>/bin/halvesta, the programs in <prefix>/lib/halvesta; scripts/run.sh names
# the build tree's through HALVESTA_DESKTOP_BINARY and HALVESTA_HEADLESS.
# Exit status: 0, 1 when it could not serve or hand on a link, 2 for a wrong argument or port.
set -euo pipefail
programs="$(cd "$(dirname "$(readlink -f "$0")")/../lib/halvesta" 2>/dev/null && pwd || true)"
desktop="${HALVESTA_DESKTOP_BINARY:-$programs/halvesta}"
harness="${HALVESTA_HEADLESS:-$programs/halvesta-headless}"
usage="usage: halvesta [--help | --version | halvesta:LINK]"
link=""
if [ $# -gt 1 ]; then
  echo "$usage" >&2
  exit 2
fi
case "${1-}" in
  --help | -h)
    cat <<EOF
$usage

Starts Halvesta, the local-first editing workbench for photographers. Under a graphical display it
opens the desktop window; a second start hands its link to the window already open. Without a
display it serves the same interface on a loopback address of its own (127.a.b.c, new at each start)
and prints the address to open in a browser;
Ctrl-C stops it. A start while another serves the same data folder prints that one's address; one
while the window is open on it says so and serves nothing.

  --help          print this help and exit
  --version       print the version and exit
  halvesta:LINK   a link for Halvesta (a sign-in's return): handed to the open window, or without
                  a display to the window or the interface served for this data folder

HALVESTA_PORT names the browser mode's port (0: any free one; default: the last start's).
See halvesta(1) for the environment, the files and the exit status.
EOF
    exit 0
    ;;
  --version)
    version="$("$harness" --version)"
    echo "halvesta ${version##* }"
    exit 0
    ;;
  halvesta:*) link="$1" ;;
  *)
    if [ $# -gt 0 ]; then
      echo "$usage" >&2
      exit 2
    fi
    ;;
esac
# A wrong port is refused whether or not there is a display.
port="${HALVESTA_PORT:-0}"
if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ "$((10#$port))" -gt 65535 ]; then
  echo "halvesta: HALVESTA_PORT must be a port number from 0 to 65535 (0 for any free one), not \"$port\"." >&2
  exit 2
fi
port="$((10#$port))"
if [ -x "$desktop" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$desktop" "$@"
fi
window_open="Halvesta's window is open on this data folder: use it there (a start without a display serves nothing beside it)."
if [ -n "$link" ]; then
  # Without a display the link goes to what holds this data folder: the browser mode serving it,
  # or the window, which takes it over the session bus as from a second start under the display.
  status=0
  "$harness" --hand-link "$link" 2>/dev/null || status=$?
  if [ "$status" = 4 ]; then
    status=0
    if [ -x "$desktop" ] && env -u DISPLAY -u WAYLAND_DISPLAY "$desktop" "$link" 2>/dev/null; then
      echo "$window_open It took the link."
    else
      echo "halvesta: Halvesta's window is open on this data folder but did not take the link: open the link under its display." >&2
      status=1
    fi
    exit "$status"
  fi
  case "$status" in
    0) echo "Halvesta handed the link to the interface it serves for this data folder." ;;
    3)
      echo "halvesta: links need the Halvesta window, and no Halvesta serves this data folder: open the link under a graphical display." >&2
      status=1
      ;;
    *)
      echo "halvesta: the Halvesta serving this data folder did not take the link." >&2
      status=1
      ;;
  esac
  exit "$status"
fi
# The harness stops at the end of its standard input, so it reads from a pipe that stays open.
exec 3< <(exec sleep infinity)
keeper=$!
trap 'kill "$keeper" 2>/dev/null || true' EXIT
# The port, the page key and the copy of what the page keeps are kept in the data folder for the
# next start, so a page left open reconnects to it (each start has a token of its own). The harness
# reads and writes those files itself (the user's own, 0600): the key never appears on a command line
# or in the environment of what the core starts.
"$harness" --serve "$port" --keep-address <&3 3<&- |
  while IFS= read -r line; do
    case "$line" in
      '{"window":true}')
        echo "$window_open"
        ;;
      '{"running":"'*)
        url="${line#'{"running":"'}"
        echo "Halvesta already serves this data folder: open ${url%%\"*} in a browser."
        ;;
      '{"serving":"'*)
        url="${line#'{"serving":"'}"
        echo "Halvesta is serving its interface: open ${url%%\"*} in a browser (Ctrl-C stops it)"
        echo "This address is this start's own: nothing that held the port or the address of an earlier start can answer it."
        case "$line" in
          *'"moved":true'*)
            echo "The last start's address could not be kept (its port is taken, HALVESTA_PORT names another, or its file was refused): a page still open from then cannot reconnect; open this address instead."
            ;;
        esac
        ;;
    esac
  done
