/*
 * Runs the audit and the backfill of observation pixel versions against a store, a cache folder
 * and small generated JPEGs. The fixture inserts observation rows without a preview_sha256, the
 * code under test proves them through an UploadDigest callback, and the tests then read both the
 * ledger and the column. That callback doubles as a hook: wrapped versions look into the scratch
 * folder or write to the store in the middle of a proof. Recheck takes the place of the draft
 * re-check and records which photos it was handed.
 */
#include "images/observation_backfill.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "images/fixtures.h"
#include "images/photo_library.h"
#include "support/scoped_umask.h"
#include "support/store_values.h"
#include "vision/observations/upload_compress.h"

namespace halvesta::images::observation_backfill {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::PhotoRow;

// The text before the at sign has to match a current tier: the refusal cases below drop the at
// sign, or change the 5 to a 4, and both count as pipeline_changed.
const std::string kPage = "m3-vision-5-upload512-q75@endpoint-1";
const std::string kDetail = "m3-vision-detail1400-q90-v1@endpoint-1";

// The default digest. Expected versions are computed below with the same compress_profile call, so
// the stored text can be compared directly.
std::string upload(const fs::path& preview, bool detail) { return agent::compress_profile(preview, detail).sha256; }

// The callback from get() captures this object, so the Recheck must outlive it. Changing report or
// fail affects the calls that follow.
struct Recheck {
  std::vector<std::vector<std::string>> calls;
  json::Value report = json::Value{{"recheckedDrafts", 1}};
  bool fail = false;
  DraftRecheck get() {
    DraftRecheck r;
    r.photos = [this](const store::Store&, const std::string&, const std::vector<std::string>& photos,
                      std::int64_t budget, std::int64_t page) -> json::Value {
      EXPECT_EQ(budget, 200);
      EXPECT_EQ(page, 2000);
      // Recorded ahead of the throw, so a failing re-check still shows up in calls.
      calls.push_back(photos);
      if (fail) throw AppError("NOT_FOUND", "项目不存在");
      return report;
    };
    return r;
  }
};

class ObservationBackfillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.add_project("proj");
    // Number 1 belongs to this shared photo. Other tests take other numbers, because equal bytes
    // would give equal digests and so the same derived file names in the cache.
    photo_ = lib_.add_photo("proj", "ph", "ph.jpg", testing::PhotoLibrary::distinct_jpeg(1, 64, 48));
  }
  json::Value audit(const UploadDigest& digest = upload) {
    return audit_observation_pixel_versions(lib_.store(), lib_.cache(), "proj", digest);
  }
  MaintenanceReply backfill(const DraftRecheck& recheck, const UploadDigest& digest = upload) {
    return backfill_observation_pixel_versions(lib_.store(), lib_.cache(), "proj", digest, recheck);
  }
  // Inserts a row whose preview_sha256 is left out and so NULL, which makes it a candidate.
  // Passing a photo_hash imitates an observation made from other bytes than the photo now has.
  std::int64_t observe(const PhotoRow& photo, const std::string& prompt_version,
                       std::optional<std::string> photo_hash = std::nullopt) {
    store::Lease db = lib_.store().lease();
    store::Statement st = db.prepare(
        "INSERT INTO photo_observations(photo_id,photo_hash,model_id,prompt_version,kind,observation_json,created_at)"
        " VALUES(?,?,'model','" + prompt_version + "','inspect_photos','{}','2024-05-01T10:00:00+00:00')");
    st.bind(1, photo.id).bind(2, photo_hash.value_or(photo.content_sha256));
    st.run();
    // Read through the lease that did the insert, since SQLite keeps the last row id per
    // connection.
    return db.last_insert_rowid();
  }
  // A column that is still NULL comes back as the text "NULL", which the tests compare against.
  std::string version_of(std::int64_t id) {
    return testing::scalar(lib_.store(), "SELECT preview_sha256 FROM photo_observations WHERE id=" + std::to_string(id));
  }
  // Proofs rebuild in scratch folders of the cache: what they leave there.
  std::vector<std::string> leftovers() {
    // The empty prefix lists whatever lies inside .scratch; the loop below adds names starting
    // with .scratch- directly in the cache. The .scratch folder itself may stay.
    std::vector<std::string> left = testing::files_with_prefix(lib_.cache() / ".scratch", "");
    for (const std::string& former : testing::files_with_prefix(lib_.cache(), ".scratch-")) left.push_back(former);
    return left;
  }

  testing::PhotoLibrary lib_;
  PhotoRow photo_;
};

TEST_F(ObservationBackfillTest, NothingToProve) {
  Recheck rec;
  EXPECT_EQ(json::canonical(audit()),
            R"({"items":[],"photos":0,"ready":0,"reasons":{},"refused":0,"rows":0,"scanned":0})");
  const MaintenanceReply b = backfill(rec.get());
  EXPECT_EQ(json::canonical(b.reply),
            R"({"backfilled":0,"items":[],"photos":0,"ready":0,"reasons":{},"refused":0,"remaining":0,"rows":0,)"
            R"("scanned":0})");
  // With no row written there is no photo to hand on, so the re-check must not be called at all.
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_FALSE(b.drafts_updated);
  // The second argument archives the project, which has to be reported with a different message
  // from an unknown id.
  lib_.add_project("old", true);
  EXPECT_EQ(error_of([&] { audit_observation_pixel_versions(lib_.store(), lib_.cache(), "old", upload); }).message(),
            "项目不存在或已归档");
  EXPECT_EQ(error_of([&] { audit_observation_pixel_versions(lib_.store(), lib_.cache(), "nope", upload); }).message(), "项目不存在");
}

TEST_F(ObservationBackfillTest, ProofsOfEachTierAndEachRefusal) {
  // From here on each extra photo is imported intact and then spoilt in one way, so that its row
  // has one distinct reason to be refused.
  const PhotoRow moved = lib_.add_photo("proj", "moved", "moved.jpg", testing::PhotoLibrary::distinct_jpeg(2));
  fs::remove(moved.original_path);
  const PhotoRow no_preview = lib_.add_photo("proj", "np", "np.jpg", testing::PhotoLibrary::distinct_jpeg(3));
  fs::remove(no_preview.preview_path);
  // A preview made by an earlier pipeline: the same picture encoded another way.
  const PhotoRow older = lib_.add_photo("proj", "older", "older.jpg", testing::PhotoLibrary::distinct_jpeg(4, 64, 48));
  // The size and colour are those distinct_jpeg gives for 4. Only the encoding differs, which is
  // enough to change the upload digest.
  testing::write_file(older.preview_path, testing::jpeg_of(testing::solid_image(64, 48, {4, 120, 90}), 60));
  const PhotoRow gone_bad = lib_.add_photo("proj", "bad", "bad.jpg", testing::PhotoLibrary::distinct_jpeg(5));

  struct Case {
    std::int64_t id;
    std::string outcome;
  };
  // A braced list is evaluated from left to right, so the observe calls hand out rising ids in the
  // order written here. The comparison by index below relies on that.
  const std::vector<Case> cases = {
      {observe(photo_, kPage), "ready"},
      {observe(photo_, kDetail), "ready"},
      {observe(photo_, "m3-vision-5-upload512-q75"), "pipeline_changed"},
      {observe(photo_, "m3-vision-4-upload512-q75@endpoint-1"), "pipeline_changed"},
      {observe(photo_, kPage, std::string(64, 'f')), "original_changed"},
      {observe(moved, kPage), "original_missing"},
      {observe(no_preview, kPage), "preview_unreadable"},
      {observe(older, kPage), "cache_differs"},
      {observe(gone_bad, kPage), "original_unreadable"},
  };
  // These bytes have another digest too, yet original_unreadable is expected; original_changed is
  // for the row that carries a foreign photo_hash.
  testing::write_file(gone_bad.original_path, "no longer an image");  // same name, bytes lost
  const json::Value l = audit();
  ASSERT_EQ(l["items"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(l["items"][i]["observationId"], cases[i].id);
    EXPECT_EQ(l["items"][i]["outcome"], cases[i].outcome) << i;
  }
  EXPECT_EQ(l["rows"], 9);
  // Five of the nine rows belong to photo_, which counts once beside the four others.
  EXPECT_EQ(l["photos"], 5);
  EXPECT_EQ(l["ready"], 2);
  EXPECT_EQ(l["refused"], 7);
  EXPECT_EQ(json::canonical(l["reasons"]),
            R"({"cache_differs":1,"original_changed":1,"original_missing":1,"original_unreadable":1,)"
            R"("pipeline_changed":2,"preview_unreadable":1})");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(version_of(cases[0].id), "NULL");  // the audit writes nothing
  // A proof rebuilds into scratch, so it must not restore a preview missing from the cache itself.
  EXPECT_FALSE(fs::exists(no_preview.preview_path));

  Recheck rec;
  const MaintenanceReply b = backfill(rec.get());
  EXPECT_EQ(b.reply["backfilled"], 2);
  // Counts proven rows left unwritten; the seven refusals do not enter into it.
  EXPECT_EQ(b.reply["remaining"], 0);
  EXPECT_EQ(version_of(cases[0].id), agent::compress_profile(photo_.preview_path, false).sha256);
  EXPECT_EQ(version_of(cases[1].id), agent::compress_profile(photo_.preview_path, true).sha256);
  EXPECT_EQ(version_of(cases[7].id), "NULL");
  EXPECT_EQ(rec.calls, (std::vector<std::vector<std::string>>{{"ph"}}));  // the photo once
  EXPECT_EQ(json::canonical(b.reply["recheck"]), R"({"recheckedDrafts":1})");
  // Follows recheckedDrafts in the report: 1 here gives true, and the 0 in the write-limit test
  // gives false.
  EXPECT_TRUE(b.drafts_updated);
  EXPECT_TRUE(leftovers().empty());

  // Written rows are no longer candidates.
  EXPECT_EQ(audit()["rows"], 7);
}

// The previews rebuilt to prove a row are the photographer's pictures: another user can neither
// enter their folder nor read them, under an open umask too, and they go once the proof is made.
TEST_F(ObservationBackfillTest, RebuiltPreviewsAreTheOwnersAloneWhateverTheUmask) {
  observe(photo_, kPage);
  // A mask of 0 strips nothing, so the private modes must be asked for explicitly; with 022 a
  // default folder would still come out as 0755.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    const testing::ScopedUmask scoped(mask);
    std::vector<fs::path> folders;
    const UploadDigest watching = [&](const fs::path& preview, bool detail) {
      // A preview directly in the cache is the stored one and is passed over; any other parent
      // means a rebuilt copy. The modes are checked inside the callback because the folder is gone
      // once the proof ends.
      if (preview.parent_path() != lib_.cache()) {
        folders.push_back(preview.parent_path());
        EXPECT_EQ(preview.parent_path().parent_path(), lib_.cache() / ".scratch");
        EXPECT_EQ(testing::mode_on_disk(preview.parent_path()), 0700u);
        EXPECT_EQ(testing::mode_on_disk(preview.parent_path().parent_path()), 0700u);
        std::size_t files = 0;
        for (const fs::directory_entry& e : fs::directory_iterator(preview.parent_path())) {
          ++files;
          EXPECT_EQ(testing::mode_on_disk(e.path()), 0600u) << e.path();
        }
        EXPECT_EQ(files, 2u);  // the thumbnail and the preview
      }
      return upload(preview, detail);
    };
    EXPECT_EQ(audit(watching)["ready"], 1);
    // Also shows that the checks inside the callback ran; without a recorded folder they would
    // have been skipped silently.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_FALSE(fs::exists(folders[0]));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ObservationBackfillTest, AtMostFiveHundredWritesPerCall) {
  const PhotoRow second = lib_.add_photo("proj", "second", "second.jpg", testing::PhotoLibrary::distinct_jpeg(9));
  // Alternating inserts give ids 1 to 700, so the first 500 rows hold 250 of each photo, with
  // second appearing first.
  for (int i = 0; i < 350; ++i) {
    observe(second, kPage);
    observe(photo_, kPage);
  }
  Recheck rec;
  rec.report = json::Value{{"recheckedDrafts", 0}};
  const MaintenanceReply first = backfill(rec.get());
  EXPECT_EQ(first.reply["ready"], 700);
  EXPECT_EQ(first.reply["backfilled"], 500);
  EXPECT_EQ(first.reply["remaining"], 200);
  EXPECT_EQ(first.reply["items"].size(), 50u);
  EXPECT_EQ(rec.calls, (std::vector<std::vector<std::string>>{{"second", "ph"}}));  // first-written order
  EXPECT_FALSE(first.drafts_updated);  // no draft was re-checked
  // With 500 rows written, a highest id of 500 means the writes took the lowest ids without a gap.
  EXPECT_EQ(testing::scalar_int(lib_.store(),
                                "SELECT MAX(id) FROM photo_observations WHERE preview_sha256 IS NOT NULL"),
            500);

  rec.fail = true;
  const MaintenanceReply next = backfill(rec.get());
  // The first 500 now have a version and are no longer read, so a second call finishes the rest.
  // The failing re-check is reported inside the reply and does not undo or hide the 200 writes.
  EXPECT_EQ(next.reply["rows"], 200);
  EXPECT_EQ(next.reply["backfilled"], 200);
  EXPECT_EQ(json::canonical(next.reply["recheckError"]), R"({"code":"NOT_FOUND","message":"项目不存在"})");
  EXPECT_FALSE(next.drafts_updated);
}

TEST_F(ObservationBackfillTest, AVersionSetMeanwhileIsNeverOverwrittenNorCounted) {
  const std::int64_t a = observe(photo_, kPage), b = observe(photo_, kPage);
  int calls = 0;
  // Another writer records row b's pixel version while this call is proving.
  const UploadDigest racing = [&](const fs::path& p, bool detail) {
    // Fires on the first digest call only, when both rows have been picked but neither is written.
    // RETURNING gives scalar a row to read.
    if (++calls == 1) testing::scalar(lib_.store(), "UPDATE photo_observations SET preview_sha256='other' WHERE id=" +
                                                        std::to_string(b) + " RETURNING id");
    return upload(p, detail);
  };
  Recheck rec;
  const MaintenanceReply r = backfill(rec.get(), racing);
  EXPECT_EQ(r.reply["ready"], 2);
  EXPECT_EQ(r.reply["backfilled"], 1);
  // Two proven less one written. Row b is counted here although the other writer has already
  // filled it.
  EXPECT_EQ(r.reply["remaining"], 1);
  EXPECT_EQ(version_of(b), "other");
  // Losing b to the other writer must not stop a from being written.
  EXPECT_NE(version_of(a), "NULL");
}

}  // namespace
}  // namespace halvesta::images::observation_backfill
