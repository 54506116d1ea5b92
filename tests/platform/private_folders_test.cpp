#include "platform/private_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "platform/paths.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace halvesta::platform {
namespace {

namespace fs = std::filesystem;
using testing::mode_on_disk;
using testing::ScopedUmask;
using testing::TempDir;

void make_with_mode(const fs::path& dir, mode_t mode) {
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
}

const mode_t kMasks[] = {0, 022};

// Each case makes a chain below a folder of the user's own (0755, never changed) and reads the
// modes of every level below it afterwards.
TEST(PrivateFolders, EveryLevelMadeIsTheOwnersAloneAndOnlyTheApplicationsOwnAreTightened) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, mode_t>> before;  // levels there already, with their modes
    const char* dir;
    std::size_t own_levels;
    std::vector<std::pair<const char*, unsigned>> after;
  };
  const Case cases[] = {
      {"a fresh chain", {}, "share/app/Corvalen", 2, {{"share", 0700}, {"share/app", 0700}, {"share/app/Corvalen", 0700}}},
      {"the application's own levels open from an earlier start",
       {{"share", 0755}, {"share/app", 0777}, {"share/app/Corvalen", 0777}},
       "share/app/Corvalen/cache",
       3,
       {{"share", 0755}, {"share/app", 0700}, {"share/app/Corvalen", 0700}, {"share/app/Corvalen/cache", 0700}}},
      {"a level above them left as it was", {{"share", 0777}}, "share/app", 1, {{"share", 0777}, {"share/app", 0700}}},
      {"an existing folder made by nothing but the caller kept as it is",
       {{"state", 0755}, {"state/halvesta", 0750}},
       "state/halvesta",
       0,
       {{"state", 0755}, {"state/halvesta", 0750}}},
      {"the sticky and set-group bits of an own level kept", {{"data", 03775}}, "data", 1, {{"data", 03700}}},
  };
  for (const mode_t mask : kMasks) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", umask " + std::to_string(mask));
      TempDir home;
      ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
      const ScopedUmask scoped(mask);
      for (const auto& [level, mode] : c.before) make_with_mode(home / level, mode);
      ensure_private_directory(home / c.dir, c.own_levels);
      EXPECT_EQ(mode_on_disk(home.path()), 0755u);
      for (const auto& [level, mode] : c.after) EXPECT_EQ(mode_on_disk(home / level), mode) << level;
    }
  }
}

// A data root given in place of the default (tests, a packager's setting) sits in a folder that is
// not the application's: that folder, shared like /tmp, keeps its mode; the application's own
// folder above the default data root is tightened.
TEST(PrivateFolders, TheDataRootTightensTheFolderAboveOnlyWhenItIsTheApplicationsFolder) {
  TempDir home;
  make_with_mode(home / "shared", 01777);
  ensure_private_data_root(home / "shared" / "root");
  EXPECT_EQ(mode_on_disk(home / "shared"), 01777u);
  EXPECT_EQ(mode_on_disk(home / "shared" / "root"), 0700u);

  const fs::path app = home / "share" / std::string(kApplicationIdentifier);
  make_with_mode(app / "Corvalen", 0777);
  ASSERT_EQ(::chmod(app.c_str(), 0777), 0);
  ensure_private_data_root(app / "Corvalen");
  EXPECT_EQ(mode_on_disk(app), 0700u);
  EXPECT_EQ(mode_on_disk(app / "Corvalen"), 0700u);
}

TEST(PrivateFolders, AnotherUsersFolderIsNeverChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempDir home;
  make_with_mode(home / "theirs", 0777);
  ASSERT_EQ(::chown((home / "theirs").c_str(), 65534, 65534), 0);
  ensure_private_directory(home / "theirs" / "mine", 2);
  EXPECT_EQ(mode_on_disk(home / "theirs"), 0777u);
  EXPECT_EQ(mode_on_disk(home / "theirs" / "mine"), 0700u);
}

TEST(PrivateFolders, AFileOrALinkInTheWayIsAnError) {
  TempDir home;
  std::ofstream(home / "file") << "not a folder";
  fs::create_directory(home / "real");
  fs::create_directory_symlink(home / "real", home / "link");
  try {
    ensure_private_directory(home / "file" / "cache");
    FAIL() << "a file as a level was taken";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), home / "file");
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
  }
  std::error_code ec;
  ensure_private_directory(home / "file", 1, ec);
  EXPECT_EQ(ec, std::errc::not_a_directory);
  // A link to a folder of the user's own is followed, as a path through it always is.
  ensure_private_directory(home / "link" / "cache", 0, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(mode_on_disk(home / "real" / "cache"), 0700u);
}

TEST(PrivateFolders, AScratchFolderIsTheOwnersAloneAndGoesWithWhatItHolds) {
  for (const mode_t mask : kMasks) {
    SCOPED_TRACE(mask);
    TempDir home;
    const ScopedUmask scoped(mask);
    fs::path made;
    {
      const ScratchFolder scratch(home / "data" / "cache", "rebuild-");
      made = scratch.path();
      EXPECT_EQ(made.parent_path(), home / "data" / "cache" / ".scratch");
      EXPECT_EQ(made.filename().string().rfind("rebuild-", 0), 0u) << made;
      EXPECT_EQ(mode_on_disk(made), 0700u);
      EXPECT_EQ(mode_on_disk(made.parent_path()), 0700u);
      EXPECT_EQ(mode_on_disk(home / "data"), 0700u);
      EXPECT_EQ(mode_on_disk(home / "data" / "cache"), 0700u);
      fs::create_directories(made / "inner");
      std::ofstream(made / "inner" / "preview.jpg") << "pixels";
      const ScratchFolder second(home / "data" / "cache", "rebuild-");
      EXPECT_NE(second.path(), made);
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::is_empty(home / "data" / "cache"));  // the scratch folders' folder went with the last
  }
}

// What a process that stopped mid-way left is removed at the next start without listing the cache;
// what earlier versions left beside the cache's files goes off the start's path; nothing else goes.
TEST(PrivateFolders, ScratchFoldersLeftByAStoppedProcessAreRemovedAndNothingElse) {
  TempDir home, outside;
  const fs::path cache = home / "cache";
  const fs::path left = cache / ".scratch" / "rebuild-0b8e";  // as a scratch folder is named
  const fs::path former = cache / ".scratch-rebuild-0b8e";     // as earlier versions named one
  for (const fs::path& dir : {left, former}) {
    fs::create_directories(dir / "inner");
    std::ofstream(dir / "inner" / "preview.jpg") << "pixels";
  }
  std::ofstream(cache / ".scratch-file") << "a file of that name";
  std::ofstream(outside / "keep.jpg") << "not the cache's";
  fs::create_directory_symlink(outside.path(), cache / ".scratch-link");
  fs::create_directory(cache / "tiles");

  remove_scratch_folders(cache);
  EXPECT_FALSE(fs::exists(cache / ".scratch"));
  EXPECT_TRUE(fs::exists(former));  // the start does not look through the cache for these
  remove_former_scratch_folders(cache);
  EXPECT_FALSE(fs::exists(former));
  for (const char* name : {".scratch-file", ".scratch-link", "tiles"}) EXPECT_TRUE(fs::exists(fs::symlink_status(cache / name))) << name;
  EXPECT_TRUE(fs::exists(outside / "keep.jpg"));

  // A link in the scratch folder's place goes, never what it points to.
  fs::create_directory_symlink(outside.path(), cache / ".scratch");
  remove_scratch_folders(cache);
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache / ".scratch")));
  EXPECT_TRUE(fs::exists(outside / "keep.jpg"));

  remove_scratch_folders(home / "missing");  // nothing there: nothing happens
  remove_former_scratch_folders(home / "missing");
}

}  // namespace
}  // namespace halvesta::platform
