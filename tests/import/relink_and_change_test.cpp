// Relinking a photo to its moved original, and accepting an original whose content changed, with
// the asset rows brought in line.
#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/photo_fixture.h"
#include "import/resource_commands.h"
#include "store/project_view.h"
#include "support/project_fixture.h"
#include "support/store_values.h"
#include "support/temp_dir.h"

namespace halvesta::import {
namespace {

namespace fs = std::filesystem;
using testing::digest_of;
using testing::error_of;
using testing::prepared_photo;

// A project "p1" (revision 1 before any import) whose photos were imported through the import transaction, so that
// each has its asset rows; the originals exist on disk.
class PhotoWrites : public ::testing::Test {
 protected:
  // Each test gets a fixture of its own, so the literal revisions passed in the tests count writes
  // from 1: an import adds one, giving 2 after one add and 3 after two, and every accepted relink
  // or change adds one more.
  PhotoWrites() : store_(store::Store::open(dir_ / "projects.sqlite")) {
    testing::ProjectRow row;
    row.id = "p1";
    row.revision = 1;
    store::Lease db = store_.lease();
    testing::insert_project(db, row);
  }

  // Imports a real file whose prepared content is `content`.
  std::string add(const std::string& name, char content) {
    // The file is written first because fs::canonical throws on a path that does not exist. The
    // digest comes from the letter, not from reading the file, so two adds with the same letter
    // count as the same content. std::get throws if the import gave anything but Imported, which
    // fails the test at once.
    const fs::path file = dir_ / "originals" / name;
    testing::write_jpeg(file, 16, 12, content);
    return std::get<store::Imported>(import_photo(store_, "p1", prepared_photo(fs::canonical(file), digest_of(content))))
        .photoId;
  }
  // Describes a file already under originals, with a digest of the test's choosing. 80x60 and 5000
  // bytes differ from the 40x30 and 1000 that add() records, so a check can tell new values from
  // old ones.
  images::PreparedPhoto file_of(const std::string& name, char content) {
    return prepared_photo(fs::canonical(dir_ / "originals" / name), digest_of(content), 80, 60, 5000);
  }
  std::string value(const std::string& sql) { return testing::scalar(store_, sql); }
  std::int64_t revision() { return std::stoll(value("SELECT revision FROM projects WHERE id='p1'")); }
  // The asset the photo's alias points to. For a photo imported with content not seen before this
  // is the photo's own id, which several tests rely on.
  std::string asset_of(const std::string& photo) {
    return value("SELECT asset_id FROM asset_aliases WHERE photo_id='" + photo + "'");
  }
  // One text of tagged rows, so that two equal dumps show a refused write left these columns
  // alone. In SQLite || with a NULL gives NULL and group_concat skips it, so a nullable column
  // added to kAll needs a fallback value or its row drops out of the text.
  std::string dump() { return testing::scalar(store_, "SELECT group_concat(x,'\n') FROM (" + kAll + ")"); }

  // Every row a refused write could have touched.
  const std::string kAll =
      "SELECT 'pr|'||revision||updated_at AS x FROM projects UNION ALL "
      "SELECT 'ph|'||id||original_path||content_sha256||thumbnail_path||file_size FROM photos UNION ALL "
      "SELECT 'sa|'||id||content_sha256||original_locator FROM source_assets UNION ALL "
      "SELECT 'al|'||photo_id||asset_id FROM asset_aliases UNION ALL "
      "SELECT 'ev|'||id FROM command_events UNION ALL SELECT 'ar|'||id||file_path FROM asset_representations";

  // Declared before store_, so it is made first and destroyed last: the directory is there for as
  // long as the store is open.
  testing::TempDir dir_;
  store::Store store_;
};

// Stands in for the file dialog: an empty photo means the user cancelled. The photo is captured by
// value, but `calls` is a bare pointer and must outlive the picker.
RelinkPicker picks(std::optional<images::PreparedPhoto> photo, int* calls = nullptr) {
  return [photo, calls] {
    if (calls) ++*calls;
    return photo;
  };
}

TEST_F(PhotoWrites, RelinkToAByteIdenticalCopyElsewhere) {
  const std::string id = add("a.jpg", 'a');
  // Taken before the relink to show that only the photo's path moves, while the asset keeps the
  // locator it was imported with.
  const std::string assets = value("SELECT group_concat(original_locator) FROM source_assets");
  fs::create_directories(dir_ / "moved");
  fs::copy_file(dir_ / "originals" / "a.jpg", dir_ / "moved" / "renamed.jpg");
  // The same letter as the import gives the same digest, which is what a relink requires of the
  // picked file.
  images::PreparedPhoto copy = prepared_photo(fs::canonical(dir_ / "moved" / "renamed.jpg"), digest_of('a'));

  const std::optional<store::Project> view = relink_photo(store_, "p1", id, 2, picks(copy));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->revision, 3);
  ASSERT_EQ(view->photos.size(), 1u);
  EXPECT_EQ(view->photos[0].originalPath, copy.original_path.string());
  EXPECT_EQ(view->photos[0].name, "a.jpg");  // the recorded file name stays
  EXPECT_EQ(view->photos[0].thumbnailPath, copy.thumbnail_path.string());
  EXPECT_EQ(value("SELECT group_concat(original_locator) FROM source_assets"), assets);
  EXPECT_EQ(value("SELECT actor_type||'|'||command_type||'|'||stored_text(before_json)||'|'||stored_text(after_json)||'|'||"
                  "json_extract(command_json,'$.command.type') FROM command_events WHERE command_type='relink'"),
            "human|relink|{\"originalPath\":\"" + (fs::canonical(dir_ / "originals" / "a.jpg")).string() +
                "\"}|{\"originalPath\":\"" + copy.original_path.string() + "\"}|RelinkPhoto");
  // The two logs name the same actor differently: "human" in command_events, "user" in
  // decision_events.
  EXPECT_EQ(value("SELECT actor FROM decision_events WHERE event_type='relink'"), "user");

  // The very path already recorded is accepted like any other.
  EXPECT_TRUE(relink_photo(store_, "p1", id, 3, picks(copy)).has_value());
  // Relinking to the same path is still a write, so the revision goes from 3 to 4.
  EXPECT_EQ(revision(), 4);
}

// The three relinks build on each other and their order matters: the first finds no view to
// compare with, and only the last can be answered with changes. The closing flag asks for changes
// where they can be given.
TEST_F(PhotoWrites, RelinkTextIsTheWholeViewOrWhatItChanged) {
  const std::string id = add("a.jpg", 'a');
  add("b.jpg", 'b');
  fs::create_directories(dir_ / "moved");
  // Three copies with the same content, so that each relink has a path of its own to look for in
  // the reply.
  for (const char* name : {"one.jpg", "two.jpg", "three.jpg"})
    fs::copy_file(dir_ / "originals" / "a.jpg", dir_ / "moved" / name);
  const auto copy = [&](const char* name) {
    return prepared_photo(fs::canonical(dir_ / "moved" / name), digest_of('a'));
  };
  EXPECT_EQ(relink_photo_text(store_, "p1", id, revision(), picks(std::nullopt), true), "null");  // cancelled

  // No kept view to measure the changes against yet: the whole compact view.
  const std::int64_t first = revision();
  // With two imports `first` is 3, so the three relinks expect 3, 4 and 5 and leave the project at
  // 6.
  json::Value reply = json::parse(relink_photo_text(store_, "p1", id, first, picks(copy("one.jpg")), true));
  EXPECT_TRUE(reply["changes"].is_null());
  EXPECT_EQ(reply["project"]["revision"], first + 1);
  EXPECT_EQ(reply["project"]["photos"][0]["originalPath"], copy("one.jpg").original_path.string());
  EXPECT_EQ(reply["project"]["events"][0]["kind"], "relink");
  EXPECT_TRUE(reply["project"]["events"][0]["nextJson"].is_null());

  // The whole view, written as the view's own record is.
  const std::string whole = relink_photo_text(store_, "p1", id, first + 1, picks(copy("two.jpg")), false);
  // The snapshot is read after the relink, so the reply must already show the state the write left
  // behind, revision 5.
  EXPECT_EQ(whole, json::write(store::to_json(store::snapshot(store_, "p1", false))));

  // What the relink changed in the view it was made on: the one photo and the one event.
  reply = json::parse(relink_photo_text(store_, "p1", id, first + 2, picks(copy("three.jpg")), true));
  ASSERT_TRUE(reply["project"].is_null()) << json::write(reply);
  const json::Value& changes = reply["changes"];
  EXPECT_EQ(changes["projectId"], "p1");
  // The revision the changes apply on top of: 5 here, leading to 6. A receiver needs a view at
  // exactly that revision to apply them.
  EXPECT_EQ(changes["baseRevision"], first + 2);
  EXPECT_EQ(changes["revision"], first + 3);
  // Counts all photos of the project, while `photos` lists just the one that changed.
  EXPECT_EQ(changes["photoCount"], 2);
  ASSERT_EQ(changes["photos"].size(), 1u);
  EXPECT_EQ(changes["photos"][0]["id"], id);
  EXPECT_EQ(changes["photos"][0]["originalPath"], copy("three.jpg").original_path.string());
  ASSERT_EQ(changes["events"].size(), 1u);
  EXPECT_EQ(changes["events"][0]["kind"], "relink");
  EXPECT_EQ(changes["events"][0]["contextJson"], "{}");
  // An unchanged sequence is left out of the changes altogether.
  EXPECT_FALSE(changes.contains("sequence"));
  EXPECT_EQ(revision(), first + 3);
}

TEST_F(PhotoWrites, RelinkRefusalsChangeNothing) {
  const std::string id = add("a.jpg", 'a');
  {
    // A second project without photos, so that a photo id can be real and still not belong to the
    // project asked for.
    testing::ProjectRow other;
    other.id = "p2";
    store::Lease db = store_.lease();
    testing::insert_project(db, other);
  }
  const images::PreparedPhoto same = file_of("a.jpg", 'a');
  // Same path, other digest: the mismatch is decided by content and not by where the file lies.
  const images::PreparedPhoto other_content = file_of("a.jpg", 'z');
  const std::string before = dump();

  int calls = 0;
  EXPECT_FALSE(relink_photo(store_, "p1", id, 2, picks(std::nullopt, &calls)).has_value());  // cancelled
  const struct {
    std::string project;
    std::string photo;
    std::int64_t expected;
    images::PreparedPhoto picked;
    std::string code;
    std::string message;
  } cases[] = {
      {"p1", id, 2, other_content, "HASH_MISMATCH", "所选文件与原图指纹不同"},
      {"p1", id, 1, other_content, "HASH_MISMATCH", "所选文件与原图指纹不同"},  // before the revision check
      {"p1", id, 1, same, "REVISION_CONFLICT", "项目已更新，请重新加载"},
      {"p1", "made-up", 2, same, "NOT_FOUND", "照片不在该项目中"},
      {"p2", id, 1, same, "NOT_FOUND", "照片不在该项目中"},
      {"nope", id, 1, same, "NOT_FOUND", "项目不存在"},
  };
  // The cases also fix the order of checks: project and photo first, then the dialog, then the
  // digest, then the revision. The second case has both a wrong digest and a stale revision and
  // must report the digest.
  for (const auto& c : cases) {
    const AppError e = error_of([&] { relink_photo(store_, c.project, c.photo, c.expected, picks(c.picked, &calls)); });
    EXPECT_EQ(e.code(), c.code) << c.project << " " << c.photo << " " << c.expected;
    EXPECT_EQ(e.message(), c.message);
  }
  // One call from the cancelled relink and one from each of the first three cases; the three
  // NOT_FOUND cases are refused before the picker runs.
  EXPECT_EQ(calls, 4);  // no dialog for a photo outside the project
  EXPECT_EQ(dump(), before);

  // A plain exception out of the picker reaches the caller as an AppError with code BACKGROUND and
  // the exception's own text.
  const AppError worker = error_of([&] {
    relink_photo(store_, "p1", id, 2, [] () -> std::optional<images::PreparedPhoto> { throw std::runtime_error("gone"); });
  });
  EXPECT_EQ(worker.code(), "BACKGROUND");
  EXPECT_EQ(worker.message(), "gone");
}

TEST_F(PhotoWrites, AcceptingAChangeRewritesAnAssetUsedByThisPhotoOnly) {
  const std::string id = add("a.jpg", 'a');
  {
    store::Lease db = store_.lease();
    // A judgement and a place in the sequence, set directly so the revision stays 2, to show below
    // that new content does not reset them.
    db.exec("UPDATE photo_decisions SET status='keep',rating=4,user_note='n' WHERE photo_id='" + id + "'");
    db.exec("INSERT INTO sequence_items VALUES('p1','" + id + "',0,'2024-01-01T00:00:00+00:00')");
  }
  const std::string variant = value("SELECT id FROM edit_variants");
  images::PreparedPhoto changed = file_of("a.jpg", 'b');
  // A real 30x20 thumbnail on disk. The representation row is expected to hold this size and not
  // the 80x60 of the prepared photo.
  testing::write_jpeg(changed.thumbnail_path, 30, 20);

  const store::Project view = apply_photo_change(store_, "p1", id, 2, changed);
  EXPECT_EQ(view.revision, 3);
  ASSERT_EQ(view.photos.size(), 1u);
  EXPECT_EQ(view.photos[0].contentSha256, digest_of('b'));
  EXPECT_EQ(view.photos[0].width, 80);
  EXPECT_EQ(view.photos[0].fileSize, 5000);
  EXPECT_EQ(view.photos[0].status, "keep");
  EXPECT_EQ(view.photos[0].rating, 4);
  EXPECT_EQ(view.sequence, std::vector<std::string>{id});

  // Same asset id, new content; variants kept; representations updated in place.
  EXPECT_EQ(asset_of(id), id);
  EXPECT_EQ(value("SELECT content_sha256||'|'||file_size||'|'||width||'|'||format||'|'||"
                  "(source_hash_verified_at IS NOT NULL) FROM source_assets"),
            digest_of('b') + "|5000|80|jpg|1");
  // The single id from before the change: the variant was neither replaced nor joined by another.
  EXPECT_EQ(value("SELECT group_concat(id) FROM edit_variants"), variant);
  EXPECT_EQ(value("SELECT group_concat(kind||':'||width||'x'||height||':'||file_path,' ') FROM "
                  "(SELECT * FROM asset_representations ORDER BY rowid)"),
            "thumbnail:30x20:" + changed.thumbnail_path.string() + " display_proxy:80x60:" +
                changed.preview_path.string());
  // The event's own type is content_apply although the command stored in it is RelinkPhoto, so a
  // query has to pick the right one. The old values are those add() recorded.
  EXPECT_EQ(value("SELECT command_type||'|'||json_extract(command_json,'$.command.type')||'|'||stored_text(before_json) FROM "
                  "command_events WHERE command_type='content_apply'"),
            "content_apply|RelinkPhoto|{\"fileSize\":1000,\"height\":30,\"sha256\":\"" + digest_of('a') +
                "\",\"width\":40}");
  EXPECT_EQ(value("SELECT json_extract(stored_text(after_json),'$.path') FROM command_events WHERE command_type='content_apply'"),
            changed.original_path.string());
}

TEST_F(PhotoWrites, ChangeOfAPhotoSharingItsAssetGetsANewAsset) {
  const std::string first = add("a.jpg", 'a');
  const std::string second = add("copy.jpg", 'a');  // same content: shares the first's asset
  ASSERT_EQ(asset_of(second), first);

  // Rewriting the shared asset in place would change the first photo's content as well, so the
  // second photo is moved to an asset of its own.
  apply_photo_change(store_, "p1", second, 3, file_of("copy.jpg", 'c'));
  const std::string moved = asset_of(second);
  EXPECT_NE(moved, first);
  EXPECT_EQ(asset_of(first), first);
  EXPECT_EQ(value("SELECT content_sha256 FROM source_assets WHERE id='" + first + "'"), digest_of('a'));
  EXPECT_EQ(value("SELECT content_sha256 FROM source_assets WHERE id='" + moved + "'"), digest_of('c'));
  // Name and flag run together: a variant called "original" with is_current 1. A new asset needs
  // its own, as the old one's variants stay with the first photo.
  EXPECT_EQ(value("SELECT name||is_current FROM edit_variants WHERE asset_id='" + moved + "'"), "original1");
  EXPECT_EQ(value("SELECT group_concat(kind) FROM (SELECT kind FROM asset_representations WHERE asset_id='" + moved +
                  "' ORDER BY rowid)"),
            "thumbnail,display_proxy");
}

TEST_F(PhotoWrites, ChangeToAnotherPhotosContentMovesTheAlias) {
  const std::string first = add("a.jpg", 'a');
  const std::string second = add("b.jpg", 'b');
  const std::int64_t assets = testing::scalar_int(store_, "SELECT COUNT(*) FROM source_assets");

  // Content 'b' already has an asset, the one made for b.jpg, so the alias is pointed there.
  apply_photo_change(store_, "p1", first, 3, file_of("a.jpg", 'b'));
  EXPECT_EQ(asset_of(first), second);
  // The old asset stays, now without alias; nothing new is made.
  EXPECT_EQ(value("SELECT content_sha256 FROM source_assets WHERE id='" + first + "'"), digest_of('a'));
  EXPECT_EQ(testing::scalar_int(store_, "SELECT COUNT(*) FROM source_assets"), assets);
}

TEST_F(PhotoWrites, PhotoWithoutAliasGetsOne) {
  const std::string lone = add("a.jpg", 'a');
  const std::string other = add("b.jpg", 'b');
  {
    store::Lease db = store_.lease();
    // Removes the aliases of both photos while their assets stay, so each change below has to work
    // without one.
    db.exec("DELETE FROM asset_aliases");
  }
  apply_photo_change(store_, "p1", lone, 3, file_of("a.jpg", 'c'));
  EXPECT_EQ(value("SELECT content_sha256 FROM source_assets WHERE id='" + asset_of(lone) + "'"), digest_of('c'));
  // The change before raised the revision to 4. Content 'c' has an asset by now, so this photo is
  // given an alias to it.
  apply_photo_change(store_, "p1", other, 4, file_of("b.jpg", 'c'));
  EXPECT_EQ(asset_of(other), asset_of(lone));
}

TEST_F(PhotoWrites, ChangeRefusalsChangeNothing) {
  const std::string id = add("a.jpg", 'a');
  add("b.jpg", 'b');
  const std::string before = dump();
  // Each case isolates one check. The first differs from the record in size and dimensions but not
  // in digest, and still counts as unchanged; the second has the right revision but another
  // photo's path; the third is only stale, as two imports make the revision 3.
  const struct {
    std::string photo;
    std::int64_t expected;
    images::PreparedPhoto file;
    std::string code;
    std::string message;
  } cases[] = {
      // Nothing to accept: checked before the revision.
      {id, 1, file_of("a.jpg", 'a'), "CONFLICT", "这条记录已经是文件现在的内容，无需更新"},
      {id, 3, file_of("b.jpg", 'c'), "CONFLICT", "所选文件不是这张照片的原图"},
      {id, 2, file_of("a.jpg", 'c'), "REVISION_CONFLICT", "项目已更新，请重新加载"},
      {"made-up", 3, file_of("a.jpg", 'c'), "NOT_FOUND", "照片不属于项目"},
  };
  for (const auto& c : cases) {
    const AppError e = error_of([&] { apply_photo_change(store_, "p1", c.photo, c.expected, c.file); });
    EXPECT_EQ(e.code(), c.code) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
  fs::remove(dir_ / "originals" / "a.jpg");
  // These are the arguments of the second case, which gave CONFLICT while a.jpg existed, so the
  // missing original is noticed before the paths are compared. b.jpg is used because file_of
  // throws for a file that is gone.
  const AppError missing = error_of([&] { apply_photo_change(store_, "p1", id, 3, file_of("b.jpg", 'c')); });
  EXPECT_EQ(missing.code(), "ORIGINAL_MISSING");
  EXPECT_EQ(missing.message(), "原图已失联，请先重新定位这张照片");
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace halvesta::import
