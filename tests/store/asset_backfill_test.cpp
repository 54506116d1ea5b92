// Older photos get their asset rows at open.
#include "store/asset_backfill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/store_values.h"
#include "support/temp_dir.h"

namespace asset_backfill_test {

using namespace halvesta;
using namespace halvesta::store;
using halvesta::testing::TempDir;

namespace {

// A JPEG header whose start-of-frame gives the pixel size.
void write_jpeg_header(const std::filesystem::path& path, int width, int height) {
  // Height comes before width, each with the high byte first, so a width of 320 is written as
  // 0x01, 0x40. The array is 12 bytes long, and that is the thumbnail file size the first test
  // expects.
  const unsigned char bytes[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08,
                                 static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
                                 static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width), 0x03};
  // The stream is a temporary, so the bytes are flushed and the file closed when this statement
  // ends, before the backfill can look at it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

class AssetBackfill : public ::testing::Test {
 protected:
  // Two projects exist from the start, so that a test can put the same content into both and see
  // whether assets stay apart by project.
  void SetUp() override {
    store.emplace(Store::open(root / kDatabaseFileName));
    // The lease is a temporary that goes back to the pool at the end of the statement. One thread
    // may not hold two leases, so keeping it would make later leases in the test fail.
    store->lease().exec(
        "INSERT INTO projects (id, title, created_at, updated_at) VALUES ('p1', 'One', 't', 't'), ('p2', 'Two', 't', 't')");
  }

  // The import index is the number of photos already there, so the first call gets 0, the second
  // 1, and so on. The default thumbnail and preview paths name files the tests do not create, and
  // the fixed creation time can be told apart from the time of a run.
  void add_photo(const std::string& id, const std::string& project, const std::string& sha,
                 const std::string& original_path, const std::string& thumbnail = "/none/t.jpg",
                 const std::string& preview = "/none/p.jpg") {
    Lease db = store->lease();
    db.prepare(
          "INSERT INTO photos (id, project_id, import_index, original_path, filename, file_size, content_sha256, "
          "width, height, thumbnail_path, preview_path, created_at) "
          "VALUES (?, ?, (SELECT COUNT(*) FROM photos), ?, 'f.jpg', 4096, ?, 6000, 4000, ?, ?, ?)")
        .bind(1, id)
        .bind(2, project)
        .bind(3, original_path)
        .bind(4, sha)
        .bind(5, thumbnail)
        .bind(6, preview)
        .bind(7, "2026-01-02T03:04:05+00:00")
        .run();
  }

  std::string value(const std::string& sql) { return halvesta::testing::scalar(*store, sql); }

  // Row counts of the four tables the backfill writes.
  std::string counts() {
    return value(
        "SELECT (SELECT COUNT(*) FROM source_assets) || ',' || (SELECT COUNT(*) FROM asset_aliases) || ',' || "
        "(SELECT COUNT(*) FROM edit_variants) || ',' || (SELECT COUNT(*) FROM asset_representations)");
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // database file.
  TempDir root{"halvesta-backfill"};
  std::optional<Store> store;
};

}  // namespace

TEST_F(AssetBackfill, APhotoWithoutAnAliasGetsItsOwnAssetVariantAndRepresentations) {
  const auto thumb = root / "abc-320.jpg";
  // Only the thumbnail gets a file; the preview path stays without one, so that one photo shows
  // both ways a representation gets its size.
  write_jpeg_header(thumb, 320, 213);
  add_photo("ph1", "p1", "h1", "/Volumes/Card/DCIM/IMG_0001.JPG", thumb, root / "abc-1400.jpg");
  backfill_asset_domain(*store);

  // quote() turns NULL into the text NULL. Joined without it, a single NULL column would make the
  // whole result NULL.
  EXPECT_EQ(value("SELECT id || '|' || project_id || '|' || content_sha256 || '|' || original_locator || '|' || "
                  "file_size || '|' || width || '|' || height || '|' || format || '|' || "
                  "quote(source_profile_digest) || '|' || quote(source_hash_verified_at) || '|' || created_at "
                  "FROM source_assets"),
            "ph1|p1|h1|[{\"path\":\"/Volumes/Card/DCIM/IMG_0001.JPG\",\"kind\":\"file\"}]|4096|6000|4000|jpg|NULL|NULL|"
            "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(value("SELECT photo_id || '>' || asset_id FROM asset_aliases"), "ph1>ph1");
  EXPECT_EQ(value("SELECT asset_id || '|' || name || '|' || quote(external_software) || '|' || "
                  "quote(external_variant_id) || '|' || is_current FROM edit_variants"),
            "ph1|original|NULL|NULL|1");
  // The thumbnail's 320x213 and 12 bytes come from the file itself. The preview has no file, so
  // its row falls back to the photo's 6000x4000 and a size of 0.
  EXPECT_EQ(value("SELECT group_concat(kind || '|' || algorithm || '|' || width || 'x' || height || '|' || file_path "
                  "|| '|' || file_size || '|' || quote(profile_digest), ',') FROM asset_representations "
                  "ORDER BY rowid"),
            "thumbnail|image_pipeline_v1|320x213|" + thumb.string() + "|12|NULL," +
                "display_proxy|image_pipeline_v1|6000x4000|" + (root / "abc-1400.jpg").string() + "|0|NULL");
  // New ids, and one time for every row of the run.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The pattern asks for a random UUID: the third group starts with 4 and the fourth with 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(value("SELECT id FROM edit_variants"), uuid));
  EXPECT_TRUE(std::regex_match(value("SELECT MIN(id) FROM asset_representations"), uuid));
  EXPECT_EQ(value("SELECT COUNT(DISTINCT id) FROM asset_representations"), "2");
  EXPECT_EQ(value("SELECT COUNT(DISTINCT created_at) FROM (SELECT created_at FROM edit_variants "
                  "UNION ALL SELECT created_at FROM asset_representations)"),
            "1");
  // The asset keeps the photo's creation time, while the variant and the representations carry the
  // time of the run.
  EXPECT_NE(value("SELECT created_at FROM edit_variants"), "2026-01-02T03:04:05+00:00");
}

TEST_F(AssetBackfill, PhotosWithTheSameContentInAProjectShareTheFirstOnesAsset) {
  add_photo("first", "p1", "same", "/a.jpg");
  add_photo("second", "p1", "same", "/b.jpg");
  add_photo("elsewhere", "p2", "same", "/c.jpg");
  add_photo("own", "p1", "other", "/d.jpg");
  backfill_asset_domain(*store);
  // The inner query sorts the rows before they are joined, so the expected text does not depend on
  // the order they were written in.
  EXPECT_EQ(value("SELECT group_concat(photo_id || '>' || asset_id, ',') FROM "
                  "(SELECT * FROM asset_aliases ORDER BY photo_id)"),
            "elsewhere>elsewhere,first>first,own>own,second>first");
  // The second photo adds an alias and nothing else: four photos give four aliases, but three
  // assets, three variants and two representations for each asset.
  EXPECT_EQ(counts(), "3,4,3,6");
}

TEST_F(AssetBackfill, TheFormatComesFromTheOriginalPathsLastDot) {
  // The format is the lower-cased text after the last dot, or the whole path when there is no dot.
  // Up to ten characters are kept: "/a/noext" has 8 and "tenletters" 10, while "verylongext" has
  // 11 and becomes "unknown". A dot in a folder name counts too, which gives "y/file".
  struct Case {
    const char* path;
    const char* format;
  } cases[] = {
      {"/shoot/IMG_1.JPG", "jpg"},   {"/shoot/scan.TiFF", "tiff"},     {"/shoot/raw.CR2", "cr2"},
      {"/a/NoExt", "/a/noext"},      {"/Users/someone/raw", "unknown"}, {"/shoot/trailing.", ""},
      {"/x.y/file", "y/file"},       {"/shoot/a.verylongext", "unknown"}, {"/shoot/b.tenletters", "tenletters"},
  };
  for (const auto& c : cases) add_photo(c.path, "p1", c.path, c.path);  // ids and contents apart by path
  backfill_asset_domain(*store);
  for (const auto& c : cases)
    EXPECT_EQ(value("SELECT format FROM source_assets WHERE id = '" + std::string(c.path) + "'"), c.format) << c.path;
}

TEST_F(AssetBackfill, TheLocatorEscapesThePathAsJson) {
  add_photo("q", "p1", "h", "/shoot/say \"hi\"\\x.jpg");
  backfill_asset_domain(*store);
  EXPECT_EQ(value("SELECT original_locator FROM source_assets"), R"([{"path":"/shoot/say \"hi\"\\x.jpg","kind":"file"}])");
  // Reading the path back through SQLite's own JSON parser shows that the escaped text stands for
  // the original path.
  EXPECT_EQ(value("SELECT json_extract(original_locator, '$[0].path') FROM source_assets"), "/shoot/say \"hi\"\\x.jpg");
}

TEST_F(AssetBackfill, EveryOpenFinishesWhatIsMissingAndWritesNothingMore) {
  // With no photos the run succeeds and leaves the four tables empty.
  backfill_asset_domain(*store);
  EXPECT_EQ(counts(), "0,0,0,0");
  add_photo("a", "p1", "h1", "/a.jpg");
  add_photo("b", "p1", "h2", "/b.jpg");
  backfill_asset_domain(*store);
  EXPECT_EQ(counts(), "2,2,2,4");
  // New ids are random, so rows that were deleted and made again would show up here even though
  // the counts stayed the same.
  const std::string ids_sql =
      "SELECT (SELECT group_concat(id) FROM (SELECT id FROM edit_variants ORDER BY id)) || '/' || "
      "(SELECT group_concat(id) FROM (SELECT id FROM asset_representations ORDER BY id))";
  const std::string first_ids = value(ids_sql);
  backfill_asset_domain(*store);
  EXPECT_EQ(value(ids_sql), first_ids);

  // This photo is added without calling the backfill; the next open has to pick it up.
  add_photo("c", "p1", "h3", "/c.jpg");
  store->close();
  store.emplace(Store::open(root / kDatabaseFileName));
  EXPECT_EQ(counts(), "3,3,3,6");
  const std::string after_open = value(ids_sql);
  store->close();
  store.emplace(Store::open(root / kDatabaseFileName));
  EXPECT_EQ(value(ids_sql), after_open);
}

TEST_F(AssetBackfill, AFailedPhotoStopsTheRunAndKeepsWhatWasDoneBefore) {
  // The order matters: this photo comes first and is finished before the run reaches the one that
  // fails.
  add_photo("done", "p1", "h1", "/a.jpg");
  add_photo("clash", "p1", "h2", "/b.jpg");
  // An asset already carries this photo's id but no alias points at it: its own asset cannot be made.
  store->lease().exec(
      "INSERT INTO source_assets (id, project_id, content_sha256, original_locator, file_size, width, height, "
      "created_at) VALUES ('clash', 'p1', 'other', '[]', 1, 1, 1, 't')");
  try {
    backfill_asset_domain(*store);
    FAIL() << "the backfill succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "DATABASE");
    // 1555 is SQLite's extended code for a primary key clash: 19 for a constraint, plus 6 times
    // 256.
    EXPECT_EQ(e.message(),
              "本地数据库操作失败：error returned from database: (code: 1555) UNIQUE constraint failed: source_assets.id");
  }
  EXPECT_EQ(value("SELECT group_concat(photo_id, ',') FROM asset_aliases"), "done");
  // The failed photo leaves no partial rows behind, while the alias of the photo before it stays.
  EXPECT_EQ(value("SELECT COUNT(*) FROM edit_variants WHERE asset_id = 'clash'"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM asset_representations WHERE asset_id = 'clash'"), "0");

  // The clashing row is still in the file, so the backfill that runs during an open fails again
  // and the open fails with it.
  store->close();
  try {
    Store::open(root / kDatabaseFileName);
    FAIL() << "the open succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "DATABASE");
  }
}

}  // namespace asset_backfill_test
