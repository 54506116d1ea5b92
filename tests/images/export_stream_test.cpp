// The export as the command writes it, from the store's kept view (its events compacted): the JSON
// document streamed with its events from the rows, byte for byte the document of the whole view,
// and nothing left under the chosen name when it fails or is cancelled.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/time.h"
#include "images/export.h"
#include "store/kept_view.h"
#include "store/project_view.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace halvesta::images::exports {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_file;
using testing::write_file;

class FixedClock : public base::Clock {
 public:
  base::SysTime now() const override { return base::SysTime(std::chrono::seconds(1714557600)); }
};

// An edit state as a history entry carries it: every photo (forty here), paths included.
std::string state(int rating) {
  std::string photos = R"({"id":"a","originalPath":"/o/a.jpg","rating":)" + std::to_string(rating) +
                       R"(,"thumbnailPath":"/c/a.jpg"},{"id":"b","note":"引号\"与\\斜线","previewPath":"/c/b.jpg"})";
  for (int i = 0; i < 38; ++i)
    photos += R"(,{"id":"00000000-0000-4000-8000-0000000000)" + std::to_string(10 + i) +
              R"(","status":"keep","rating":3,"note":"","bookMark":null,"updatedAt":"2024-05-01T10:00:00+00:00",)"
              R"("originalPath":"/home/me/Pictures/shoot/IMG_1000.jpg","name":"IMG_1000.jpg","isMissing":false,)"
              R"("contentSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
  return R"({"title":"T","photos":[)" + photos +
         R"(],"sequence":["a"],"nested":{"deep":[{"sidecar_path":"/s","kept":1.5}]},"empty":{},"none":[]})";
}

class ExportStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::set_current_clock(&clock_);
    store::Lease db = store_.lease();
    testing::ProjectRow project;
    project.id = "p";
    project.title = "湖 & <山>";
    project.tags_json = R"(["x"])";
    testing::insert_project(db, project);
    for (int i = 1; i <= 3; ++i) {
      testing::PhotoRow photo;
      photo.id = std::string(1, static_cast<char>('a' + i - 1));
      photo.project_id = "p";
      photo.import_index = i;
      photo.filename = photo.id + ".jpg";
      photo.original_path = (dir_ / ("orig-" + photo.id + ".jpg")).string();
      photo.thumbnail_path = (dir_ / (photo.id + "-320.jpg")).string();
      photo.preview_path = (dir_ / (photo.id + "-1400.jpg")).string();
      photo.status = i == 1 ? "keep" : "undecided";
      photo.note = i == 2 ? "=1+1" : "";
      for (const std::string& f : {photo.original_path, photo.thumbnail_path, photo.preview_path}) write_file(f, "x");
      testing::insert_photo(db, photo);
    }
    db.prepare("INSERT INTO sequence_items VALUES ('p','a',0,'t')").run();
    testing::insert_history_entry(db, "p", 1, "g1");
    testing::set_history_cursor(db, "p", 1);
    testing::insert_version(db, "v1", "p", "初稿", 2,
                            R"({"title":"T","brief":"","archivedAt":null,"photos":[],"sequence":[],"comparisons":[]})",
                            "2024-05-01T10:00:00+00:00");
    // Twelve events: two share each time, one text is not JSON, the context carries a path.
    for (int i = 0; i < 12; ++i) {
      testing::EventRow e;
      e.id = "e" + std::to_string(i);
      e.project_id = "p";
      e.photo_id = i % 3 == 0 ? std::nullopt : std::optional<std::string>("a");
      e.previous_json = i == 4 ? std::optional<std::string>("{not json") : state(i);
      e.next_json = i == 7 ? std::nullopt : std::optional<std::string>(state(i + 1));
      e.reason = i % 2 ? std::optional<std::string>("因为") : std::nullopt;
      e.context_json = R"({"revision":)" + std::to_string(i) + R"(,"originalPath":"/o/x.jpg"})";
      e.created_at = "2024-05-0" + std::to_string(1 + i / 2) + "T10:00:00+00:00";
      testing::insert_decision_event(db, e);
    }
  }
  void TearDown() override { base::set_current_clock(nullptr); }

  // The kept view and its latest event's row, as the command reads them.
  std::pair<std::shared_ptr<const store::Project>, std::int64_t> view_at() {
    store::Lease db = store_.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    auto view = store::kept_view(db, "p", false, true);
    const std::int64_t cursor = store::last_event_row(db, "p");
    tx.commit();
    return {view, cursor};
  }

  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  FixedClock clock_;
  testing::TempDir dir_{"halvesta-export-stream"};
  store::Store store_ = store::Store::open(dir_ / "projects.sqlite");
};

TEST_F(ExportStreamTest, JsonStreamedFromTheRowsIsTheWholeViewsDocument) {
  const store::Project whole = store::snapshot(store_, "p", false);
  ASSERT_EQ(whole.events.size(), 12u);
  const auto [view, cursor] = view_at();
  ASSERT_FALSE(view->events.front().previousJson);  // the kept view holds no texts
  fs::create_directories(dir_ / "out");
  int n = 0;
  // Pages of one event (and of many) give the same bytes, with and without the local paths.
  for (const std::size_t page : {std::size_t{1}, std::size_t{4} << 20})
    for (const bool paths : {false, true}) {
      const fs::path target = dir_ / "out" / ("export-" + std::to_string(n++) + ".json");
      std::vector<std::uint64_t> progress;
      ExportProgress follow{[&](std::uint64_t written) { progress.push_back(written); }, nullptr};
      const std::optional<ExportReceipt> r =
          write_export(*view, "json", target, paths, EventRows{store_, cursor, page}, follow);
      ASSERT_TRUE(r);
      const std::string expected = render_with_options(whole, "json", paths);
      const std::string written = read_file(target);
      EXPECT_EQ(written, expected) << "page " << page << " paths " << paths;
      EXPECT_EQ(r->bytes, expected.size());
      EXPECT_EQ(r->sha256, base::sha256_hex(expected));
      EXPECT_EQ(r->path, target.string());
      ASSERT_FALSE(progress.empty());
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      EXPECT_EQ(progress.back(), expected.size());
    }
  // Only the chosen names: no hidden partial file stays beside them.
  EXPECT_EQ(names_in(dir_ / "out"), (std::vector<std::string>{"export-0.json", "export-1.json", "export-2.json",
                                                               "export-3.json"}));
  // Events added after the view was read are not in its document.
  {
    store::Lease db = store_.lease();
    testing::EventRow later;
    later.id = "later";
    later.project_id = "p";
    later.created_at = "2030-01-01T00:00:00+00:00";
    testing::insert_decision_event(db, later);
  }
  ASSERT_TRUE(write_export(*view, "json", dir_ / "out" / "before.json", false, EventRows{store_, cursor}));
  EXPECT_EQ(read_file(dir_ / "out" / "before.json"), render_with_options(whole, "json", false));
}

TEST_F(ExportStreamTest, OtherFormatsReadTheKeptViewAsTheWholeOne) {
  const store::Project whole = store::snapshot(store_, "p", false);
  const auto [view, cursor] = view_at();
  for (const char* format : {"csv", "html", "print"}) {
    const fs::path target = dir_ / (std::string("out-") + format);
    ASSERT_TRUE(write_export(*view, format, target, true, EventRows{store_, cursor}));
    EXPECT_EQ(read_file(target), render_with_options(whole, format, true)) << format;
  }
}

TEST_F(ExportStreamTest, CancelOrFailureLeavesNothingUnderTheChosenName) {
  const auto [view, cursor] = view_at();
  fs::create_directories(dir_ / "out");
  // Cancelled at its first step, and part-way through the events (pages of one event each).
  for (const int after : {0, 5}) {
    int steps = 0;
    ExportProgress cancel{nullptr, [&] { return steps++ >= after; }};
    const fs::path target = dir_ / "out" / "cancelled.json";
    EXPECT_EQ(write_export(*view, "json", target, false, EventRows{store_, cursor, 1}, cancel), std::nullopt);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(names_in(dir_ / "out").empty());
  }
  // A file already under the name is refused before anything is written, and stays as it was.
  write_file(dir_ / "out" / "mine.json", "mine");
  const AppError e = error_of([&] { write_export(*view, "json", dir_ / "out" / "mine.json", false, {store_, cursor}); });
  EXPECT_EQ(e.code(), "FILE_IO");
  EXPECT_EQ(e.message(), AppError::os_error(EEXIST).message());
  EXPECT_EQ(read_file(dir_ / "out" / "mine.json"), "mine");
  // A failure while writing (a photo's name is not UTF-8) leaves no file either.
  {
    store::Lease db = store_.lease();
    db.prepare("UPDATE photos SET filename=CAST(X'C328' AS TEXT) WHERE id='c'").run();
  }
  const auto [broken, at] = view_at();
  EXPECT_EQ(error_of([&] { write_export(*broken, "json", dir_ / "out" / "broken.json", false, {store_, at}); }).code(),
            "EXPORT");
  EXPECT_EQ(names_in(dir_ / "out"), std::vector<std::string>{"mine.json"});
  // The checks of the whole view's write come first: a photo's own file is never the target.
  EXPECT_EQ(error_of([&] { write_export(*view, "json", view->photos[0].previewPath, false, {store_, cursor}); }).code(),
            "ORIGINAL_PROTECTED");
}

TEST_F(ExportStreamTest, SizeEstimateFollowsTheHistory) {
  const auto [view, cursor] = view_at();
  std::size_t events = 0;
  {
    store::Lease db = store_.lease();
    events = store::events_text_size(db, "p", cursor);
  }
  const std::uint64_t estimate = json_size_estimate(*view, events);
  const std::string written = render_with_options(store::snapshot(store_, "p", false), "json", true);
  // Within a half of what is written, either way.
  EXPECT_GT(estimate, written.size() * 2 / 3) << written.size();
  EXPECT_LT(estimate, written.size() * 3 / 2) << written.size();
}

}  // namespace
}  // namespace halvesta::images::exports
