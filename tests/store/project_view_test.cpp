// The project view read and the sequence operations.
#include "store/project_view.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>
#include <optional>

#include "store/edit_state.h"
#include "store/kept_view.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace project_view_test {

using namespace halvesta;
using namespace halvesta::store;
using namespace halvesta::testing;

namespace {

class ProjectView : public ::testing::Test {
 public:
  TempDir dir{"halvesta-view"};
  Store store = Store::open(dir / "projects.sqlite");

  void add_project(const std::string& id, bool archived, const std::string& tags_json = "[]") {
    Lease db = store.lease();
    ProjectRow row;
    row.id = id;
    row.tags_json = tags_json;
    if (archived) row.deleted_at = "2024-06-01T00:00:00+00:00";
    insert_project(db, row);
  }
  PhotoRow photo(const std::string& id, std::int64_t index, const std::string& path) {
    PhotoRow r;
    r.id = id;
    r.project_id = "p";
    r.import_index = index;
    r.original_path = path;
    r.filename = id + ".jpg";
    return r;
  }
};

TEST_F(ProjectView, ArchivedExpectation) {
  add_project("active", false);
  add_project("archived", true);
  for (std::optional<bool> expectation : {std::optional<bool>(), std::optional<bool>(false), std::optional(true)}) {
    AppError e = error_of([&] { snapshot(store, "missing", expectation); });
    EXPECT_EQ(e.code(), "NOT_FOUND");
    EXPECT_EQ(e.message(), "项目不存在");
  }
  for (auto [id, expectation] : {std::pair{"archived", false}, std::pair{"active", true}}) {
    AppError e = error_of([&] { snapshot(store, id, expectation); });
    EXPECT_EQ(e.code(), "NOT_FOUND");
    EXPECT_EQ(e.message(), "项目不存在或已归档");
  }
  EXPECT_FALSE(snapshot(store, "active", std::nullopt).archived);
  EXPECT_TRUE(snapshot(store, "archived", std::nullopt).archived);
  EXPECT_TRUE(snapshot(store, "archived", true).archived);
}

TEST_F(ProjectView, AssemblesEveryPart) {
  add_project("p", false, R"(["家庭","Film"])");
  const auto present = dir / "present.jpg";
  std::ofstream(present) << "jpeg";
  std::filesystem::create_directory(dir / "folder.jpg");
  std::filesystem::create_symlink(present, dir / "link.jpg");
  {
    Lease db = store.lease();
    // Inserted out of import order; one photo has no decision row and is left out.
    PhotoRow c = photo("c", 3, (dir / "link.jpg").string());
    c.status = "keep";
    c.book_mark = "spread";
    insert_photo(db, c);
    PhotoRow a = photo("a", 1, present.string());
    a.status = "keep";
    a.note = "sharp";
    a.rating = 5;
    insert_photo(db, a);
    insert_photo(db, photo("b", 2, (dir / "gone.jpg").string()));
    insert_photo(db, photo("d", 4, (dir / "folder.jpg").string()));
    PhotoRow orphan = photo("e", 5, present.string());
    orphan.with_decision = false;
    insert_photo(db, orphan);
    write_sequence(db, "p", {"c", "a"});
    // Two events at the same time: the later row comes first.
    EventRow ev;
    ev.project_id = "p";
    for (auto [id, at] :
         {std::pair{"e-old", "2024-05-01T09:00:00+00:00"}, std::pair{"e-tie1", "2024-05-02T00:00:00+00:00"},
          std::pair{"e-tie2", "2024-05-02T00:00:00+00:00"}}) {
      ev.id = id;
      ev.created_at = at;
      insert_decision_event(db, ev);
    }
    // No history_heads row: undo position 0, redo group the active entry at position 1.
    insert_history_entry(db, "p", 1, "g1");
    insert_history_entry(db, "p", 2, "g2");
    insert_history_entry(db, "p", 3, "g3-undone", false);
    store::EditState state;
    state.title = "T";
    state.photos = {{"a", "keep", 5, "sharp", std::nullopt}};
    state.sequence = {"a"};
    insert_version(db, "v-old", "p", "Old", 2, json::write(store::to_json(state)), "2024-05-01T00:00:00+00:00");
    state.sequence = {"c", "a"};
    insert_version(db, "v-new", "p", "New", 3, json::write(store::to_json(state)), "2024-05-03T00:00:00+00:00");
  }
  Project p = snapshot(store, "p", false);
  EXPECT_EQ(p.id, "p");
  EXPECT_EQ(p.tags, (std::vector<std::string>{"家庭", "Film"}));
  ASSERT_EQ(p.photos.size(), 4u);
  std::vector<std::pair<std::string, bool>> missing;
  for (const Photo& ph : p.photos) missing.emplace_back(ph.id, ph.isMissing);
  EXPECT_EQ(missing, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", true}, {"c", false}, {"d", true}}));
  EXPECT_EQ(p.photos[0].note, "sharp");
  EXPECT_EQ(p.photos[0].rating, 5);
  EXPECT_EQ(p.photos[0].name, "a.jpg");
  EXPECT_EQ(p.photos[2].bookMark, "spread");
  EXPECT_EQ(p.sequence, (std::vector<std::string>{"c", "a"}));
  ASSERT_EQ(p.events.size(), 3u);
  EXPECT_EQ(p.events[0].id, "e-tie2");
  EXPECT_EQ(p.events[1].id, "e-tie1");
  EXPECT_EQ(p.events[2].id, "e-old");
  EXPECT_EQ(to_text(p.history), R"({"undoGroupId":null,"redoGroupId":"g1","undoCount":0,"redoCount":2})");
  ASSERT_EQ(p.versions.size(), 2u);
  EXPECT_EQ(p.versions[0].id, "v-new");
  EXPECT_EQ(p.versions[0].photoIds, (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(p.versions[0].basedOnRevision, 3);
  EXPECT_EQ(to_text(p.versions[1].photos[0]),
            R"({"photoId":"a","status":"keep","rating":5,"note":"sharp","bookMark":null})");

  {
    Lease db = store.lease();
    set_history_cursor(db, "p", 2);
  }
  EXPECT_EQ(to_text(snapshot(store, "p", false).history),
            R"({"undoGroupId":"g2","redoGroupId":null,"undoCount":2,"redoCount":0})");
}

// Long lists are checked in parts on other threads: every photo still gets its own answer, in
// order, whatever the length.
TEST_F(ProjectView, ChecksEveryOriginalOfAListInOrder) {
  std::ofstream(dir / "present.jpg") << "jpeg";
  std::filesystem::create_directory(dir / "folder.jpg");
  std::filesystem::create_symlink(dir / "present.jpg", dir / "link.jpg");
  const std::pair<std::string, bool> originals[] = {
      {"present.jpg", false}, {"gone.jpg", true}, {"folder.jpg", true}, {"link.jpg", false}, {"", true}};
  for (std::size_t count : {0u, 1u, 255u, 256u, 511u, 1023u, 1024u, 2001u}) {
    std::vector<std::string> paths(count);
    std::vector<const std::string*> listed;
    std::vector<char> expected(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [name, missing] = originals[(i * 7 + count) % std::size(originals)];
      paths[i] = name.empty() ? std::string() : (dir / name).string();
      listed.push_back(&paths[i]);
      expected[i] = missing;
    }
    EXPECT_EQ(originals_missing(listed), expected) << count;
  }
}

TEST_F(ProjectView, TagsThatDoNotReadAreEmpty) {
  for (const char* tags : {"not json", R"({"a":1})", R"(["ok",3])", "null"}) {
    SCOPED_TRACE(tags);
    const std::string id = std::string("p-") + std::to_string(std::hash<std::string>{}(tags));
    add_project(id, false, tags);
    EXPECT_TRUE(snapshot(store, id, false).tags.empty());
  }
}

TEST_F(ProjectView, ADamagedVersionFailsTheWholeView) {
  add_project("p", false);
  {
    Lease db = store.lease();
    insert_version(db, "v1", "p", "Good", 1, R"({"title":"T","brief":"","photos":[],"sequence":[],"comparisons":[]})",
                   "2024-05-01T00:00:00+00:00");
    insert_version(db, "v2", "p", "Bad", 1, R"({"title":"T","brief":"","photos":[],"sequence":[]})",
                   "2024-05-02T00:00:00+00:00");
  }
  AppError e = error_of([&] { snapshot(store, "p", false); });
  EXPECT_EQ(e.code(), "DATABASE");
  EXPECT_EQ(e.message(), "版本快照格式无效");
  EXPECT_TRUE(e.retriable());
}

// Each write leaves the rows a fresh write of the list would (positions from 0, in list order),
// and replaces only the rows whose place now holds another photo: the others keep their time.
TEST_F(ProjectView, WriteSequenceReplacesTheWholeList) {
  add_project("p", false);
  add_project("q", false);
  Lease db = store.lease();
  for (auto [id, index] : {std::pair{"a", 1}, std::pair{"b", 2}, std::pair{"c", 3}, std::pair{"d", 4},
                           std::pair{"e", 5}, std::pair{"f", 6}, std::pair{"g", 7}}) {
    PhotoRow r = photo(id, index, "/x");
    r.status = id == std::string("g") ? "reject" : "keep";
    insert_photo(db, r);
  }
  PhotoRow other = photo("q1", 1, "/x");
  other.project_id = "q";
  other.status = "keep";
  insert_photo(db, other);
  write_sequence(db, "q", {"q1"});
  const auto rows = [&] {
    std::vector<std::string> out;
    Statement st = db.prepare("SELECT position,photo_id,updated_at FROM sequence_items WHERE project_id='p' ORDER BY position");
    while (st.step())
      out.push_back(std::to_string(st.int64_at(0)) + ":" + st.text_at(1) + (st.text_at(2) == "old" ? "" : "*"));
    return out;
  };
  using List = std::vector<std::string>;
  // each list, and the rows it leaves ("*": the row written by this write)
  const std::vector<std::pair<List, List>> cases = {
      {{"a", "b", "c", "d", "e"}, {"0:a*", "1:b*", "2:c*", "3:d*", "4:e*"}},
      {{"a", "c", "b", "d", "e"}, {"0:a", "1:c*", "2:b*", "3:d", "4:e"}},   // one place down
      {{"e", "a", "c", "b", "d"}, {"0:e*", "1:a*", "2:c*", "3:b*", "4:d*"}},  // the last to the front
      {{"e", "a", "b", "d"}, {"0:e", "1:a", "2:b*", "3:d*"}},              // one left out
      {{"e", "a", "b", "d", "f"}, {"0:e", "1:a", "2:b", "3:d", "4:f*"}},    // one added at the end
      {{"e", "a", "b", "d", "f"}, {"0:e", "1:a", "2:b", "3:d", "4:f"}},     // the same list
      {{}, {}},
      {{"b", "a"}, {"0:b*", "1:a*"}},
  };
  for (const auto& [list, expected] : cases) {
    db.exec("UPDATE sequence_items SET updated_at='old'");
    write_sequence(db, "p", list);
    EXPECT_EQ(rows(), expected) << ::testing::PrintToString(list);
    EXPECT_EQ(sequence(db, "p"), list);
  }
  EXPECT_EQ(sequence(db, "q"), (List{"q1"}));
  // The schema's refusals: a photo not kept, a photo twice (at its own place or at two new ones).
  for (const auto& [list, text] : {std::pair{List{"b", "g"}, "sequence photo must be kept in project"},
                                   std::pair{List{"b", "a", "b"}, "UNIQUE"}, std::pair{List{"a", "a"}, "UNIQUE"}}) {
    Savepoint attempt(db, "attempt");  // rolled back as it ends
    AppError refused = error_of([&] { write_sequence(db, "p", list); });
    EXPECT_EQ(refused.code(), "DATABASE") << ::testing::PrintToString(list);
    EXPECT_NE(refused.message().find(text), std::string::npos) << refused.message();
  }
  EXPECT_EQ(sequence(db, "p"), (List{"b", "a"}));
}

}  // namespace

namespace {

// The view's photos are the project's photos that have a decision row, each with its own decision,
// in import order, however their ids sort and whatever other projects hold: the same rows as a
// join of the two tables gives.
// Projects "p" and "q" of `n` photos each, their ids in another order than their imports (more
// photos than a part of the originals' check; `prime`, above `n`, shuffles them); every 97th photo
// of "p" without a decision row.
void add_shuffled_photos(ProjectView& t, std::int64_t n = 700, std::int64_t prime = 1009) {
  t.add_project("p", false);
  t.add_project("q", false);
  const char* statuses[] = {"undecided", "keep", "reject"};
  const std::optional<std::string> marks[] = {std::nullopt, "spread", "full"};
  Lease db = t.store.lease();
  Transaction tx(db);
  for (std::int64_t i = 1; i <= n; ++i) {
    PhotoRow r = t.photo("ph" + std::to_string((i * 389) % prime), i, (t.dir / ("o" + std::to_string(i))).string());
    r.status = statuses[i % 3];
    r.note = i % 5 == 0 ? "note " + std::to_string(i) : "";
    r.rating = i % 6;
    r.book_mark = marks[i % 7 % 3];
    r.with_decision = i % 97 != 0;
    insert_photo(db, r);
    PhotoRow other = t.photo("ph" + std::to_string((i * 389) % prime) + "-q", i, "/nonexistent/q.jpg");
    other.project_id = "q";
    other.rating = 5;
    insert_photo(db, other);
  }
  tx.commit();
}

// The same at a size read partly on other connections beside the store's own, and inside a write
// transaction (whose rows only the store's own connection sees), with a photo it added.
TEST_F(ProjectView, PhotosAreThoseWithADecisionEachWithItsOwnInImportOrder) {
  struct Case {
    std::int64_t n, prime;
    bool in_transaction;
  };
  for (const Case c : {Case{700, 1009, false}, Case{5200, 5209, false}, Case{5200, 5209, true}}) {
    SCOPED_TRACE(std::to_string(c.n) + (c.in_transaction ? " in a transaction" : ""));
    store.lease().exec("DELETE FROM photo_decisions; DELETE FROM photos; DELETE FROM projects");
    add_shuffled_photos(*this, c.n, c.prime);
    for (std::int64_t i : {3, 250, 699}) std::ofstream(dir / ("o" + std::to_string(i))) << "jpeg";
    Lease db = store.lease();
    std::optional<Transaction> tx;
    if (c.in_transaction) {
      tx.emplace(db);
      insert_photo(db, photo("added", c.n + 1, (dir / "o3").string()));
    }
    std::string joined;
    std::size_t count = 0;
    {
      Statement st = db.prepare(
          "SELECT p.id,p.import_index,p.filename AS name,p.original_path,p.thumbnail_path,p.preview_path,"
          "p.content_sha256,p.width,p.height,p.file_size,d.status,d.user_note AS note,d.rating,d.book_mark "
          "FROM photos p JOIN photo_decisions d ON d.project_id=p.project_id AND d.photo_id=p.id "
          "WHERE p.project_id='p' ORDER BY p.import_index");
      std::vector<Photo> photos;
      while (st.step()) {
        photos.push_back(photo_from_row(st));
        photos.back().isMissing = original_missing(photos.back().originalPath);
      }
      count = photos.size();
      for (const Photo& p : photos) joined += to_json(p).dump() + "\n";
    }
    const std::shared_ptr<const Project> view = kept_view(db, "p", false);
    EXPECT_EQ(count, static_cast<std::size_t>(c.n - c.n / 97 + (c.in_transaction ? 1 : 0)));
    EXPECT_EQ(view->photos.size(), count);
    std::string viewed;
    for (const Photo& p : view->photos) viewed += to_json(p).dump() + "\n";
    EXPECT_EQ(viewed, joined);
    std::size_t present = 0;
    for (const Photo& p : view->photos) present += p.isMissing ? 0 : 1;
    EXPECT_EQ(present, c.in_transaction ? 4u : 3u);
  }
}

// The edit state taken from a view just read whole is the state read from the store, photo by
// photo in the order of their ids.
TEST_F(ProjectView, TheStateTakenFromAViewReadWholeIsTheStoredState) {
  add_shuffled_photos(*this);
  Lease db = store.lease();
  const std::string captured = encode(capture(db, "p"));
  kept_view(db, "p", false);
  EXPECT_EQ(encode(kept_state_now(db, "p")), captured);
}

}  // namespace

}  // namespace project_view_test
