# Every dependency comes from Debian packages installed by scripts/setup.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
# SQLite's preupdate hook sees every row a statement changes, WITHOUT ROWID tables and whole-table
# deletes included; its declaration is read only with SQLITE_ENABLE_PREUPDATE_HOOK, and the library
# has it only when built with it (Debian's is). The store's commit gate uses it when it links.
include(CheckCSourceCompiles)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_DEFINITIONS -DSQLITE_ENABLE_PREUPDATE_HOOK)
set(CMAKE_REQUIRED_FLAGS -Werror=implicit-function-declaration)
set(CMAKE_REQUIRED_LIBRARIES SQLite::SQLite3)
check_c_source_compiles("
#include <sqlite3.h>
static void seen(void* a, sqlite3* db, int op, const char* name, const char* table, sqlite3_int64 k1,
                 sqlite3_int64 k2) {}
int main(void) { sqlite3_preupdate_hook(0, seen, 0); return 0; }" HALVESTA_SQLITE_PREUPDATE_HOOK)
cmake_pop_check_state()
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(TIFF REQUIRED)
find_package(JPEG REQUIRED)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(LCMS2 REQUIRED IMPORTED_TARGET lcms2)
find_package(X11 REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(HEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(LIBRAW REQUIRED IMPORTED_TARGET libraw_r)
if(HALVESTA_BUILD_DESKTOP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
endif()
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Language recognition of the sentence layer (Debian ships no pkg-config file for it).
find_path(CLD2_INCLUDE_DIR cld2/public/compact_lang_det.h REQUIRED)
find_library(CLD2_LIBRARY cld2 REQUIRED)
add_library(CLD2::CLD2 UNKNOWN IMPORTED)
set_target_properties(CLD2::CLD2 PROPERTIES IMPORTED_LOCATION "${CLD2_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${CLD2_INCLUDE_DIR}")
# The headless harness's loopback server, and the loopback fake servers of the tests.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(HALVESTA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(HALVESTA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
