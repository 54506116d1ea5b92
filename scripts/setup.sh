#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent) and the web interface's npm packages.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
sudo_cmd=""
if [ "$(id -u)" != "0" ]; then sudo_cmd="sudo"; fi

# One query for the whole list: the packages installed, then those of the list that are not.
mapfile -t wanted < <(grep -v '^[[:space:]]*$' "$here/packages.txt")
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null | awk '/install ok installed$/ {print $1}' || true)"
missing=()
for pkg in "${wanted[@]}"; do
  grep -qxF "$pkg" <<<"$installed" || missing+=("$pkg")
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages only when the lock file changed since the last install: the stamp inside
# node_modules holds the lock's digest and goes when npm replaces the folder.
desktop="$root/apps/desktop"
if [ -f "$desktop/package.json" ]; then
  lock="$desktop/package-lock.json"
  [ -f "$lock" ] || lock="$desktop/package.json"
  digest="$(sha256sum "$lock" | cut -d' ' -f1)"
  stamp="$desktop/node_modules/.halvesta-installed"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$digest" ]; then
    (cd "$desktop" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
    echo "$digest" >"$stamp"
  fi
fi
