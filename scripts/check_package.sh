#!/usr/bin/env bash
# Checks the Debian package scripts/package.sh wrote (the newest in dist/, or the one named): its
# contents; that a second package of the same tree (its built objects reused) is the same bytes;
# that the package's version, the programs' --version, the changelog's top entry and the AppStream
# release agree (the program's version and the release date), with an entry and a release per
# version, each after the one below, down to the first release; desktop-file-validate, appstreamcli
# validate and lintian (no errors), the copyright file (DEP-5, its paths the source tree's, naming
# every bundled component), hardening-check on every program, no file holding the build tree's path;
# then the package unpacked into a temporary folder: its command line (--help and --version without
# a server, a wrong argument or port refused), its program started there without a display (it must
# print the address it serves and list the demo project through the command table behind the token,
# and its diagnostics report give the program's own version), a second start on the same data folder
# (it prints the first's address and leaves, the first serving on), a link handed to the running
# one, and, with the decoder helper removed, a HEIF import failing with an error that names the
# helper while no other program is run.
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
  # (Before its setsid the server has no group of its own yet: then it is signalled alone.)
  if [ -n "$server" ]; then
    kill -TERM -- "-$server" 2>/dev/null || kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$work/root"

# The same commit packs the same bytes: the package made again from the same tree (nothing to
# compile, every file installed and packed anew) is byte-identical.
HALVESTA_PACKAGE_OUT="$work/again" "$root/scripts/package.sh" >"$work/again.log" 2>&1 ||
  { cat "$work/again.log"; fail "the second package build failed"; }
again="$work/again/$(basename "$deb")"
[ -f "$again" ] || { cat "$work/again.log"; fail "the second package build made no $(basename "$deb")"; }
if ! cmp -s "$deb" "$again"; then
  for d in "$deb" "$again"; do ar tv "$d"; done
  diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$again") | head -n 20 || true
  fail "two package builds of one tree differ (diffoscope shows where)"
fi

# One version: the package's, the programs' --version, the changelog's top entry and the AppStream
# release's, which is the program's own version, "+" and the top entry's date (1.5.5+20261219);
# the changelog keeps an entry per release (each after the one below it in dpkg's order, and dated
# no earlier) down to the first release, 1.5.5, and the AppStream releases are the same list.
version="$(dpkg-deb -f "$deb" Version)"
/usr/bin/python3 - "$version" "$work/root/usr/share/doc/halvesta/changelog.gz" \
  "$work/root/usr/share/metainfo/$id.metainfo.xml" <<'PY' || fail "the changelog or the AppStream releases do not follow the version"
import email.utils, gzip, re, subprocess, sys
import xml.etree.ElementTree as ET
version, changelog, metainfo = sys.argv[1:4]
with gzip.open(changelog, "rt", encoding="utf-8") as f:
    text = f.read()
heads = re.findall(r"^halvesta \(([^)]+)\) unstable; urgency=medium$", text, re.M)
dates = re.findall(r"^ -- The Halvesta developers <developers@halvesta\.app>  (.+)$", text, re.M)
if len(heads) != len(dates) or len(heads) != len(re.findall(r"^\S", text, re.M)):
    sys.exit(f"check_package: the changelog's entries are not whole: {heads} {dates}")
days = [email.utils.parsedate_to_datetime(d).date().isoformat() for d in dates]
entries = list(zip(heads, days))
if not entries or entries[0][0] != version:
    sys.exit(f"check_package: the changelog's top entry is {entries[:1]}, not the package's {version}")
product, _, day = version.partition("+")
if not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", product) or day != entries[0][1].replace("-", ""):
    sys.exit(f"check_package: the version {version} is not the program's version and the release date {entries[0][1]}")
if subprocess.run(["dpkg", "--compare-versions", version, "gt", product]).returncode != 0:
    sys.exit(f"check_package: dpkg does not sort the release {version} after the program's version {product}")
if entries[-1] != ("1.5.5", "2026-12-17") or "  * Release 1.5.5, packaged from the source tree by scripts/package.sh.\n" not in text:
    sys.exit(f"check_package: the changelog lost the entry of the first release, 1.5.5: {entries}")
for (newer, newer_day), (older, older_day) in zip(entries, entries[1:]):
    if subprocess.run(["dpkg", "--compare-versions", newer, "gt", older]).returncode != 0 or newer_day < older_day:
        sys.exit(f"check_package: the changelog's entry {newer} ({newer_day}) does not follow {older} ({older_day})")
releases = [(r.get("version"), r.get("date")) for r in ET.parse(metainfo).getroot().iter("release")]
if releases != entries:
    sys.exit(f"check_package: the AppStream releases {releases} are not the changelog's entries {entries}")
PY
desktop="$work/root/usr/share/applications/$id.desktop"
grep -qx 'MimeType=x-scheme-handler/halvesta;' "$desktop" || fail "the menu entry does not handle halvesta: links"
desktop-file-validate "$desktop" || fail "desktop-file-validate reports the menu entry"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml" >"$work/appstream.log" ||
  { cat "$work/appstream.log"; fail "appstreamcli reports the metadata"; }
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian reports errors"; }
dpkg-deb -f "$deb" Recommends | grep -q 'gnome-keyring' || fail "no Secret Service provider is recommended"

# The copyright file parses as DEP-5, each of its paths matches files of the source tree, and it
# names each component compiled in or bundled, with its licence: the page's npm packages by their
# paths, and what the build takes from Debian packages (nlohmann-json, the demo photographs) beside
# the text of its licence.
/usr/bin/python3 - "$work/root/usr/share/doc/halvesta/copyright" "$root" <<'PY' || fail "the copyright file is not sound DEP-5"
import fnmatch, os, sys
from debian import copyright
with open(sys.argv[1], encoding="utf-8") as f:
    c = copyright.Copyright(f, strict=True)
root = sys.argv[2]
files = [pattern for p in c.all_files_paragraphs() for pattern in p.files]
for component in ("node_modules/react/", "node_modules/react-dom/", "node_modules/scheduler/"):
    if not any(component in pattern for pattern in files):
        sys.exit(f"check_package: the copyright file does not name {component}")
for p in c.all_files_paragraphs():
    if not p.copyright or not p.license:
        sys.exit(f"check_package: {p.files} has no copyright holder or licence")
def matches(pattern):
    # DEP-5: relative to the source tree's root, "*" across folders too.
    fixed = pattern.split("*")[0].split("?")[0]
    top = os.path.join(root, os.path.dirname(fixed))
    if os.path.isabs(pattern) or not os.path.isdir(top):
        return False
    for folder, _, names in os.walk(top):
        for name in names:
            if fnmatch.fnmatchcase(os.path.relpath(os.path.join(folder, name), root), pattern):
                return True
    return False
for pattern in files:
    if pattern != "*" and not matches(pattern):
        sys.exit(f"check_package: the copyright path {pattern} matches nothing in the source tree")
licences = {p.license.synopsis: (p.license.text, p.comment or "") for p in c.all_license_paragraphs()}
for component, licence, says in (("nlohmann-json", "Expat", "Permission is hereby granted"),
                                  ("plasma-workspace-wallpapers", "GPL-2+", "either version 2 of the License")):
    text, comment = licences.get(licence, ("", ""))
    if component not in comment or says not in text:
        sys.exit(f"check_package: the copyright file does not give {component} its licence {licence}")
PY

# Every program is built with the distribution's hardening, and no file keeps the build tree's path.
# Debian 12's dpkg-buildflags enables no control-flow protection (-fcf-protection) on any
# architecture, so that one check of hardening-check is not asked for.
programs=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
  programs=$((programs + 1))
  hardening-check --nocfprotection "$file" >"$work/hardening.log" 2>&1 || { cat "$work/hardening.log"; fail "$file is not hardened"; }
done < <(find "$work/root" -type f -print0)
[ "$programs" -ge 3 ] || fail "only $programs programs in the package"
for path in "$root" "$(cd "$root" && pwd -P)"; do
  leak="$(grep -rlaF -- "$path" "$work/root" || true)"
  for gz in $(find "$work/root" -name '*.gz'); do zcat "$gz" | grep -qaF -- "$path" && leak="$leak $gz"; done
  [ -z "$leak" ] || fail "these files hold the build tree's path $path: $leak"
done

# The command line answers --help and --version without a server, with or without a display.
start() { env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_STATE_HOME -u HALVESTA_RESOURCE_DIR \
  -u HALVESTA_HEADLESS -u HALVESTA_DESKTOP_BINARY HOME="$work/home" "$@"; }
mkdir -p "$work/quiet"
for display in "" ":99"; do
  for arg in --help --version; do
    status=0
    start HOME="$work/quiet" DISPLAY="$display" timeout 20 "$work/root/usr/bin/halvesta" "$arg" >"$work/answer" 2>&1 ||
      status=$?
    [ "$status" = 0 ] || { cat "$work/answer"; fail "halvesta $arg (display '$display') ended with status $status"; }
  done
done
grep -q '^usage: halvesta \[--help | --version | halvesta:LINK\]' <(start HOME="$work/quiet" "$work/root/usr/bin/halvesta" --help) ||
  fail "--help prints no usage"
[ "$(start HOME="$work/quiet" "$work/root/usr/bin/halvesta" --version)" = "halvesta $version" ] ||
  fail "--version does not print the package's version $version"
[ "$(start HOME="$work/quiet" "$work/root/usr/lib/halvesta/halvesta-headless" --version)" = "halvesta-headless $version" ] ||
  fail "halvesta-headless --version does not print the package's version $version"
[ -z "$(ls -A "$work/quiet")" ] || fail "--help or --version started a server: $(find "$work/quiet")"
status=0
start HOME="$work/quiet" timeout 20 "$work/root/usr/bin/halvesta" --serve >"$work/answer" 2>&1 || status=$?
{ [ "$status" = 2 ] && grep -qx 'usage: halvesta \[--help | --version | halvesta:LINK\]' "$work/answer"; } ||
  { cat "$work/answer"; fail "an unknown argument is not refused with the usage line and status 2"; }
for display in "" ":9517"; do
  status=0
  start HOME="$work/quiet" DISPLAY="$display" HALVESTA_PORT=abc timeout 20 "$work/root/usr/bin/halvesta" >"$work/answer" 2>&1 ||
    status=$?
  { [ "$status" = 2 ] && grep -q 'HALVESTA_PORT must be a port number' "$work/answer" && ! grep -q 'headless' "$work/answer"; } ||
    { cat "$work/answer"; fail "a wrong HALVESTA_PORT (display '$display') is not refused with a sentence"; }
done
# A display that cannot be opened is said in one sentence that names DISPLAY and the browser mode
# (no session bus: no window elsewhere to hand the start to).
status=0
start HOME="$work/quiet" DISPLAY=":9517" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" timeout 60 \
  "$work/root/usr/bin/halvesta" >"$work/answer" 2>&1 || status=$?
{ [ "$status" = 1 ] && [ "$(wc -l <"$work/answer")" = 1 ] && grep -q 'DISPLAY.*browser mode' "$work/answer"; } ||
  { cat "$work/answer"; fail "a display that cannot be opened is not said in a sentence naming DISPLAY and the browser mode"; }
status=0
start HOME="$work/quiet" timeout 60 "$work/root/usr/bin/halvesta" 'halvesta://auth/callback?code=x' >"$work/answer" 2>&1 ||
  status=$?
{ [ "$status" = 1 ] && grep -q 'links need the Halvesta window' "$work/answer"; } ||
  { cat "$work/answer"; fail "a link without a display or a server is not answered with a sentence"; }

# The unpacked program, started without a display in a home of its own.
mkdir -p "$work/home"
# Its output files exist before it starts, so the first look for the address reads an empty file.
: >"$work/out"
: >"$work/err"
# (env execs setsid, which leads a process group of the server's own under the same id.)
env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_STATE_HOME -u HALVESTA_RESOURCE_DIR -u HALVESTA_HEADLESS \
  -u HALVESTA_DESKTOP_BINARY HOME="$work/home" HALVESTA_PORT=0 \
  setsid "$work/root/usr/bin/halvesta" </dev/null >"$work/out" 2>"$work/err" &
server=$!
url=""
for _ in $(seq 1 600); do
  url="$(sed -n 's|^Halvesta is serving its interface: open \(http://127\.[0-9.]*:[0-9]*/[0-9a-f]\{64\}/\) in a browser.*|\1|p' "$work/out")"
  [ -n "$url" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/out" "$work/err"; fail "the unpacked program printed no address"; }
projects="$(curl -sS --max-time 60 -H 'Content-Type: application/json' -d '{"cmd":"list_projects"}' "${url}invoke")"
grep -q '"id":"demo-first-walk"' <<<"$projects" || { echo "$projects"; cat "$work/err"; fail "the demo project is not listed"; }
# The program's own version is the release's without its date.
diagnostics="$(curl -sS --max-time 60 -H 'Content-Type: application/json' -d '{"cmd":"get_diagnostics"}' "${url}invoke")"
grep -qF "\"appVersion\":\"${version%%+*}\"," <<<"$diagnostics" ||
  { echo "$diagnostics"; fail "the diagnostics report does not give the program's version ${version%%+*}"; }

# A second start on the same data folder prints the first's address and leaves; the first serves on,
# its kept address untouched.
kept="$work/home/.local/share/app.corvalen.halvesta.studio/Corvalen/serve-address"
kept_before="$(cat "$kept")"
status=0
start timeout 60 "$work/root/usr/bin/halvesta" </dev/null >"$work/second" 2>&1 || status=$?
{ [ "$status" = 0 ] && grep -qxF "Halvesta already serves this data folder: open $url in a browser." "$work/second"; } ||
  { cat "$work/second"; fail "a second start did not print the first's address and leave (status $status)"; }
[ "$(cat "$kept")" = "$kept_before" ] || fail "a second start rewrote the kept address"
grep -q '"id":"demo-first-walk"' <<<"$(curl -sS --max-time 60 -H 'Content-Type: application/json' \
  -d '{"cmd":"list_projects"}' "${url}invoke")" || fail "the first start stopped serving after a second start"
# A link without a display goes to the server of this data folder.
status=0
start timeout 60 "$work/root/usr/bin/halvesta" 'halvesta://auth/callback?code=x' >"$work/link" 2>&1 || status=$?
{ [ "$status" = 0 ] && grep -q 'handed the link' "$work/link"; } || { cat "$work/link"; fail "a link was not handed to the server"; }
kill -TERM -- "-$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
server=""

# Without its decoder helper, a HEIF import fails with an error naming the helper, and nothing that
# stands elsewhere under that name (the working folder, the search path) is run.
rm -f "$work/root/usr/lib/halvesta/halvesta-decoder"
mkdir -p "$work/planted" "$work/shoot"
printf '#!/bin/sh\ntouch "%s/ran"\n' "$work/planted" >"$work/planted/halvesta-decoder"
chmod +x "$work/planted/halvesta-decoder"
printf '\0\0\0\030ftypheic\0\0\0\0mif1heic' >"$work/shoot/photo.heic"
(cd "$work/planted" && start PATH="$work/planted:$PATH" XDG_DATA_HOME="$work/decoder-data" /usr/bin/python3 - \
  "$work/root/usr/lib/halvesta/halvesta-headless" "$work/shoot/photo.heic" "$work/root/usr/lib/halvesta/halvesta-decoder" <<'PY') ||
import json, subprocess, sys
harness, photo, helper = sys.argv[1:4]
p = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
def call(n, cmd, args):
    p.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": args}) + "\n")
    p.stdin.flush()
    for line in p.stdout:
        msg = json.loads(line)
        if msg.get("id") == n:
            if "resolve" not in msg:
                sys.exit(f"check_package: {cmd} failed: {line}")
            return msg["resolve"]
        if msg.get("event") == "photos:imported":
            continue
    sys.exit(f"check_package: no reply to {cmd}")
p.stdin.write(json.dumps({"dialog": [photo]}) + "\n")
token = call(1, "choose_import", {"projectId": "demo-first-walk", "folder": False})
job = call(2, "import_photos", {"projectId": "demo-first-walk", "selectionToken": token})
for n in range(3, 3 + 600):
    state = call(n, "get_import_job", {"jobId": job})
    if state["status"] != "running":
        break
    subprocess.run(["sleep", "0.1"])
p.stdin.close()
p.wait(timeout=120)
failures = state.get("failures", [])
text = json.dumps(failures, ensure_ascii=False)
if state.get("imported") != 0 or len(failures) != 1 or f"缺少图像解码程序：{helper}" not in text:
    sys.exit(f"check_package: the import without the helper did not fail naming it: {json.dumps(state, ensure_ascii=False)}")
PY
  fail "the HEIF import without the decoder helper"
[ ! -e "$work/planted/ran" ] || fail "a program outside the package's folder was run as the decoder helper"
echo "check_package: $(basename "$deb") is whole, the same bytes when built again, one version throughout, hardened, validates, answers its command line, serves the demo project from an unpacked copy once per data folder, and names a missing decoder helper"
