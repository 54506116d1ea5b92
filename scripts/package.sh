#!/usr/bin/env bash
# Builds the Debian package into dist/ (HALVESTA_PACKAGE_OUT names another folder): a Release tree
# (build-package/, HALVESTA_PACKAGE_BUILD_DIR names another) without tests or benchmarks, with the
# desktop application, packed by CPack with the library dependencies dpkg-shlibdeps finds in the
# binaries. Install it with
#   sudo apt-get install ./dist/halvesta_<version>_<arch>.deb
# The same commit packs the same bytes: every time in the archives is the release's (the declared
# date, as SOURCE_DATE_EPOCH), their members are sorted, owned by root and of fixed modes, and no
# file holds the build tree's path.
# Its objects are compiled with the distribution's hardening flags (scripts/package_flags.sh),
# which scripts/test.sh builds its trees with too, so the compiler cache holds them once the tests
# were built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HALVESTA_PACKAGE_BUILD_DIR:-$root/build-package}"
"$root/scripts/setup.sh"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
. "$root/scripts/package_flags.sh"
HALVESTA_BUILD_DIR="$build" HALVESTA_BUILD_TYPE=Release "$root/scripts/build.sh" -DHALVESTA_BUILD_TESTS=OFF \
  -DHALVESTA_BUILD_BENCH=OFF -DHALVESTA_BUILD_DESKTOP=ON -DHALVESTA_BUILD_FUZZ=OFF -DCMAKE_C_FLAGS="$package_cflags" \
  -DCMAKE_CXX_FLAGS="$package_cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$package_ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$package_ldflags"
rm -f "$build"/halvesta_*.deb
epoch="$(cat "$build/package/source-date-epoch")"
(cd "$build" && umask 022 && SOURCE_DATE_EPOCH="$epoch" cpack -G DEB >/dev/null)
out="${HALVESTA_PACKAGE_OUT:-$root/dist}"
mkdir -p "$out"
for deb in "$build"/halvesta_*.deb; do
  mv -f "$deb" "$out/"
  echo "$out/$(basename "$deb")"
done
