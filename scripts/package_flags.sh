# Sourced by scripts/package.sh and scripts/test.sh: the distribution's compile and link flags
# (dpkg-buildflags, every hardening feature) that the Debian package is built with — the stack
# protector, fortified functions, relro with immediate binding, build paths mapped away; the
# compiler's default PIE stays. The build type's optimisation is kept (Release's -O3) and no debug
# information is asked for. Sets package_cflags, package_cxxflags and package_ldflags.
package_flag() {
  (cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP="-g -O2" \
    DEB_CXXFLAGS_MAINT_STRIP="-g -O2" dpkg-buildflags --get "$1")
}
package_cflags="$(package_flag CFLAGS) $(package_flag CPPFLAGS)"
package_cxxflags="$(package_flag CXXFLAGS) $(package_flag CPPFLAGS)"
package_ldflags="$(package_flag LDFLAGS)"
