/*
 * Checks how derived thumbnails and previews are diagnosed, inspected and rebuilt from their
 * original photo. Most tests add photos through the fixture library, spoil files on disk or paths
 * in a local row, then run one call and compare the outcome, the list of rebuilt files and what is
 * left on disk. The checks climb from a single job, through batches and hooks that interfere
 * halfway, to commands that look photos up in the store and work on a whole project.
 */
#include "images/preview_audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "images/fixtures.h"
#include "images/image_pipeline.h"
#include "images/photo_library.h"

namespace halvesta::images {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::PhotoRow;
using testing::read_file;
using testing::write_file;

// Expected word for word from both the inspection and the batch repair when the original's digest
// differs before a rebuild starts. A change during the rebuild has a different text.
constexpr std::string_view kLongChanged =
    "原图内容已经和库里记录的不一致：这里不替它决定，要在照片上确认\"内容更新\"另走一步";

// Takes the paths from the row as it is now, so a test can alter its own copy of the row and get a
// job with other recorded paths.
PreviewJob job_of(const PhotoRow& r) {
  return {r.id, r.filename, r.original_path, r.content_sha256, r.thumbnail_path, r.preview_path};
}

// Lets a test see that a file was replaced even when the new bytes are the same, since a freshly
// created file moved into place has another inode. Failure gives -1, so two missing files would
// compare equal.
std::int64_t inode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_ino) : -1;
}

class PreviewAuditTest : public ::testing::Test {
 protected:
  void SetUp() override { lib_.add_project("proj"); }
  // Cache files are named after the original's digest, so two photos with the same picture would
  // share them and damage to one would reach the other. Callers therefore pass a different n for
  // each photo in a test.
  PhotoRow add(const std::string& id, int n) {
    return lib_.add_photo("proj", id, id + ".jpg", testing::PhotoLibrary::distinct_jpeg(n));
  }
  testing::PhotoLibrary lib_;
};

// Each case damages its own new photo and states the outcome and the kinds of file that fail. The
// failing list is filled only for needs_repair: a suspicious path or a missing original ends the
// diagnosis without naming files.
TEST_F(PreviewAuditTest, DiagnosisOfDerivedFiles) {
  struct Case {
    std::string name;
    // Gets the row by reference because a case may spoil the files on disk, the recorded paths, or
    // both.
    std::function<void(PhotoRow&)> damage;
    std::string outcome;
    std::vector<std::string> failing;
  };
  const std::vector<Case> cases = {
      {"healthy", [](PhotoRow&) {}, "healthy", {}},
      {"thumbnail deleted", [](PhotoRow& r) { fs::remove(r.thumbnail_path); }, "needs_repair", {"thumbnail"}},
      {"empty preview", [](PhotoRow& r) { write_file(r.preview_path, ""); }, "needs_repair", {"preview"}},
      {"png under the preview's name",
       [](PhotoRow& r) { write_file(r.preview_path, testing::png_of(testing::marked_image(8, 8))); }, "needs_repair",
       {"preview"}},
      {"both broken",
       [](PhotoRow& r) {
         fs::remove(r.thumbnail_path);
         write_file(r.preview_path, "junk");
       },
       "needs_repair",
       {"thumbnail", "preview"}},
      {"damaged scan data",
       [](PhotoRow& r) {
         std::string bytes = read_file(r.preview_path);
         // FF DA starts the scan, so the header segments before it stay intact. With three
         // components the marker and scan header take 14 bytes, so keeping 20 leaves 6 bytes of
         // compressed data before the filler. The expected outcome is healthy: this diagnosis does
         // not vouch for the pixels.
         const std::size_t sos = bytes.find("\xFF\xDA");
         write_file(r.preview_path, bytes.substr(0, sos + 20) + std::string(50, '\x55'));
       },
       "healthy",
       {}},
      {"thumbnail outside the cache",
       [this](PhotoRow& r) {
         const fs::path elsewhere = lib_.root() / "elsewhere";
         fs::create_directories(elsewhere);
         // The copy keeps the proper name and content, which leaves the directory as the only
         // thing wrong with the thumbnail.
         fs::copy_file(r.thumbnail_path, elsewhere / fs::path(r.thumbnail_path).filename());
         r.thumbnail_path = (elsewhere / fs::path(r.thumbnail_path).filename()).string();
         fs::remove(r.preview_path);  // broken too, but the path check comes first
       },
       "cache_path_suspicious",
       {}},
      {"named after another digest",
       [this](PhotoRow& r) { r.preview_path = (lib_.cache() / (std::string(64, 'e') + "-1400.jpg")).string(); },
       "cache_path_suspicious",
       {}},
      {"cache reached through a link",
       [this](PhotoRow& r) {
         fs::create_directory_symlink(lib_.cache(), lib_.root() / "cache-link");
         // The recorded path differs as text but leads to the same directory. Healthy is expected,
         // so locations must be compared after links are resolved, not as strings.
         r.thumbnail_path = (lib_.root() / "cache-link" / fs::path(r.thumbnail_path).filename()).string();
       },
       "healthy",
       {}},
      {"original moved away", [](PhotoRow& r) { fs::remove(r.original_path); }, "original_missing", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter supplies both the id and the picture, which keeps one case's damage away from
    // the next.
    PhotoRow row = add("p" + std::to_string(n), n);
    ++n;
    c.damage(row);
    // With false as the last argument the original's bytes are not compared with the recorded
    // digest, as the next test shows.
    const PreviewDiagnosis d = diagnose_preview_job(lib_.cache(), job_of(row), false);
    EXPECT_EQ(d.outcome, c.outcome);
    // Order counts in this comparison: when both files fail, the thumbnail comes before the
    // preview.
    std::vector<std::string> kinds;
    for (const auto& [kind, path] : d.failing) kinds.push_back(kind);
    EXPECT_EQ(kinds, c.failing);
    // Removes the link itself and not the cache behind it. In cases that made no link it returns
    // false without throwing.
    fs::remove(lib_.root() / "cache-link");
  }
}

TEST_F(PreviewAuditTest, ContentCheckAndCacheDirectory) {
  PhotoRow row = add("p", 1);
  write_file(row.original_path, testing::PhotoLibrary::distinct_jpeg(99));  // edited after import
  // The same edited original passes here and is reported by the inspection below, because only the
  // inspection compares content.
  EXPECT_EQ(diagnose_preview_job(lib_.cache(), job_of(row), false).outcome, "healthy");
  const PreviewRepair inspected = inspect_preview_job(lib_.cache(), job_of(row));
  EXPECT_EQ(inspected.outcome, "original_changed");
  EXPECT_EQ(inspected.detail, kLongChanged);
  EXPECT_TRUE(inspected.rebuilt.empty());

  const fs::path gone = lib_.root() / "no-cache";
  // Photo q is undamaged, so the cache directory that cannot be opened is the sole cause of the
  // outcome.
  const PreviewDiagnosis d = diagnose_preview_job(gone, job_of(add("q", 2)), false);
  EXPECT_EQ(d.outcome, "cache_path_suspicious");
  EXPECT_EQ(d.detail, "缓存目录 " + gone.string() + " 现在打不开，先不覆盖");
}

TEST_F(PreviewAuditTest, RepairRebuildsOnlyWhatWasBroken) {
  PhotoRow row = add("p", 1);
  const std::string preview_before = read_file(row.preview_path);
  // Bytes and inode are both kept: the bytes would show altered content, the inode a replacement
  // by an identical file.
  const std::int64_t preview_inode = inode(row.preview_path);
  fs::remove(row.thumbnail_path);
  const std::vector<PreviewRepair> r = repair_jobs(lib_.cache(), {job_of(row)});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outcome, "repaired");
  EXPECT_EQ(r[0].detail, "已只读原图重新算出派生文件");
  EXPECT_EQ(r[0].rebuilt, std::vector<std::string>{"thumbnail"});
  EXPECT_TRUE(fs::is_regular_file(row.thumbnail_path));
  EXPECT_EQ(inode(row.preview_path), preview_inode);
  EXPECT_EQ(read_file(row.preview_path), preview_before);

  fs::remove(row.thumbnail_path);
  write_file(row.preview_path, "junk");
  EXPECT_EQ(repair_jobs(lib_.cache(), {job_of(row)})[0].rebuilt, (std::vector<std::string>{"thumbnail", "preview"}));
  // The second run finds nothing to do, which shows that the first wrote readable files at the
  // recorded paths.
  EXPECT_EQ(repair_jobs(lib_.cache(), {job_of(row)})[0].outcome, "healthy");
}

// Each photo also lacks a derived file, so a repair that skipped its checks would have something
// to rebuild. All three go in one batch, and the results are read by input position.
TEST_F(PreviewAuditTest, RepairRefusesWhatItCannotTrust) {
  PhotoRow changed = add("changed", 1);
  fs::remove(changed.thumbnail_path);
  write_file(changed.original_path, testing::PhotoLibrary::distinct_jpeg(50));
  PhotoRow missing = add("missing", 2);
  fs::remove(missing.original_path);
  fs::remove(missing.preview_path);
  PhotoRow elsewhere = add("elsewhere", 3);
  // The file name is still right for the digest, but the location is the library root and not the
  // cache.
  elsewhere.thumbnail_path = (lib_.root() / fs::path(elsewhere.thumbnail_path).filename()).string();
  fs::remove(elsewhere.preview_path);
  const std::vector<PreviewRepair> r =
      repair_jobs(lib_.cache(), {job_of(changed), job_of(missing), job_of(elsewhere)});
  EXPECT_EQ(r[0].outcome, "original_changed");
  EXPECT_EQ(r[0].detail, kLongChanged);
  EXPECT_FALSE(fs::exists(changed.thumbnail_path));
  EXPECT_EQ(r[1].outcome, "original_missing");
  EXPECT_EQ(r[2].outcome, "cache_path_suspicious");
  EXPECT_EQ(r[2].detail, "库里记的缓存位置不是本应用按这份指纹命名的文件，先不覆盖");
  EXPECT_FALSE(fs::exists(elsewhere.preview_path));
  for (const PreviewRepair& x : r) EXPECT_TRUE(x.rebuilt.empty());
}

TEST_F(PreviewAuditTest, ARepairIsReportedOnlyWhenTheRecordedFilesReadBack) {
  // The deletion of the unreadable file fails: the rebuild leaves the file there, still unreadable.
  PhotoRow stuck = add("stuck", 1);
  write_file(stuck.preview_path, "junk");
  detail::RepairHooks keep_files;
  // Returning false without deleting anything plays a failed removal. The hooks not assigned here
  // keep their defaults.
  keep_files.remove = [](const fs::path&) { return false; };
  PreviewRepair r = detail::repair_jobs(lib_.cache(), {job_of(stuck)}, keep_files)[0];
  EXPECT_EQ(r.outcome, "needs_repair");
  EXPECT_TRUE(r.rebuilt.empty());
  EXPECT_EQ(read_file(stuck.preview_path), "junk");

  // The original changes after the content check: the rebuild reads the new bytes and writes
  // another digest's files, while the recorded ones stay missing.
  PhotoRow moving = add("moving", 2);
  fs::remove(moving.thumbnail_path);
  detail::RepairHooks edit_before;
  edit_before.before_prepare = [&] { write_file(moving.original_path, testing::PhotoLibrary::distinct_jpeg(77)); };
  r = detail::repair_jobs(lib_.cache(), {job_of(moving)}, edit_before)[0];
  EXPECT_EQ(r.outcome, "original_changed");
  EXPECT_EQ(r.detail, "重算期间原图又变了，留下的文件不作数");
  EXPECT_TRUE(r.rebuilt.empty());
  EXPECT_FALSE(fs::exists(moving.thumbnail_path));

  // The original changes while the rebuild reads it.
  PhotoRow during = add("during", 3);
  fs::remove(during.preview_path);
  detail::RepairHooks edit_during;
  edit_during.during_prepare = [&] { write_file(during.original_path, testing::PhotoLibrary::distinct_jpeg(78)); };
  r = detail::repair_jobs(lib_.cache(), {job_of(during)}, edit_during)[0];
  EXPECT_EQ(r.outcome, "original_changed");
  EXPECT_EQ(r.detail, "重算期间原图又变了，留下的文件不作数");

  // An original that no longer decodes.
  PhotoRow broken = add("broken", 4);
  fs::remove(broken.preview_path);
  detail::RepairHooks corrupt;
  // The bytes must be spoiled after the content check has passed; before it, the outcome would be
  // original_changed.
  corrupt.before_prepare = [&] { write_file(broken.original_path, "not an image"); };
  r = detail::repair_jobs(lib_.cache(), {job_of(broken)}, corrupt)[0];
  EXPECT_EQ(r.outcome, "original_unreadable");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(r.detail.rfind("原图重算失败：", 0), 0u);
}

// The photo's thumbnail is missing during all the refused calls and must still be missing
// afterwards. This catches a command that repairs the valid "p" before it notices the foreign "f"
// in the same list.
TEST_F(PreviewAuditTest, RepairCommandChecksItsArgumentsBeforeTouchingFiles) {
  PhotoRow row = add("p", 1);
  lib_.add_project("other");
  // The second argument archives the project. Photo "p" is not in it either, yet the project error
  // is expected, so the project is checked before the photos.
  lib_.add_project("old", true);
  const PhotoRow foreign = lib_.add_photo("other", "f", "f.jpg", testing::PhotoLibrary::distinct_jpeg(5));
  fs::remove(row.thumbnail_path);
  struct Case {
    std::string project;
    std::vector<std::string> ids;
    std::string code, message;
  };
  for (const Case& c : std::vector<Case>{
           {"proj", {}, "INVALID_INPUT", "没有要点名的照片"},
           {"proj", std::vector<std::string>(201, "p"), "INVALID_INPUT", "一次最多修复 200 张"},
           {"proj", {"p", "f"}, "NOT_FOUND", "照片不在该项目中"},
           {"old", {"p"}, "NOT_FOUND", "项目不存在或已归档"},
           {"nope", {"p"}, "NOT_FOUND", "项目不存在"},
       }) {
    const AppError e = error_of([&] { repair_photo_previews(lib_.store(), lib_.cache(), c.project, c.ids); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_FALSE(fs::exists(row.thumbnail_path));

  // Repeated ids are not merged: each gets its own result, and the second sees the file the first
  // has just rebuilt.
  const std::vector<PreviewRepair> twice = repair_photo_previews(lib_.store(), lib_.cache(), "proj", {"p", "p"});
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].outcome, "repaired");
  EXPECT_EQ(twice[1].outcome, "healthy");
  // 200 ids are accepted and 201 are refused above, which fixes both sides of the limit.
  EXPECT_EQ(repair_photo_previews(lib_.store(), lib_.cache(), "proj", std::vector<std::string>(200, "p")).size(), 200u);
  EXPECT_TRUE(fs::exists(foreign.thumbnail_path));

  const PreviewRepair one = inspect_photo_preview(lib_.store(), lib_.cache(), "proj", "p");
  EXPECT_EQ(one.outcome, "healthy");
  EXPECT_EQ(error_of([&] { inspect_photo_preview(lib_.store(), lib_.cache(), "proj", "f"); }).message(),
            "照片不在该项目中");
}

TEST_F(PreviewAuditTest, AuditLedgerOfAProject) {
  EXPECT_EQ(json::canonical(audit_photo_previews(lib_.store(), lib_.cache(), "proj")),
            R"({"blocked":0,"healthy":0,"items":[],"needsRepair":0,"reasons":{},"scanned":0,"total":0})");
  // Added out of name order so that the check on the first item proves sorting. The three photos
  // end up as one healthy, one needing repair and one blocked, and only the last two are listed.
  add("b", 1);
  PhotoRow a = add("a", 2);
  PhotoRow c = add("c", 3);
  fs::remove(a.preview_path);
  fs::remove(c.original_path);
  const json::Value l = audit_photo_previews(lib_.store(), lib_.cache(), "proj");
  EXPECT_EQ(l["total"], 3);
  EXPECT_EQ(l["healthy"], 1);
  EXPECT_EQ(l["needsRepair"], 1);
  EXPECT_EQ(json::canonical(l["reasons"]), R"({"original_missing":1})");
  ASSERT_EQ(l["items"].size(), 2u);
  EXPECT_EQ(l["items"][0]["photoId"], "a");  // by file name
  EXPECT_FALSE(fs::exists(a.preview_path));    // the audit writes nothing
}

// Replaces the draft recheck and records the budget of each call. The callback keeps a pointer to
// this object, which must outlive the DraftRecheck it returns.
struct RecordedRecheck {
  std::vector<std::int64_t> budgets;
  bool fail = false;
  DraftRecheck recheck() {
    DraftRecheck r;
    r.project = [this](const store::Store&, const std::string&, std::int64_t budget) -> json::Value {
      // Recorded before the throw, so failed calls are counted too.
      budgets.push_back(budget);
      if (fail) throw AppError("DATABASE", "本地数据库操作失败：boom");
      return json::Value{{"recheckedDrafts", 0}, {"drafts", 3}};
    };
    return r;
  }
};

TEST_F(PreviewAuditTest, RepairAllRepairsTwoHundredAtATime) {
  std::vector<PhotoRow> rows;
  for (int i = 0; i < 230; ++i) {
    char name[16];
    // Zero padding makes name order match number order: p000 to p199 fall in the first round and
    // p200 to p229 wait.
    std::snprintf(name, sizeof name, "p%03d", i);
    rows.push_back(add(name, i));
    fs::remove(rows.back().thumbnail_path);
  }
  // Its name sorts last, and 500 lies outside the 0 to 229 used above, so it shares no cache files
  // with the others.
  fs::remove(add("zz-gone", 500).original_path);
  RecordedRecheck rec;
  MaintenanceReply first = repair_all(lib_.store(), lib_.cache(), "proj", rec.recheck());
  const json::Value& l = first.reply;
  EXPECT_EQ(l["total"], 231);
  EXPECT_EQ(l["needsRepair"], 230);
  EXPECT_EQ(l["repaired"], 200);
  EXPECT_EQ(l["refused"], 0);
  // 230 need repair and 200 are done in this call, leaving 30. The photo without an original
  // counts as blocked, not as refused or remaining.
  EXPECT_EQ(l["remaining"], 30);
  EXPECT_EQ(json::canonical(l["reasons"]), R"({"original_missing":1})");
  EXPECT_EQ(l["blocked"], 1);
  // The list stops at 50 entries although 200 photos were repaired; the counters still cover them
  // all.
  ASSERT_EQ(l["items"].size(), 50u);
  EXPECT_EQ(l["items"][0]["outcome"], "repaired");
  EXPECT_EQ(l["items"][0]["photoId"], "p000");
  EXPECT_EQ(json::canonical(l["recheck"]), R"({"drafts":3,"recheckedDrafts":0})");
  EXPECT_TRUE(first.drafts_updated);
  EXPECT_EQ(rec.budgets, std::vector<std::int64_t>{200});
  EXPECT_TRUE(fs::exists(rows[199].thumbnail_path));
  EXPECT_FALSE(fs::exists(rows[200].thumbnail_path));

  // A failing recheck must not undo or hide the repairs: the reply still counts 30 repaired and
  // carries the error in its own field.
  rec.fail = true;
  MaintenanceReply second = repair_all(lib_.store(), lib_.cache(), "proj", rec.recheck());
  EXPECT_EQ(second.reply["repaired"], 30);
  EXPECT_EQ(second.reply["remaining"], 0);
  EXPECT_EQ(json::canonical(second.reply["recheckError"]), R"({"code":"DATABASE","message":"本地数据库操作失败：boom"})");
  EXPECT_FALSE(second.reply.contains("recheck"));

  MaintenanceReply third = repair_all(lib_.store(), lib_.cache(), "proj", rec.recheck());
  EXPECT_EQ(json::canonical(third.reply),
            R"({"blocked":1,"healthy":230,"items":[],"needsRepair":0,"reasons":{"original_missing":1},"refused":0,)"
            R"("remaining":0,"repaired":0,"scanned":231,"total":231})");
  EXPECT_FALSE(third.drafts_updated);
  // Still two calls after three runs: with nothing repaired, the recheck is skipped and the reply
  // has neither of its fields.
  EXPECT_EQ(rec.budgets.size(), 2u);
}

}  // namespace
}  // namespace halvesta::images
