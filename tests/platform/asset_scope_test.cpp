/*
 * Tests for the allow-list that decides which files may be served as assets. A fixture builds a
 * real directory tree with symbolic links that stay inside or lead out, then allows one folder and
 * one single file. The tests follow a request through its stages: a URL path is decoded to an
 * absolute path, the scope resolves that to a file or nothing, and the bytes are read. The last
 * test swaps files on disk between allowing and reading.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/asset_scope.h"
#include "support/temp_dir.h"

namespace halvesta::platform {
namespace {

namespace fs = std::filesystem;
using halvesta::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  // Parents are created first because an ofstream does not create folders. The stream is a
  // temporary, so it is flushed and closed at the end of its statement and the file is complete on
  // return.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The allow calls come last in the constructor, since allowing a path that does not exist throws.
// The private and cache2 folders are never allowed; they are there to be reached by a link, by a
// ".." step or by a shared name prefix.
struct ScopeFixture {
  TempDir root;
  AssetScope scope;
  ScopeFixture() {
    write(root / "cache" / "a-320.jpg", "thumb");
    write(root / "cache" / "tiles" / "v3.x.jpg", "tile");
    write(root / "cache2" / "other.jpg", "sibling");
    write(root / "private" / "secret.jpg", "secret");
    write(root / "originals" / "IMG_1.jpg", "original");
    write(root / "originals" / "IMG_2.jpg", "original 2");
    fs::create_directory_symlink(root / "private", root / "cache" / "escape");
    fs::create_symlink(root / "private" / "secret.jpg", root / "cache" / "secret-link.jpg");
    fs::create_symlink(root / "cache" / "a-320.jpg", root / "cache" / "inner-link.jpg");
    scope.allow_directory(root / "cache", true);
    scope.allow_file(root / "originals" / "IMG_1.jpg");
  }
};

TEST(AssetScope, ResolvesOnlyFilesInsideTheAllowedPlaces) {
  ScopeFixture f;
  struct Case {
    fs::path path;
    bool allowed;
  };
  const fs::path r = f.root.path();
  const Case cases[] = {
      {r / "cache" / "a-320.jpg", true},
      {r / "cache" / "tiles" / "v3.x.jpg", true},      // recursive
      {r / "cache" / "inner-link.jpg", true},          // a link that stays inside
      {r / "originals" / "IMG_1.jpg", true},           // a single allowed file
      {r / "originals" / "IMG_2.jpg", false},          // its neighbour is not
      {r / "cache" / ".." / "private" / "secret.jpg", false},
      {r / "cache" / "tiles" / ".." / "a-320.jpg", false},  // ".." is refused outright
      {r / "cache" / "escape" / "secret.jpg", false},  // a folder link out of the cache
      {r / "cache" / "secret-link.jpg", false},        // a file link out of the cache
      {r / "cache2" / "other.jpg", false},             // a sibling sharing the name's prefix
      {r / "cache", false},                            // the folder itself
      {r / "cache" / "missing.jpg", false},
      {"cache/a-320.jpg", false},                      // relative
      {(r / "cache" / "a-320.jpg").string() + std::string(1, '\0') + ".png", false},  // never cut at the NUL
  };
  for (const auto& c : cases) {
    auto got = f.scope.resolve(c.path);
    EXPECT_EQ(got.has_value(), c.allowed) << c.path;
    if (got) {
      // An accepted path comes back in canonical form, so inner-link.jpg has to resolve to
      // a-320.jpg and not to the name of the link.
      EXPECT_EQ(*got, fs::canonical(c.path));
    }
  }
}

TEST(AssetScope, NonRecursiveFoldersAllowOnlyTheirOwnFiles) {
  ScopeFixture f;
  AssetScope flat;
  flat.allow_directory(f.root / "cache", false);
  EXPECT_TRUE(flat.resolve(f.root / "cache" / "a-320.jpg"));
  EXPECT_FALSE(flat.resolve(f.root / "cache" / "tiles" / "v3.x.jpg"));
  EXPECT_THROW(flat.allow_directory(f.root / "absent", true), std::runtime_error);
  EXPECT_THROW(flat.allow_file(f.root / "absent.jpg"), std::runtime_error);
}

TEST(AssetScope, AnEmptyScopeAllowsNothing) {
  ScopeFixture f;
  AssetScope empty;
  EXPECT_FALSE(empty.resolve(f.root / "cache" / "a-320.jpg"));
}

TEST(AssetScope, AssetUrlPaths) {
  struct Case {
    const char* url_path;
    std::optional<std::string> path;
  };
  // The first slash belongs to the URL and is dropped; the rest is percent-decoded and must then
  // be an absolute path. So "//home/u/a.jpg" gives "/home/u/a.jpg", while "/relative.jpg" leaves
  // "relative.jpg" and gives nothing. A decoded NUL, a cut-off escape and non-hex digits also give
  // nothing.
  const Case cases[] = {
      {"/%2Fhome%2Fu%2FPictures%2FIMG%201.jpg", "/home/u/Pictures/IMG 1.jpg"},
      {"//home/u/a.jpg", "/home/u/a.jpg"},
      {"/%2F%E7%85%A7%E7%89%87.jpg", "/照片.jpg"},
      {"/%2Fa%2F..%2Fb", "/a/../b"},  // decoded here, refused by the scope
      {"/relative.jpg", std::nullopt},
      {"/%2Fa%00b", std::nullopt},
      {"/%2Fa%2", std::nullopt},
      {"/%2Fa%zz", std::nullopt},
      {"", std::nullopt},
      {"%2Fa", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = asset_url_path(c.url_path);
    EXPECT_EQ(got.has_value(), c.path.has_value()) << c.url_path;
    if (got && c.path) {
      EXPECT_EQ(got->string(), *c.path);
    }
  }
}

TEST(AssetScope, ReadingAssets) {
  ScopeFixture f;
  // Only the slashes are escaped, so "/tmp/x" becomes "/%2Ftmp%2Fx". Other characters pass as they
  // are, which works as long as the temporary path contains no percent sign.
  auto encoded = [](const fs::path& p) {
    std::string out = "/";
    for (char c : p.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  };
  auto thumb = read_asset(f.scope, encoded(f.root / "cache" / "a-320.jpg"));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->bytes, "thumb");
  EXPECT_EQ(thumb->content_type, "image/jpeg");
  EXPECT_FALSE(read_asset(f.scope, encoded(f.root / "cache" / "secret-link.jpg")));
  EXPECT_FALSE(read_asset(f.scope, encoded(f.root / "cache" / ".." / "private" / "secret.jpg")));
  EXPECT_FALSE(read_asset(f.scope, "/%2Fetc%2Fpasswd"));
}

TEST(AssetScope, AFileAllowedOnceIsNotServedOnceAnotherTakesItsPlace) {
  ScopeFixture f;
  const fs::path allowed = f.root / "originals" / "IMG_1.jpg";
  ASSERT_TRUE(read_allowed(f.scope, allowed));
  struct Case {
    const char* name;
    std::function<void()> replace;
  };
  // The lambdas hold references to f and allowed and run only when the loop calls them. Both leave
  // something readable at the allowed name, but not the file that was allowed.
  const Case cases[] = {
      {"a new file renamed over it", [&] { write(f.root / "new.jpg", "planted"), fs::rename(f.root / "new.jpg", allowed); }},
      {"a link to a secret", [&] { fs::remove(allowed), fs::create_symlink(f.root / "private" / "secret.jpg", allowed); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(allowed);
    write(allowed, "original");
    f.scope.allow_file(allowed);
    ASSERT_EQ(read_allowed(f.scope, allowed)->bytes, "original");
    c.replace();
    EXPECT_FALSE(read_allowed(f.scope, allowed));
    EXPECT_FALSE(f.scope.resolve(allowed));
  }
  // Written in place it is still the file allowed; allowed again, the new one is served.
  fs::remove(allowed);
  // The last swap left a link at this name. Had it not been removed first, this write would follow
  // it and overwrite private/secret.jpg.
  write(allowed, "original");
  f.scope.allow_file(allowed);
  std::ofstream(allowed, std::ios::binary | std::ios::trunc) << "edited";
  EXPECT_EQ(read_allowed(f.scope, allowed)->bytes, "edited");
  write(f.root / "new.jpg", "replaced");
  fs::rename(f.root / "new.jpg", allowed);
  f.scope.allow_file(allowed);
  EXPECT_EQ(read_allowed(f.scope, allowed)->bytes, "replaced");
  // A link at a file's name is not allowed (it would allow what it points to).
  fs::create_symlink(f.root / "private" / "secret.jpg", f.root / "originals" / "link.jpg");
  EXPECT_THROW(f.scope.allow_file(f.root / "originals" / "link.jpg"), std::runtime_error);
  EXPECT_FALSE(read_allowed(f.scope, f.root / "private" / "secret.jpg"));
  // A pipe is never allowed, nor waited on.
  ASSERT_EQ(::mkfifo((f.root / "originals" / "pipe.jpg").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
  // plain open would hang the test.
  EXPECT_THROW(f.scope.allow_file(f.root / "originals" / "pipe.jpg"), std::runtime_error);
  ASSERT_EQ(::mkfifo((f.root / "cache" / "pipe.jpg").c_str(), 0600), 0);
  // This pipe lies inside the allowed folder, so its place alone would admit it; what has to
  // refuse it is its kind.
  EXPECT_FALSE(read_allowed(f.scope, f.root / "cache" / "pipe.jpg"));
}

}  // namespace
}  // namespace halvesta::platform
