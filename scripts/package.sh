#!/usr/bin/env bash
# Builds the Debian package into dist/: a Release tree (build-package/, HALVESTA_PACKAGE_BUILD_DIR
# names another) without tests or benchmarks, with the desktop application, packed by CPack with
# the library dependencies dpkg-shlibdeps finds in the binaries. Install it with
#   sudo apt-get install ./dist/halvesta_<version>_<arch>.deb
# The compiler cache keys on paths relative to the checkout, so the objects a Release test tree
# (CI's) or the packager tree compiled are reused: a tree of cache hits and links.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_PACKAGE_BUILD_DIR:-$root/build-package}"
"$root/scripts/setup.sh"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
HALVESTA_BUILD_DIR="$build" HALVESTA_BUILD_TYPE=Release "$root/scripts/build.sh" -DHALVESTA_BUILD_TESTS=OFF \
  -DHALVESTA_BUILD_BENCH=OFF -DHALVESTA_BUILD_DESKTOP=ON -DHALVESTA_BUILD_FUZZ=OFF
rm -f "$build"/halvesta_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p "$root/dist"
for deb in "$build"/halvesta_*.deb; do
  mv -f "$deb" "$root/dist/"
  echo "$root/dist/$(basename "$deb")"
done
