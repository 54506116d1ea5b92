// A formal command asked to answer with its changes answers in that form on every path: a repeat
// of a request already applied, the first command after a start and a command that changes
// nothing; the stored receipt still answers a repeat asked without that form, byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "images/full_size_view.h"
#include "pipeline/pipeline_fixture.h"
#include "store/kept_view.h"
#include "support/project_fixture.h"

namespace halvesta::pipeline {
namespace {

using json::Value;

// Enough photos that the whole project is far larger than any answer in changes.
std::vector<std::string> many_photos() {
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back("photo-" + std::to_string(i));
  return ids;
}

constexpr std::size_t kSmall = 16 * 1024;

class ChangeReplies : public ::testing::Test, public testing::Pipeline {
 protected:
  ChangeReplies() : Pipeline(many_photos()) {}

  // The reply text with "compact" and reply "changes", on `on` (this fixture's store by default).
  std::string changes(const GuiCommandRequest& r, const store::Store* on = nullptr) {
    return execute_gui_command_text(on ? *on : store(), events, r, true, true);
  }

  // Today's value writers over the receipt as stored for the request `command_id`, answered to
  // `request_id`.
  std::string stored_reply(const std::string& command_id, const std::string& request_id, bool compact) {
    store::Lease db = store().lease();
    store::Statement st = db.prepare("SELECT stored_text(result_json) FROM command_events WHERE command_id=?");
    st.bind(1, command_id).require_row();
    CommandReceipt receipt = restore_receipt(db, st.text_at(0));
    if (compact) receipt.project = images::compact_project(std::move(*receipt.project));
    return json::write(command_envelope(to_json(receipt), receipt.revision, request_id));
  }

  // Checks the small form: no project, changes from the revision `base` to `revision`.
  static Value small_form(const std::string& text, std::int64_t base, std::int64_t revision) {
    EXPECT_LT(text.size(), kSmall);
    const Value env = json::parse(text);
    EXPECT_TRUE(env["ok"].get<bool>()) << text;
    EXPECT_TRUE(env["data"]["project"].is_null());
    const Value& c = env["data"]["changes"];
    EXPECT_EQ(c["projectId"], "p");
    EXPECT_EQ(c["baseRevision"], base);
    EXPECT_EQ(c["revision"], revision);
    EXPECT_EQ(c["photoCount"], 300);
    return env;
  }
};

TEST_F(ChangeReplies, ARepeatAnswersItsChangesAndWithoutTheFormItsStoredReceipt) {
  const GuiCommandRequest changed = request(SetPhotoDecision{{"photo-1"}, "keep"});
  const Value first = small_form(changes(changed), 1, 2);
  EXPECT_EQ(first["data"]["changes"]["photos"].size(), 1u);
  const GuiCommandRequest unchanged = request(SetPhotoDecision{{"photo-1"}, "keep"});
  const Value same = small_form(changes(unchanged), 2, 2);
  run(SetPhotoRating{{"photo-2"}, 4});
  run(SetPhotoNote{"photo-3", "later"});
  take_events();

  GuiCommandRequest renamed = changed;
  renamed.command_id = "renamed";  // its key, bound to the first request's row
  struct Case {
    const char* name;
    GuiCommandRequest request;
    const GuiCommandRequest* stored;
    const Value* answered;
  } cases[] = {{"the same request", changed, &changed, &first},
               {"its key under a new id", renamed, &changed, &first},
               {"an unchanged request", unchanged, &unchanged, &same}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t audit_rows = scalar_int("SELECT COUNT(*) FROM command_events");
    // Nothing changes the project at its current revision, 4: nothing for the page to merge.
    const Value again = small_form(changes(c.request), 4, 4);
    for (const char* member : {"requestId", "revision", "changed", "transactionGroupId"})
      EXPECT_EQ(again["data"][member], (*c.answered)["data"][member]) << member;
    EXPECT_EQ(again["requestId"], c.request.command_id);
    EXPECT_TRUE(again["data"]["changes"]["photos"].empty());
    EXPECT_TRUE(again["data"]["changes"]["events"].empty());
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM command_events"), audit_rows);
    // Asked without the form: the stored receipt, whole or compact, byte for byte.
    for (const bool compact : {false, true}) {
      const std::string whole = execute_gui_command_text(store(), events, c.request, compact);
      EXPECT_EQ(whole, stored_reply(c.stored->command_id, c.request.command_id, compact));
      EXPECT_GT(whole.size(), kSmall);
    }
  }
  // A repeat of a change announces it again, as a repeat asked without the form does.
  EXPECT_FALSE(take_events().empty());
}

TEST_F(ChangeReplies, TheFirstCommandAfterAStartAnswersItsChanges) {
  run(SetPhotoRating{{"photo-5"}, 2});
  const GuiCommandRequest applied = request(SetPhotoRating{{"photo-6"}, 3});
  ASSERT_EQ(json::parse(changes(applied))["ok"], true);
  for (const bool warmed : {false, true}) {
    SCOPED_TRACE(warmed ? "after the warm-up" : "cold");
    {
      // A start: another store over the same file, nothing kept.
      const store::Store started = store::Store::open(testing::database_in(root()));
      if (warmed) warm_up(started);
      const std::int64_t base = revision("p");
      const GuiCommandRequest r = request(SetPhotoDecision{{warmed ? "photo-8" : "photo-7"}, "reject"});
      const Value env = small_form(changes(r, &started), base, base + 1);
      ASSERT_EQ(env["data"]["changes"]["photos"].size(), 1u);
      EXPECT_EQ(env["data"]["changes"]["photos"][0]["id"], warmed ? "photo-8" : "photo-7");
      EXPECT_EQ(env["data"]["changes"]["photos"][0]["status"], "reject");
      EXPECT_EQ(env["data"]["changes"]["events"].size(), 1u);
    }
    // And a repeat as the first command after another start.
    const store::Store again = store::Store::open(testing::database_in(root()));
    small_form(changes(applied, &again), revision("p"), revision("p"));
  }
}

// Each kept edit sent again with the value it already holds: answered in changes with nothing
// changed, audited as before, and what is kept of the project stays (not read again in full).
TEST_F(ChangeReplies, ANoChangeEditAnswersItsChangesAndWritesOnlyItsAuditRow) {
  run(SetPhotoDecision{{"photo-1"}, "reject"});
  run(SetPhotoRating{{"photo-2"}, 5});
  run(SetPhotoBookMark{"photo-3", "spread"});
  run(SetPhotoNote{"photo-4", "soft light"});
  const GuiCommand again[] = {SetPhotoDecision{{"photo-1"}, "reject"}, SetPhotoRating{{"photo-2"}, 5},
                              SetPhotoBookMark{"photo-3", "spread"}, SetPhotoNote{"photo-4", "soft light"},
                              SetPhotoDecision{{"photo-8", "photo-9"}, "undecided"}};
  const std::string decisions_sql =
      "SELECT group_concat(photo_id||status||rating||user_note||IFNULL(book_mark,'')||updated_at,'|') FROM "
      "photo_decisions";
  take_events();
  for (const GuiCommand& command : again) {
    SCOPED_TRACE(kind_name(command));
    const std::int64_t base = revision("p");
    const std::string decisions = scalar(decisions_sql);
    const std::int64_t history = scalar_int("SELECT COUNT(*) FROM decision_events");
    const std::int64_t audit = scalar_int("SELECT COUNT(*) FROM command_events");
    // The run of the kept photos' stored text: a view read again in full starts another.
    const auto run_now = [&] {
      store::Lease db = store().lease();
      return store::kept_photos_pieces(db, *store::kept_view(db, "p", std::nullopt), store::PhotoForm::Canonical)->run;
    };
    const std::uint64_t run_before = run_now();
    const GuiCommandRequest r = request(command);
    const Value env = small_form(changes(r), base, base);
    EXPECT_EQ(env["data"]["changed"], false);
    EXPECT_EQ(env["data"]["transactionGroupId"], nullptr);
    EXPECT_TRUE(env["data"]["changes"]["photos"].empty());
    EXPECT_TRUE(env["data"]["changes"]["events"].empty());
    EXPECT_EQ(revision("p"), base);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(scalar(decisions_sql), decisions);
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM decision_events"), history);
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM command_events"), audit + 1);
    EXPECT_EQ(scalar("SELECT (stored_text(before_json)=stored_text(after_json))||IFNULL(transaction_group_id,'-')||"
                     "project_revision_before||'/'||project_revision_after FROM command_events WHERE command_id='" +
                     r.command_id + "'"),
              "1-" + std::to_string(base) + "/" + std::to_string(base));
    EXPECT_EQ(run_now(), run_before);
  }
  // A change among photos that hold the value already: only the changed one's row is written.
  const std::string untouched = scalar("SELECT updated_at FROM photo_decisions WHERE photo_id='photo-1'");
  const Value env = json::parse(changes(request(SetPhotoDecision{{"photo-1", "photo-10"}, "reject"})));
  EXPECT_EQ(env["data"]["changed"], true);
  EXPECT_EQ(env["data"]["changes"]["photos"].size(), 1u);
  EXPECT_EQ(scalar("SELECT updated_at FROM photo_decisions WHERE photo_id='photo-1'"), untouched);
}

}  // namespace
}  // namespace halvesta::pipeline
