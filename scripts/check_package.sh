#!/usr/bin/env bash
# Checks the Debian package scripts/package.sh wrote (the newest in dist/, or the one named): its
# contents, desktop-file-validate, appstreamcli validate and lintian (no errors), then the package
# unpacked into a temporary folder and its program started there without a display: it must print
# the address it serves and list the demo project through the command table behind the token.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
deb="${1:-$(ls -t "$root"/dist/halvesta_*.deb 2>/dev/null | head -n 1)}"
[ -f "$deb" ] || { echo "check_package: no package (run scripts/package.sh)" >&2; exit 1; }
fail() { echo "check_package: $*" >&2; exit 1; }
id=app.corvalen.halvesta.studio

listed="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in ./usr/bin/halvesta ./usr/lib/halvesta/halvesta ./usr/lib/halvesta/halvesta-headless \
  ./usr/lib/halvesta/halvesta-decoder ./usr/share/halvesta/demo/LICENSE.txt "./usr/share/applications/$id.desktop" \
  ./usr/share/icons/hicolor/scalable/apps/halvesta.svg "./usr/share/metainfo/$id.metainfo.xml" \
  ./usr/share/doc/halvesta/copyright ./usr/share/doc/halvesta/changelog.gz ./usr/share/man/man1/halvesta.1.gz; do
  grep -qxF "$path" <<<"$listed" || fail "$path is not in the package"
done
grep -q '^\./usr/share/halvesta/demo/.*\.jpg$' <<<"$listed" || fail "no demo photographs in the package"
dpkg-deb -f "$deb" Depends | grep -q 'libgtk-3-0' || fail "the dependencies were not computed from the binaries"

work="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then kill -TERM -- "-$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$work/root"
desktop="$work/root/usr/share/applications/$id.desktop"
grep -qx 'MimeType=x-scheme-handler/halvesta;' "$desktop" || fail "the menu entry does not handle halvesta: links"
desktop-file-validate "$desktop" || fail "desktop-file-validate reports the menu entry"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml" >"$work/appstream.log" ||
  { cat "$work/appstream.log"; fail "appstreamcli reports the metadata"; }
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian reports errors"; }

# The unpacked program, started without a display in a home of its own.
mkdir -p "$work/home"
env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_STATE_HOME -u HALVESTA_RESOURCE_DIR -u HALVESTA_HEADLESS \
  -u HALVESTA_DESKTOP_BINARY HOME="$work/home" HALVESTA_PORT=0 \
  setsid "$work/root/usr/bin/halvesta" </dev/null >"$work/out" 2>"$work/err" &
server=$!
url=""
for _ in $(seq 1 600); do
  url="$(sed -n 's|^Halvesta is serving its interface: open \(http://127\.0\.0\.1:[0-9]*/[0-9a-f]\{64\}/\) in a browser.*|\1|p' "$work/out")"
  [ -n "$url" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/out" "$work/err"; fail "the unpacked program printed no address"; }
projects="$(curl -sS --max-time 60 -H 'Content-Type: application/json' -d '{"cmd":"list_projects"}' "${url}invoke")"
grep -q '"id":"demo-first-walk"' <<<"$projects" || { echo "$projects"; cat "$work/err"; fail "the demo project is not listed"; }
echo "check_package: $(basename "$deb") is whole, validates, and serves the demo project from an unpacked copy"
