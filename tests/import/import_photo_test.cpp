// Importing one prepared original into a project: the rows of a new photo and its asset, the
// recognition of known paths, and the refusals.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/digest.h"
#include "support/errors.h"
#include "support/photo_fixture.h"
#include "import/importer.h"
#include "import/resource_commands.h"
#include "store/kept_view.h"
#include "support/files.h"
#include "support/process.h"
#include "support/project_fixture.h"
#include "support/project_store.h"
#include "support/store_values.h"
#include "support/temp_dir.h"

namespace halvesta::import {
namespace {

namespace fs = std::filesystem;
using testing::digest_of;
using testing::error_of;
using testing::prepared_photo;
using testing::scalar;

// A project counts as archived when deleted_at is set. The lease ends with the function, which
// leaves the store free for the import that follows.
void add_project(store::Store& store, const std::string& id, std::int64_t revision = 1, bool archived = false) {
  testing::ProjectRow row;
  row.id = id;
  row.revision = revision;
  if (archived) row.deleted_at = "2024-06-01T00:00:00+00:00";
  store::Lease db = store.lease();
  testing::insert_project(db, row);
}

// Writes the row directly and past the import, which allows states an import would not produce,
// such as two photos with the same path. The project is fixed to p1.
void add_photo(store::Store& store, const std::string& id, std::int64_t index, const fs::path& path,
               const std::string& sha256) {
  testing::PhotoRow row;
  row.id = id;
  row.project_id = "p1";
  row.import_index = index;
  row.original_path = path.string();
  row.content_sha256 = sha256;
  store::Lease db = store.lease();
  testing::insert_photo(db, row);
}

class ImportPhoto : public ::testing::Test {
 protected:
  // Starting at revision 7 makes each written import visible as a step: one gives 8, two give 9.
  ImportPhoto() : store_(store::Store::open(dir_ / "projects.sqlite")) { add_project(store_, "p1", 7); }

  // The digest comes from the single letter, so equal letters mean equal content whatever the file
  // name. The file itself need not exist; the row checks further down expect 40 × 30 pixels and
  // 1000 bytes for such a photo.
  images::PreparedPhoto photo(const std::string& name, char content) {
    return prepared_photo(dir_ / "originals" / name, digest_of(content));
  }
  // Takes the lease for the length of the query. A test with a JobWriter that still holds it must
  // first pause or settle the writer, or the query fails.
  std::int64_t rows(const std::string& sql) {
    store::Lease db = store_.lease();
    return testing::scalar_int(db, sql);
  }
  std::string value(const std::string& sql) { return scalar(store_, sql); }

  // Declared before store_, because the constructor opens the database inside this folder. Members
  // are destroyed in reverse order, so the store goes before its folder.
  testing::TempDir dir_;
  store::Store store_;
};

TEST_F(ImportPhoto, LeavesTheConnectionSyncingAndCheckpointingForTheCommitsAfterIt) {
  // The import's own commit neither syncs nor checkpoints; the commits after it, failed or not, do.
  const images::PreparedPhoto ok = photo("a.jpg", 'a');
  ASSERT_TRUE(std::holds_alternative<store::Imported>(import_photo(store_, "p1", ok)));
  // The failed import comes second on purpose: the settings read below must hold after a refusal
  // as well as after a success.
  EXPECT_EQ(error_of([&] { import_photo(store_, "nope", photo("c.jpg", 'c')); }).code(), "NOT_FOUND");
  EXPECT_EQ(rows("PRAGMA synchronous"), 2);  // FULL
  // 1000 pages is SQLite's default. Both settings belong to the connection and not to the file, so
  // they are read through the same store.
  EXPECT_EQ(rows("PRAGMA wal_autocheckpoint"), 1000);
}

// A job's writer keeps the store's one lease from photo to photo, lets in whoever asks before its
// next photo, and gives the lease back with the usual commit settings, also after a refusal.
TEST_F(ImportPhoto, JobWriterKeepsTheLeaseBetweenPhotosUntilSomebodyAsks) {
  JobWriter writer(store_, "p1");
  auto import = [&](const std::string& name, char content) {
    return writer.import(PreparedImport{photo(name, content), {}});
  };
  ASSERT_TRUE(std::holds_alternative<store::Imported>(import("a.jpg", 'a')));
  ASSERT_TRUE(std::holds_alternative<store::Imported>(import("b.jpg", 'b')));
  // Still held by this thread between the photos.
  EXPECT_EQ(error_of([&] { store_.lease(); }).code(), "DATABASE");

  std::int64_t photos_seen = -1;
  std::thread other([&] {
    store::Lease db = store_.lease();
    photos_seen = testing::scalar_int(db, "SELECT COUNT(*) FROM photos");
  });
  // Waits until the other thread is really queued. Without this the third photo could be written
  // before anybody asks, and the thread would then count 3 photos instead of 2.
  ASSERT_TRUE(testing::wait_for([&] { return store_.queued() == 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(std::holds_alternative<store::Imported>(import("c.jpg", 'c')));
  // Joining first makes it safe to read photos_seen, which the other thread writes.
  other.join();
  EXPECT_EQ(photos_seen, 2);  // let in before the third photo

  // A refused photo gives the lease back; the next one takes it again.
  EXPECT_EQ(error_of([&] { import(std::string("caf\xe9.jpg"), 'x'); }).code(), "INVALID_PATH");
  // This query gets the lease at all because the refusal gave it back; it also shows that the
  // refused photo left no row.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM photos"), 3);
  ASSERT_TRUE(std::holds_alternative<store::Skipped>(import("c.jpg", 'c')));
  // The skipped photo took the lease again, so it has to be released before the queries below.
  writer.pause();
  EXPECT_EQ(rows("PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(rows("PRAGMA wal_autocheckpoint"), 1000);
  // The numbers run without a gap: neither the refused photo nor the skipped one used up an import
  // index.
  EXPECT_EQ(value("SELECT group_concat(import_index||filename,' ') FROM (SELECT * FROM photos ORDER BY import_index)"),
            "1a.jpg 2b.jpg 3c.jpg");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM command_events WHERE source='system_import'"), 3);
  // Three imported photos raise the revision from 7 to 10; the refusal and the skip add nothing.
  EXPECT_EQ(value("SELECT revision FROM projects WHERE id='p1'"), "10");
}

// The job's commits reach the database file while the job goes on, not only at the next formal
// commit, and its end leaves the lease free.
TEST_F(ImportPhoto, JobWriterCheckpointsTheLogBesideTheJob) {
  const fs::path database = dir_ / "projects.sqlite";
  const std::uintmax_t before = fs::file_size(database);
  JobWriter writer(store_, "p1");
  for (int i = 0; i < 32; ++i) {
    // Path and digest both come from the counter, so each photo is new and leads to a commit of
    // its own.
    images::PreparedPhoto p = prepared_photo(dir_ / "originals" / (std::to_string(i) + ".jpg"),
                                             base::sha256_hex(std::to_string(i)));
    ASSERT_TRUE(std::holds_alternative<store::Imported>(writer.import(PreparedImport{p, {}})));
  }
  // The writer is neither paused nor settled yet, so growth seen here happened while the job was
  // still open. The copying runs beside the job, hence a wait and not a single look.
  EXPECT_TRUE(testing::wait_for([&] { return fs::file_size(database) > before; }, std::chrono::seconds(20)));
  // Ends the job's hold on the store, which the count on the next line needs.
  writer.settle();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM photos"), 32);
}

// A long job keeps the log within its bound, and the project's kept view through it: the log is
// truncated on the store's own connection (a truncation by the connection beside would count as
// another connection's change and drop what the store keeps).
TEST_F(ImportPhoto, AJobKeepsTheLogBoundedAndTheKeptViewKept) {
  {
    store::Lease db = store_.lease();
    // The view must exist before the job starts, otherwise there would be nothing to lose. The
    // braces give the lease back before the writer takes it.
    store::kept_view(db, "p1", std::nullopt);
  }
  const fs::path log = dir_ / "projects.sqlite-wal";
  std::uintmax_t largest = 0;
  JobWriter writer(store_, "p1");
  for (int i = 0; i < 600; ++i) {
    images::PreparedPhoto p = prepared_photo(dir_ / "originals" / (std::to_string(i) + ".jpg"),
                                             base::sha256_hex(std::to_string(i)));
    ASSERT_TRUE(std::holds_alternative<store::Imported>(writer.import(PreparedImport{p, {}})));
    // Measured after each photo, because the log shrinks again when it is truncated and its size
    // at the end would say nothing about the peak.
    largest = std::max(largest, fs::file_size(log));
  }
  writer.settle();
  // Without the truncation the log holds every commit: about 90 MiB.
  EXPECT_LT(largest, 32u << 20) << largest;
  store::Lease db = store_.lease();
  // A stamp other than 0 shows that the view survived the job; the next line checks that it also
  // took in the 600 new photos.
  EXPECT_NE(store::kept_stamp(db, "p1"), 0u);
  EXPECT_EQ(store::kept_view(db, "p1", std::nullopt)->photos.size(), 600u);
}

// A job reports a photo imported only once its commit is on the disk: with the log cut back to what
// the last sync before the report had written (an approximated power loss), every photo the report
// counts is still in the store.
TEST_F(ImportPhoto, AJobReportsOnlyPhotosWhoseCommitsAreOnTheDisk) {
  const fs::path database = dir_ / "projects.sqlite";
  const fs::path log = dir_ / "projects.sqlite-wal";
  // The log starts empty, so what a sync began with is all that was written before it.
  store_.lease().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::mutex mu;
  std::uintmax_t synced = 0;
  // The callback and the progress step may run on different threads, so the byte count is guarded
  // by mu. Keeping the maximum means a smaller later value cannot lower it.
  store::observe_log_syncs([&](std::uintmax_t bytes) {
    std::lock_guard lock(mu);
    synced = std::max(synced, bytes);
  });
  // Fewer photos than a checkpoint pass waits for: the database file stays as it is meanwhile.
  for (int i = 0; i < 20; ++i) testing::write_file(dir_ / "shoot" / (std::to_string(i) + ".jpg"), "x");
  struct Lost {
    std::size_t reported;
    std::int64_t kept;
  };
  std::vector<Lost> losses;
  // Shared because several step functions hold the writer, so it lives as long as the last of
  // them.
  auto writer = std::make_shared<JobWriter>(store_, "p1");
  JobSteps steps;
  steps.prepare = [](const fs::path& file) {
    // Takes the digest from the file name and not from the content. The files all hold the same
    // byte and would otherwise count as one content.
    return PreparedImport{prepared_photo(file, base::sha256_hex(file.filename().string())), {}};
  };
  steps.import = [writer](const PreparedImport& photo) { return writer->import(photo); };
  steps.pause = [writer] { writer->pause(); };
  steps.settle = [writer] { writer->settle(); };
  // Hands the report to the writer, which runs it after a sync. This is the link under test:
  // reporting directly would count photos whose commits may still be missing from the disk.
  steps.durable = [writer](std::function<void()> report) { writer->after_sync(std::move(report)); };
  steps.progress = [&](const store::ImportJob& job) {
    // Reports from before the first import or after the end have no photo at risk during the job,
    // so they are left out.
    if (job.status != "running" || job.imported == 0) return;
    std::uintmax_t bytes = 0;
    {
      // The lock covers just the read of the number; copying the files under it would hold up the
      // sync callback.
      std::lock_guard lock(mu);
      bytes = synced;
    }
    testing::TempDir lost("halvesta-power-loss");
    fs::copy_file(database, lost / "projects.sqlite");
    // Cuts the log to the synced length. When the copy is opened, SQLite recovers the complete
    // commits from it and ignores a partial one at the end, as after a real power loss.
    testing::write_file(lost / "projects.sqlite-wal", testing::read_file(log).substr(0, bytes));
    store::Store after = store::Store::open_pool(lost / "projects.sqlite");
    // Pairs what the report claimed with what the recovered copy holds. The comparison waits until
    // the job is over.
    losses.push_back({job.imported, testing::scalar_int(after, "SELECT COUNT(*) FROM photos WHERE project_id='p1'")});
    after.close();
  };
  ImportManager manager(2, std::chrono::milliseconds(0));
  manager.start("p1", {dir_ / "shoot"}, steps);
  // An assertion that stops the test, because the list of losses may still be growing while the
  // job runs.
  ASSERT_TRUE(manager.wait_idle(std::chrono::seconds(120)));
  // The observer refers to local variables of this test, so it is removed before they go out of
  // scope.
  store::observe_log_syncs(nullptr);
  // With no report recorded the loop below would pass without having checked anything.
  ASSERT_FALSE(losses.empty());
  // More photos than reported is fine, since a commit can reach the disk before its report is
  // made. Fewer means a report came too early.
  for (const Lost& l : losses) EXPECT_GE(l.kept, static_cast<std::int64_t>(l.reported)) << l.reported;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM photos"), 20);
}

TEST_F(ImportPhoto, NewPhotoGetsItsRowsItsMasterAssetAndOneSystemEvent) {
  images::PreparedPhoto p = photo("a.JPG", 'a');
  // Real derived files, each with its own size, so that the recorded dimensions can be told from
  // the original's 40 × 30.
  testing::write_jpeg(p.thumbnail_path, 32, 20);
  testing::write_jpeg(p.preview_path, 64, 40);
  const store::ImportOutcome outcome = import_photo(store_, "p1", p);
  ASSERT_TRUE(std::holds_alternative<store::Imported>(outcome));
  const std::string id = std::get<store::Imported>(outcome).photoId;

  EXPECT_EQ(value("SELECT revision FROM projects WHERE id='p1'"), "8");
  EXPECT_EQ(value("SELECT import_index||'|'||original_path||'|'||filename||'|'||file_size||'|'||width||'|'||height||"
                  "'|'||orientation FROM photos WHERE id='" + id + "'"),
            "1|" + p.original_path.string() + "|a.JPG|1000|40|30|1");
  // In SQL a NULL operand turns the whole concatenation into NULL, so columns that may be empty go
  // through IFNULL.
  EXPECT_EQ(value("SELECT status||rating||user_note||IFNULL(book_mark,'-') FROM photo_decisions WHERE photo_id='" +
                  id + "'"),
            "undecided0-");
  // The asset of a new content takes the photo's id.
  EXPECT_EQ(value("SELECT id||'|'||format||'|'||IFNULL(source_profile_digest,'NULL')||'|'||"
                  "IFNULL(source_hash_verified_at,'NULL')||'|'||original_locator FROM source_assets"),
            id + "|jpg|NULL|NULL|[{\"path\":\"" + p.original_path.string() + "\",\"kind\":\"file\"}]");
  EXPECT_EQ(value("SELECT asset_id||name||is_current FROM edit_variants"), id + "original1");
  // The byte size depends on the encoder, so only its being above 0 is compared, which SQLite
  // writes as 1. Ordering by rowid fixes the order of insertion, thumbnail first.
  EXPECT_EQ(value("SELECT group_concat(kind||':'||width||'x'||height||':'||(file_size>0)||':'||algorithm,' ') FROM "
                  "(SELECT * FROM asset_representations ORDER BY rowid)"),
            "thumbnail:32x20:1:image_pipeline_v1 display_proxy:64x40:1:image_pipeline_v1");
  EXPECT_EQ(value("SELECT asset_id FROM asset_aliases WHERE photo_id='" + id + "'"), id);

  // The state before is the JSON text null and not an SQL NULL, as there was no photo. The two
  // revisions enclose the single step from 7 to 8.
  EXPECT_EQ(value("SELECT actor_type||'|'||source||'|'||command_type||'|'||stored_text(before_json)||'|'||"
                  "project_revision_before||'|'||project_revision_after FROM command_events"),
            "system|system_import|import|null|7|8");
  // The text is compared as a whole, so the order of the keys and the absence of spaces are part
  // of what is checked.
  EXPECT_EQ(value("SELECT stored_text(after_json) FROM command_events"),
            "{\"hash\":\"" + digest_of('a') + "\",\"index\":1,\"originalPath\":\"" + p.original_path.string() +
                "\",\"photoId\":\"" + id + "\"}");
  EXPECT_EQ(value("SELECT json_extract(command_json,'$.command.type') FROM command_events"), "ImportPhoto");
  EXPECT_EQ(value("SELECT actor||'|'||event_type||'|'||photo_id FROM decision_events"), "system|import|" + id);
}

TEST_F(ImportPhoto, KnownPathIsSkippedOrReportedAsChangeWithoutWriting) {
  images::PreparedPhoto first = photo("a.jpg", 'a');
  const std::string id = std::get<store::Imported>(import_photo(store_, "p1", first)).photoId;
  const std::string events = value("SELECT COUNT(*) FROM command_events");

  // The same path with the same digest is recognised, and the outcome names the photo already
  // stored.
  const store::ImportOutcome same = import_photo(store_, "p1", first);
  ASSERT_TRUE(std::holds_alternative<store::Skipped>(same));
  EXPECT_EQ(std::get<store::Skipped>(same).photoId, id);

  // Same path, other digest: nothing is replaced here. The caller gets the old and new values side
  // by side, and the stored photo keeps its own.
  images::PreparedPhoto edited = prepared_photo(first.original_path, digest_of('b'), 50, 60, 2000);
  const store::ImportOutcome changed = import_photo(store_, "p1", edited);
  ASSERT_TRUE(std::holds_alternative<store::Changed>(changed));
  const store::PhotoChange& c = std::get<store::Changed>(changed).change;
  EXPECT_EQ(c.photoId, id);
  EXPECT_EQ(c.path, first.original_path.string());
  EXPECT_EQ(c.filename, "a.jpg");
  EXPECT_EQ(c.previousSha256, digest_of('a'));
  EXPECT_EQ(c.incomingSha256, digest_of('b'));
  EXPECT_EQ(std::vector<std::int64_t>({c.previousWidth, c.previousHeight, c.previousSize}),
            std::vector<std::int64_t>({40, 30, 1000}));
  EXPECT_EQ(std::vector<std::int64_t>({c.incomingWidth, c.incomingHeight, c.incomingSize}),
            std::vector<std::int64_t>({50, 60, 2000}));

  // Still 8, the value after the first import; neither the skip nor the reported change counts as
  // a write.
  EXPECT_EQ(value("SELECT revision FROM projects"), "8");
  EXPECT_EQ(value("SELECT COUNT(*) FROM command_events"), events);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM photos"), 1);
}

TEST_F(ImportPhoto, MatchingContentWinsOverTheNewerPhotoOfTheSamePath) {
  const fs::path path = dir_ / "originals" / "a.jpg";
  // Both rows have the same path and differ in digest and index; the higher index makes "new" the
  // newer one.
  add_photo(store_, "old", 1, path, digest_of('a'));
  add_photo(store_, "new", 2, path, digest_of('b'));
  // The digest belongs to the older photo. If the newest row were taken first, this would come
  // back as a change and not as a skip.
  const store::ImportOutcome outcome = import_photo(store_, "p1", prepared_photo(path, digest_of('a')));
  ASSERT_TRUE(std::holds_alternative<store::Skipped>(outcome));
  EXPECT_EQ(std::get<store::Skipped>(outcome).photoId, "old");
  // Other content under that path is measured against the newest photo.
  const store::ImportOutcome other = import_photo(store_, "p1", prepared_photo(path, digest_of('c')));
  EXPECT_EQ(std::get<store::Changed>(other).change.photoId, "new");
}

TEST_F(ImportPhoto, SameContentUnderAnotherPathSharesTheMasterAsset) {
  const std::string first = std::get<store::Imported>(import_photo(store_, "p1", photo("a.jpg", 'a'))).photoId;
  const std::string second = std::get<store::Imported>(import_photo(store_, "p1", photo("copy.jpg", 'a'))).photoId;
  EXPECT_EQ(value("SELECT import_index FROM photos WHERE id='" + second + "'"), "2");
  // The asset carries the first photo's id because it was created with that photo; the copy is
  // merely linked to it.
  EXPECT_EQ(value("SELECT asset_id FROM asset_aliases WHERE photo_id='" + second + "'"), first);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM source_assets"), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM edit_variants"), 1);
  // The two representations belong to the shared asset, so the second photo adds none, whereas
  // each photo has a decision row of its own.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM asset_representations"), 2);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM photo_decisions"), 2);
  EXPECT_EQ(value("SELECT revision FROM projects"), "9");
}

TEST_F(ImportPhoto, FormatComesFromTheFileNameExtension) {
  const struct {
    std::string name;
    // The extension is stored in lower case. Ten characters are kept and eleven become "unknown",
    // while a name with no dot, or with just a leading one, has no format.
    std::string format;
  } cases[] = {{"noext", ""}, {"IMG.JPG", "jpg"}, {"x.Tiff", "tiff"}, {".hidden", ""}, {"a.abcdefghijk", "unknown"},
               {"a.abcdefghij", "abcdefghij"}};
  char content = 'a';
  for (const auto& c : cases) {
    // A new letter for each case gives each photo its own asset. With equal content the later
    // photos would share the first asset, and the lookup by photo id would find nothing.
    const auto outcome = import_photo(store_, "p1", photo(c.name, content++));
    const std::string id = std::get<store::Imported>(outcome).photoId;
    EXPECT_EQ(value("SELECT format FROM source_assets WHERE id='" + id + "'"), c.format) << c.name;
  }
}

// A JPEG carrying `profile` in one APP2 "ICC_PROFILE" segment.
std::string jpeg_with_profile(const std::string& jpeg, const std::string& profile) {
  // The name ends with a zero byte, added as a character because a literal would stop there. The
  // two bytes after it say segment 1 of 1.
  std::string segment = std::string("ICC_PROFILE") + '\0' + '\x01' + '\x01' + profile;
  // The length field counts itself but not the two marker bytes. A 132-byte profile gives 14 + 132
  // + 2 = 148. The field has 16 bits, so the profile may be at most 65519 bytes long.
  const std::size_t length = segment.size() + 2;
  std::string app2 = "\xFF\xE2";
  // High byte first, as JPEG stores its lengths: 148 becomes 00 94 in hexadecimal.
  app2 += static_cast<char>(length >> 8);
  app2 += static_cast<char>(length & 0xFF);
  // The first two bytes are the start-of-image marker; the segment goes right after them and
  // before everything else.
  return jpeg.substr(0, 2) + app2 + segment + jpeg.substr(2);
}

// The smallest profile the structure check accepts: 132 bytes, "acsp", no tags.
std::string minimal_profile() {
  std::string p(132, '\0');
  // The first four bytes hold the total size, high byte first. 132 fits in the last of them, and
  // it must agree with the real length.
  p[3] = static_cast<char>(132);
  p.replace(36, 4, "acsp");
  return p;
}

TEST_F(ImportPhoto, SourceProfileDigestOfTheOriginal) {
  const fs::path plain = dir_ / "originals" / "plain.jpg";
  testing::write_jpeg(plain, 16, 16);
  const std::string jpeg = testing::read_file(plain);
  testing::write_file(dir_ / "originals" / "valid.jpg", jpeg_with_profile(jpeg, minimal_profile()));
  std::string broken = minimal_profile();
  // Just the signature is damaged; the length stays right, so it is the signature that makes the
  // profile invalid.
  broken.replace(36, 4, "xxxx");
  testing::write_file(dir_ / "originals" / "broken.jpg", jpeg_with_profile(jpeg, broken));

  const struct {
    std::string name;
    std::string digest;
  } cases[] = {{"plain.jpg", "NULL"},
               {"valid.jpg", base::sha256_hex(minimal_profile())},
               {"broken.jpg", "invalid:invalid"},
               {"missing.jpg", "NULL"}};  // an unreadable original is no error
  char content = 'a';
  for (const auto& c : cases) {
    const auto outcome = import_photo(store_, "p1", photo(c.name, content++));
    const std::string id = std::get<store::Imported>(outcome).photoId;
    EXPECT_EQ(value("SELECT IFNULL(source_profile_digest,'NULL') FROM source_assets WHERE id='" + id + "'"), c.digest)
        << c.name;
  }
}

TEST_F(ImportPhoto, MissingDerivedFileRecordsSizeZeroAndTheOriginalsPixelSize) {
  // No thumbnail or preview has been written for this photo, so both rows fall back to the
  // original's 4000 × 3000 and a size of 0, and the import still succeeds.
  import_photo(store_, "p1", prepared_photo(dir_ / "a.jpg", digest_of('a'), 4000, 3000));
  EXPECT_EQ(value("SELECT group_concat(kind||':'||width||'x'||height||':'||file_size,' ') FROM "
                  "(SELECT * FROM asset_representations ORDER BY rowid)"),
            "thumbnail:4000x3000:0 display_proxy:4000x3000:0");
}

TEST_F(ImportPhoto, RefusalsWriteNothing) {
  add_project(store_, "archived", 1, true);
  add_project(store_, "promoting");
  {
    store::Lease db = store_.lease();
    // A pending promotion is what blocks the project from local writes; the project row itself is
    // an ordinary one.
    db.exec(
        "INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
        "VALUES('pr','promoting','local-owner','pending',1,'2024-01-01T00:00:00+00:00','2024-01-01T00:00:00+00:00')");
  }
  const struct {
    std::string project;
    images::PreparedPhoto photo;
    std::string code;
    std::string message;
  } cases[] = {
      {"promoting", photo("a.jpg", 'a'), "AUTHORITY_MISMATCH", "迁移中的项目暂停本地写入；共享项目由云端持有写入权威"},
      {"archived", photo("a.jpg", 'a'), "NOT_FOUND", "项目不存在或已归档"},
      {"unknown", photo("a.jpg", 'a'), "NOT_FOUND", "项目不存在或已归档"},
      {"p1", photo(std::string("caf\xe9.jpg"), 'a'), "INVALID_PATH", ""},
  };
  for (const auto& c : cases) {
    // The store is the same for all cases, so the counts after the loop cover them together.
    const AppError e = error_of([&] { import_photo(store_, c.project, c.photo); });
    EXPECT_EQ(e.code(), c.code) << c.project;
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM photos"), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM source_assets"), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM command_events"), 0);
  // The revisions of p1, archived and promoting in order of insertion, each still at its starting
  // value.
  EXPECT_EQ(value("SELECT group_concat(revision) FROM projects"), "7,1,1");
}

TEST_F(ImportPhoto, ReviewReadyDraftsOnAnOlderRevisionGoStale) {
  {
    store::Lease db = store_.lease();
    // Both tasks start from revision 7, the project's current one, and differ in state alone. The
    // two JSON parameters are used in both rows, so each is bound once.
    db.prepare(
          "INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
          "state,reason,budget_json,usage_json,created_at,updated_at) VALUES"
          "('t-old','p1','g',7,'[]','[]',1,'review_ready','r',?1,?2,'2024-01-01T00:00:00+00:00',"
          "'2024-01-01T00:00:00+00:00'),"
          "('t-run','p1','g',7,'[]','[]',1,'running','r',?1,?2,'2024-01-01T00:00:00+00:00',"
          "'2024-01-01T00:00:00+00:00')")
        .bind(1, halvesta::testing::kTaskBudgetJson)
        .bind(2, halvesta::testing::kTaskUsageJson)
        .run();
  }
  // Raises the project to revision 8, which puts both tasks behind. The task ready for review
  // becomes stale, while the running one keeps its state.
  import_photo(store_, "p1", photo("a.jpg", 'a'));
  EXPECT_EQ(value("SELECT group_concat(id||'='||state,' ') FROM (SELECT * FROM agent_tasks ORDER BY id)"),
            "t-old=stale t-run=running");
}

}  // namespace
}  // namespace halvesta::import
