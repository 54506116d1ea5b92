// The demo project of a first start.
#include "import/seed_demo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/files.h"
#include "support/photo_fixture.h"
#include "shell/lib.h"
#include "support/project_fixture.h"
#include "support/store_values.h"
#include "support/temp_dir.h"

namespace halvesta::import {
namespace {

namespace fs = std::filesystem;
using store::Lease;
using testing::scalar;
using testing::TempDir;

// The expected list fixes three rules: 'B' (0x42) sorts before 'a' (0x61), so B.jpg leads; the
// extension matches in either case; c.jpeg and the bare name .jpg are left out.
TEST(DemoPhotos, JpgFilesInByteOrderOfTheirNames) {
  TempDir dir;
  for (const char* name : {"b.JPG", "a.jpg", "c.jpeg", ".jpg", "B.jpg", "d.Jpg", "notes.txt"})
    std::ofstream(dir / name) << "x";
  EXPECT_EQ(demo_photos(dir.path()),
            (std::vector<fs::path>{dir / "B.jpg", dir / "a.jpg", dir / "b.JPG", dir / "d.Jpg"}));
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(demo_photos(dir / "missing").empty());
}

class Seeding : public ::testing::Test {
 protected:
  // The database is opened inside dir_, which works because dir_ is declared, and so constructed,
  // before store_.
  Seeding() : store_(store::Store::open(dir_ / "projects.sqlite")) {}
  // Each call stands for one start of the program over the same store, source folder and cache.
  void seed() { ensure_demo(store_, dir_ / "demo", dir_ / "cache"); }
  std::string value(const std::string& sql) { return scalar(store_, sql); }
  std::int64_t projects() { return testing::scalar_int(store_, "SELECT COUNT(*) FROM projects"); }

  // Keep this above store_: members are destroyed in reverse order, so the store goes before the
  // folder that holds its database.
  TempDir dir_;
  store::Store store_;
};

TEST_F(Seeding, ImportsTheSourcesInNameOrderOnce) {
  testing::write_jpeg(dir_ / "demo" / "b.jpg", 40, 30, 10);
  testing::write_jpeg(dir_ / "demo" / "a.JPG", 40, 30, 20);
  testing::write_jpeg(dir_ / "demo" / "c.jpg", 30, 40, 30);
  seed();
  // Revision 4 is 1 for the new project plus one for each of the three imports; the last column
  // shows that the imports moved updated_at past created_at.
  EXPECT_EQ(value("SELECT id||'|'||title||'|'||revision||'|'||(created_at<updated_at) FROM projects"),
            "demo-first-walk|第一次散步 · 演示项目|4|1");
  EXPECT_EQ(value("SELECT brief FROM projects"),
            "从这些冬日影像中选出 8 张照片，突出雪地的光线变化与动物的自然状态，编排一组节奏舒缓的漫游影像。");
  // Each entry is the index run together with the name, so 1a.JPG is index 1, file a.JPG.
  EXPECT_EQ(value("SELECT group_concat(import_index||filename,' ') FROM (SELECT * FROM photos ORDER BY import_index)"),
            "1a.JPG 2b.jpg 3c.jpg");
  EXPECT_EQ(value("SELECT group_concat(DISTINCT status) FROM photo_decisions"), "undecided");
  // The originals are the working copies; the derived files are in the cache.
  const std::string original = value("SELECT original_path FROM photos WHERE import_index=1");
  // The stored path has its links resolved, hence canonical() on the expected side.
  EXPECT_EQ(fs::path(original), fs::canonical(dir_ / "cache" / "demo-originals" / "a.JPG"));
  EXPECT_TRUE(fs::exists(value("SELECT thumbnail_path FROM photos WHERE import_index=1")));
  EXPECT_TRUE(fs::exists(value("SELECT preview_path FROM photos WHERE import_index=1")));
  EXPECT_EQ(value("SELECT COUNT(*) FROM command_events WHERE command_type='import'"), "3");

  // A photo added to the folder after a finished seeding is not picked up: the count stays 3.
  testing::write_jpeg(dir_ / "demo" / "d.jpg", 40, 30, 40);
  seed();
  EXPECT_EQ(value("SELECT COUNT(*) FROM photos"), "3");
}

TEST_F(Seeding, AnyProjectRowWithTheIdPreventsSeeding) {
  testing::write_jpeg(dir_ / "demo" / "a.jpg", 40, 30);
  {
    // The inner block gives the lease back before seed() works on the same store.
    Lease db = store_.lease();
    testing::ProjectRow row;
    row.id = "demo-first-walk";
    // The row is marked deleted, yet it still blocks seeding, so a demo the user removed does not
    // come back.
    row.deleted_at = "2024-06-01T00:00:00+00:00";
    testing::insert_project(db, row);
  }
  seed();
  EXPECT_EQ(value("SELECT COUNT(*) FROM photos"), "0");
  // The row is checked before any copying, so not even the folder for the copies is made.
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "demo-originals"));
}

TEST_F(Seeding, NoUsableSourceLeavesNoProject) {
  seed();  // no demo folder at all
  EXPECT_EQ(projects(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "demo-originals"));

  // The name passes the .jpg filter but the content cannot be decoded, so the failure comes after
  // the copy, which stays in the cache.
  testing::write_file(dir_ / "demo" / "broken.jpg", "not a picture");
  seed();
  EXPECT_EQ(projects(), 0);  // inserted, then deleted again
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "demo-originals" / "broken.jpg"));
}

TEST_F(Seeding, WorkingCopyFromAnEarlierStartIsUsedAsItIs) {
  testing::write_jpeg(dir_ / "demo" / "a.jpg", 40, 30, 10);
  // The copy differs in size from the source, 64x48 against 40x30, so the stored size tells which
  // of the two was imported.
  testing::write_jpeg(dir_ / "cache" / "demo-originals" / "a.jpg", 64, 48, 99);
  seed();
  EXPECT_EQ(value("SELECT width||'x'||height FROM photos"), "64x48");
}

// A seeding stopped before its end (here by a source that cannot be copied, as a kill would stop
// it), before its first photo or after it, is finished by the next start, and only then left alone.
TEST(StoppedSeeding, TheNextStartFinishesIt) {
  // A broken a.jpg stops the seeding before its first photo, a broken b.jpg after one is in.
  for (const char* broken : {"a.jpg", "b.jpg"}) {
    SCOPED_TRACE(broken);
    TempDir dir;
    store::Store store = store::Store::open(dir / "projects.sqlite");
    const auto seed = [&] { ensure_demo(store, dir / "demo", dir / "cache"); };
    const auto photos = [&] {
      // group_concat over no rows is NULL; IFNULL turns that into '-'.
      return scalar(store, "SELECT IFNULL(group_concat(import_index||filename,' '),'-') FROM "
                           "(SELECT * FROM photos ORDER BY import_index)");
    };
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
      if (std::string_view(name) != broken) testing::write_jpeg(dir / "demo" / name, 40, 30, name[0]);
    // The link has a .jpg name and so is listed, but its target does not exist and copying it
    // throws.
    fs::create_symlink(dir / "nowhere.jpg", dir / "demo" / broken);
    EXPECT_THROW(seed(), store::AppError);
    EXPECT_EQ(photos(), std::string_view(broken) == "a.jpg" ? "-" : "1a.jpg");
    // The project row outlives the exception, so the row alone cannot mean that the seeding was
    // finished.
    EXPECT_EQ(testing::scalar_int(store, "SELECT COUNT(*) FROM projects"), 1);

    fs::remove(dir / "demo" / broken);
    testing::write_jpeg(dir / "demo" / broken, 40, 30, broken[0]);
    seed();
    EXPECT_EQ(photos(), "1a.jpg 2b.jpg 3c.jpg");
    // Three events over both runs: a photo imported before the stop is not imported again.
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM command_events WHERE command_type='import'"), "3");
    testing::write_jpeg(dir / "demo" / "d.jpg", 40, 30, 40);
    seed();
    EXPECT_EQ(photos(), "1a.jpg 2b.jpg 3c.jpg");
  }
}

TEST(FirstStart, SeedsTheDemoPhotographsWithThumbnailsAndPreviews) {
  const fs::path resources = fs::path(HALVESTA_BINARY_DIR) / "resources";
  ASSERT_TRUE(fs::exists(resources / "demo" / "LICENSE.txt")) << "the build makes the demo photographs";
  TempDir root;
  // The variable must be set before start_core(), which does the seeding from that folder; it is
  // unset afterwards so that later tests in the process do not inherit it.
  setenv("HALVESTA_RESOURCE_DIR", resources.c_str(), 1);
  shell::Backend backend = shell::start_core(root.path());
  unsetenv("HALVESTA_RESOURCE_DIR");

  const std::size_t photos = demo_photos(resources / "demo").size();
  EXPECT_GT(photos, 8u);  // the brief asks the user to choose eight
  EXPECT_EQ(testing::scalar_int(backend.store, "SELECT COUNT(*) FROM photos WHERE project_id='demo-first-walk'"),
            static_cast<std::int64_t>(photos));
  // One revision for the project itself and one for each photo, as in the three-photo test above.
  EXPECT_EQ(testing::scalar_int(backend.store, "SELECT revision FROM projects WHERE id='demo-first-walk'"),
            static_cast<std::int64_t>(photos) + 1);
  Lease db = backend.store.lease();
  auto st = db.prepare("SELECT thumbnail_path,preview_path,width FROM photos");
  // With no rows this loop would check nothing; the photo count compared above rules that out.
  while (st.step()) {
    EXPECT_TRUE(fs::exists(st.text_at(0)));
    EXPECT_TRUE(fs::exists(st.text_at(1)));
    EXPECT_GE(st.int64_at(2), 1000);  // photographs, not icons
  }
}

}  // namespace
}  // namespace halvesta::import
