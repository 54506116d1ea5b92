// What a start prepares for the first edit of the latest project (`warm_up`) changes only when
// the edit's texts are computed, never what is stored: a store whose edits follow the preparation,
// a store whose first edit comes before the preparation has run, and a store that is never
// prepared keep the same audit texts byte for byte; an edit or a write that lands before what was
// prepared is used leaves the texts of the edits after it as a cold start would write them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "pipeline/pipeline_fixture.h"
#include "store/edit_state.h"
#include "store/stored_text.h"
#include "support/project_fixture.h"
#include "support/store_values.h"
#include "support/temp_dir.h"

namespace halvesta::pipeline {
namespace {

namespace fs = std::filesystem;

class FixedClock : public base::Clock {
 public:
  base::SysTime now() const override { return base::SysTime{} + std::chrono::hours(24 * 20000); }
};

// A project of `n` photos (with some history, unless the fixture says otherwise, so that its texts
// are kept as differences).
std::vector<std::string> photos(int n = 300) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("photo-" + std::to_string(i));
  return ids;
}

// Every audit text of the store (stored_text of each column, rows in order), with the random ids
// the store draws (event and group ids) named by their order of first appearance.
std::string audit_texts(const store::Store& s) {
  store::Lease db = s.lease();
  std::string all;
  for (const char* sql :
       {"SELECT command_id||char(31)||stored_text(before_json)||char(31)||stored_text(after_json)||char(31)||"
        "stored_text(result_json) FROM command_events ORDER BY rowid",
        "SELECT event_type||char(31)||IFNULL(stored_text(previous_json),'-')||char(31)||IFNULL(stored_text(next_json),"
        "'-')||char(31)||context_json FROM decision_events ORDER BY rowid"}) {
    store::Statement st = db.prepare(sql);
    while (st.step()) all += st.text_at(0) + "\n";
  }
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::map<std::string, std::string> names;
  std::string out;
  auto at = all.cbegin();
  for (std::sregex_iterator it(all.begin(), all.end(), uuid), end; it != end; ++it) {
    out.append(at, all.cbegin() + it->position());
    auto [name, fresh] = names.emplace(it->str(), "");
    if (fresh) name->second = "<id " + std::to_string(names.size()) + ">";
    out += name->second;
    at = all.cbegin() + it->position() + it->length();
  }
  out.append(at, all.cend());
  return out;
}

// The edits each store receives, in turn: a request made from the replies so far.
using Edit = std::function<GuiCommand(const std::vector<json::Value>& replies)>;
std::string group_of(const json::Value& reply) { return reply["data"]["transactionGroupId"].get<std::string>(); }
const std::vector<std::pair<const char*, Edit>>& edits() {
  static const std::vector<std::pair<const char*, Edit>> all = {
      {"a rating", [](auto&) { return SetPhotoRating{{"photo-7"}, 4}; }},
      {"a decision of two photos", [](auto&) { return SetPhotoDecision{{"photo-1", "photo-250"}, "keep"}; }},
      {"a note that needs escaping", [](auto&) { return SetPhotoNote{"photo-3", "quote \" tab\t中文"}; }},
      {"a book mark", [](auto&) { return SetPhotoBookMark{"photo-9", "spread"}; }},
      {"the same rating again (no change)", [](auto&) { return SetPhotoRating{{"photo-7"}, 4}; }},
      {"a sequence", [](auto&) { return ReorderSequence{{"photo-250", "photo-1"}}; }},
      {"an undo", [](auto& r) { return UndoCommandGroup{group_of(r[5])}; }},
      {"a redo", [](auto& r) { return RedoCommandGroup{group_of(r[5])}; }},
      {"a rating after them", [](auto&) { return SetPhotoRating{{"photo-299"}, 1}; }},
  };
  return all;
}

class StartPreparation : public ::testing::Test, public testing::Pipeline {
 protected:
  explicit StartPreparation(bool edited_before = true, int n = 300) : Pipeline(photos(n)) {
    base::set_current_clock(&clock_);
    if (edited_before)
      for (int i = 0; i < 40; ++i) run(SetPhotoRating{{"photo-" + std::to_string(i * 7)}, 1 + i % 5});
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~StartPreparation() override { base::set_current_clock(nullptr); }

  // A copy of the store as it is now, as another data root would start on it.
  fs::path copy(const std::string& name) {
    const fs::path file = copies_.path() / (name + ".sqlite");
    fs::copy_file(testing::database_in(root()), file);
    return file;
  }

  // Sends one edit to `s` as the page does (compact, answered with its changes).
  json::Value send_edit(const store::Store& s, std::size_t index, std::vector<json::Value>& replies,
                        std::int64_t& revision) {
    GuiCommandRequest r;
    r.command_id = "edit-" + std::to_string(index);
    r.idempotency_key = "edit-key-" + std::to_string(index);
    r.project_id = "p";
    r.expected_project_revision = revision;
    r.command = edits()[index].second(replies);
    const json::Value env = json::parse(execute_gui_command_text(s, events, r, true, true));
    EXPECT_TRUE(env["ok"].get<bool>()) << edits()[index].first << ": " << env.dump();
    revision = env["revision"].get<std::int64_t>();
    replies.push_back(env);
    return env;
  }

  // Every edit sent to a store opened on `file`, then `ratings` more one-photo ratings; `before`
  // runs once the store is open.
  std::string edited(const fs::path& file, const std::function<void(const store::Store&)>& before,
                     int ratings = 0) {
    const store::Store s = store::Store::open(file);
    before(s);
    std::vector<json::Value> replies;
    std::int64_t revision = this->revision("p");
    for (std::size_t i = 0; i < edits().size(); ++i) {
      SCOPED_TRACE(edits()[i].first);
      send_edit(s, i, replies, revision);
    }
    for (int k = 0; k < ratings; ++k) {
      GuiCommandRequest r;
      r.command_id = r.idempotency_key = "rating-" + std::to_string(k);
      r.project_id = "p";
      r.expected_project_revision = revision;
      r.command = SetPhotoRating{{"photo-" + std::to_string(k * 37 % 600)}, 1 + k % 5};
      const json::Value env = json::parse(execute_gui_command_text(s, events, r, true, true));
      EXPECT_TRUE(env["ok"].get<bool>()) << env.dump();
      revision = env["revision"].get<std::int64_t>();
    }
    return audit_texts(s);
  }

  FixedClock clock_;
  testing::TempDir copies_;
};

// Waits, bounded, until `n` callers wait for the store's connection.
void until_queued(const store::Store& s, std::size_t n) {
  for (int i = 0; i < 200'000 && s.queued() < n; ++i) std::this_thread::yield();
  ASSERT_EQ(s.queued(), n);
}

// The first edit sent to `s` while the preparation waits for the connection: it goes first, and
// the preparation runs after it, on what the edit left. `check` is given the edit's reply.
void overtake_preparation(const store::Store& s, const std::function<json::Value()>& first_edit,
                          const std::function<void(const json::Value&)>& check) {
  std::optional<store::Lease> held(s.lease());
  std::thread preparation([&] { warm_up(s); });
  until_queued(s, 1);
  std::thread edit([&] { check(first_edit()); });
  until_queued(s, 2);
  held.reset();
  edit.join();
  preparation.join();
}

TEST_F(StartPreparation, TheStoredTextsAreTheSameWithAndWithoutIt) {
  const std::string cold = edited(copy("cold"), [](const store::Store&) {});
  const std::string prepared = edited(copy("prepared"), [](const store::Store& s) { warm_up(s); });
  // The first edit sent while the preparation waits for the connection: it goes first, and the
  // preparation runs after it, on what the edit left.
  const std::string overtaken = edited(copy("overtaken"), [&](const store::Store& s) {
    std::vector<json::Value> replies;
    std::int64_t revision = this->revision("p");
    overtake_preparation(
        s, [&] { return send_edit(s, 0, replies, revision); },
        [](const json::Value& env) {
          EXPECT_EQ(env["data"]["changes"]["photos"].size(), 1u);
          EXPECT_EQ(env["data"]["changes"]["photos"][0]["rating"], 4);
        });
  });
  ASSERT_EQ(edits().size(), 9u);
  EXPECT_NE(cold.find("edit-8"), std::string::npos);
  EXPECT_EQ(prepared, cold);
  // The same texts, the first edit written once (sent again by the loop: answered as a repeat).
  EXPECT_EQ(overtaken, cold);
}

// What was prepared is dropped when the project changes before the edit comes: by another
// connection over the same file (another process), or on the store's own connection outside the
// formal commands (an import). The edit's texts are then those a cold start writes.
TEST_F(StartPreparation, AWriteThatLandsFirstLeavesTheEditAsAColdStartWritesIt) {
  const struct {
    const char* name;
    std::function<void(const store::Store& prepared, const fs::path& file)> write;
    const char* written;  // what the first edit's state before holds of it
  } cases[] = {
      {"a decision by another connection",
       [](const store::Store&, const fs::path& file) {
         const store::Store other = store::Store::open(file);
         other.lease().exec("UPDATE photo_decisions SET rating=5 WHERE photo_id='photo-8'");
       },
       R"({"photoId":"photo-8","status":"undecided","rating":5,)"},
      {"photos imported on the same connection",
       [](const store::Store& s, const fs::path&) {
         store::Lease db = s.lease();
         db.exec("INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,"
                 "width,height,thumbnail_path,preview_path,created_at) SELECT 'late-'||import_index,project_id,"
                 "import_index+1000,original_path||'.late',filename,file_size,content_sha256||'late',width,height,"
                 "thumbnail_path,preview_path,created_at FROM photos WHERE project_id='p' AND import_index<3");
         db.exec("INSERT INTO photo_decisions(project_id,photo_id,updated_at) SELECT 'p',id,created_at FROM photos "
                 "WHERE id LIKE 'late-%'");
       },
       R"({"photoId":"late-1","status":"undecided","rating":0,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cold_file = copy(std::string("cold-") + c.name), warm_file = copy(std::string("warm-") + c.name);
    const std::string cold = edited(cold_file, [&](const store::Store& s) { c.write(s, cold_file); });
    const std::string warm = edited(warm_file, [&](const store::Store& s) {
      warm_up(s);
      c.write(s, warm_file);
    });
    EXPECT_EQ(warm, cold);
    // The first edit's state before holds the write.
    const store::Store s = store::Store::open(warm_file);
    store::Lease db = s.lease();
    store::Statement st = db.prepare(
        "SELECT stored_text(before_json),stored_text(after_json) FROM command_events WHERE command_id='edit-0'");
    st.require_row();
    EXPECT_NE(st.text_at(0).find(c.written), std::string::npos);
    store::Statement last = db.prepare(
        "SELECT stored_text(after_json) FROM command_events WHERE command_id='edit-8'");
    last.require_row();
    EXPECT_EQ(last.text_at(0), store::encode(store::capture(db, "p")));
  }
}

// A project imported and never edited: its first receipt with the photos is kept against the
// small receipt the stream holds (or whole, when it holds none), the one at the stream's next
// level (32) against that first one, and its first state whole. What the preparation makes ahead for them changes
// no stored text: the rows are kept at the same places, every text reads back the same with it,
// without it and when the first edit overtakes it, and every row matches its digest.
class NeverEditedStart : public StartPreparation {
 protected:
  NeverEditedStart() : StartPreparation(false, 600) {}

  // Every kept row of the streams: its position, its base's and its text's size (the texts hold
  // the random ids the store draws, so the bodies differ).
  static std::string stored_rows(const fs::path& file) {
    const store::Store s = store::Store::open(file);
    store::Lease db = s.lease();
    store::Statement st = db.prepare(
        "SELECT stream||' '||position||' '||IFNULL((SELECT b.position FROM stored_texts b WHERE b.id=t.base_id),'-')"
        "||' '||size FROM stored_texts t ORDER BY stream,position");
    std::string out;
    while (st.step()) out += st.text_at(0) + "\n";
    return out;
  }
};

TEST_F(NeverEditedStart, TheStoredRowsAreTheSameWithAndWithoutThePreparation) {
  const struct {
    const char* name;
    bool receipt_first;  // the stream holds the receipt of the project made empty
  } cases[] = {{"a receipt stream without texts", false}, {"a receipt stream holding the empty project's", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.receipt_first ? "first" : "none";
    for (const char* kind : {"cold", "prepared", "overtaken"}) {
      const fs::path file = copy(name + "-" + kind);
      if (!c.receipt_first) continue;
      const store::Store s = store::Store::open(file);
      store::Lease db = s.lease();
      store::Transaction tx(db);
      const std::string receipt = "{\"changed\":true,\"eventCursor\":0,\"project\":{\"id\":\"p\",\"photos\":[],"
                                  "\"title\":\"" + std::string(300, 'x') + "\"},\"revision\":1}";
      ASSERT_TRUE(store::is_text_token(store::keep_text(db, "p", store::TextStream::Receipt, receipt)));
      tx.commit();
    }
    const auto path = [&](const char* kind) { return copies_.path() / (name + "-" + kind + ".sqlite"); };
    const std::string cold = edited(path("cold"), [](const store::Store&) {}, 40);
    const std::string prepared = edited(path("prepared"), [](const store::Store& s) { warm_up(s); }, 40);
    const std::string overtaken = edited(
        path("overtaken"),
        [&](const store::Store& s) {
          std::vector<json::Value> replies;
          std::int64_t revision = this->revision("p");
          overtake_preparation(
              s, [&] { return send_edit(s, 0, replies, revision); }, [](const json::Value&) {});
        },
        40);
    EXPECT_EQ(prepared, cold);
    EXPECT_EQ(overtaken, cold);
    const std::string rows = stored_rows(path("cold"));
    EXPECT_EQ(stored_rows(path("prepared")), rows);
    EXPECT_EQ(stored_rows(path("overtaken")), rows);
    // The receipt at 1 against the first one (whole when the stream held none), the one at 32
    // against it (a text that replaced a small one whole is every level's base), the others
    // against the one before; the first state whole.
    const store::Store s = store::Store::open(path("prepared"));
    EXPECT_EQ(testing::scalar(s, "SELECT group_concat(position||':'||IFNULL((SELECT b.position FROM stored_texts b "
                                 "WHERE b.id=t.base_id),'-'),' ') FROM (SELECT * FROM stored_texts WHERE stream='receipt' "
                                 "AND position IN(0,1,2,32,33) ORDER BY position) t"),
              c.receipt_first ? "0:- 1:0 2:1 32:1 33:32" : "0:- 1:0 2:1 32:0 33:32");
    EXPECT_EQ(testing::scalar(s, "SELECT base_id IS NULL FROM stored_texts WHERE stream='state' AND position=0"), "1");
    const store::StoredTextsCheck check = store::check_stored_texts(s, 1ULL << 40, 1ULL << 30);
    EXPECT_TRUE(check.complete);
    EXPECT_TRUE(check.damaged.empty());
  }
}

}  // namespace
}  // namespace halvesta::pipeline
