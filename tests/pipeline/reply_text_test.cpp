// The reply of "execute_gui_command" written once as text gives the bytes of the value writers
// over the stored receipt, fresh and replayed, whole and compact, on a project with history.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "images/full_size_view.h"
#include "pipeline/command_audit.h"
#include "pipeline/pipeline_fixture.h"
#include "store/edit_state.h"
#include "store/json_text.h"

namespace halvesta::pipeline {
namespace {

class ReplyText : public ::testing::Test, public testing::Pipeline {
 protected:
  // A history with texts that need escaping, a sequence, a saved version and an undo.
  void history() {
    run(SetPhotoDecision{{"a", "b"}, "keep"});
    run(SetPhotoRating{{"a"}, 4});
    run(SetPhotoNote{"b", "quote \" backslash \\ line\nend 中文"});
    run(ReorderSequence{{"b", "a"}});
    run(SaveSequenceVersion{"First \"cut\""});
    const json::Value done = run(SetPhotoBookMark{"a", "spread"});
    run(UndoCommandGroup{done["data"]["transactionGroupId"].get<std::string>()});
  }

  // Today's value writers over the receipt as stored for `request`.
  std::string stored_reply(const GuiCommandRequest& request, bool compact) {
    store::Lease db = store().lease();
    store::Statement st = db.prepare("SELECT stored_text(result_json) FROM command_events WHERE command_id=?");
    st.bind(1, request.command_id).require_row();
    CommandReceipt receipt = restore_receipt(db, st.text_at(0));
    if (compact) receipt.project = images::compact_project(std::move(*receipt.project));
    return json::write(command_envelope(to_json(receipt), receipt.revision, request.command_id));
  }
};

TEST_F(ReplyText, FreshAndReplayedRepliesMatchTheValueWriters) {
  history();
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "whole");
    const GuiCommandRequest r = request(SetPhotoRating{{"b"}, compact ? 2 : 3});
    const std::string fresh = execute_gui_command_text(store(), events, r, compact);
    ASSERT_TRUE(fresh.starts_with(R"({"ok":true,)")) << fresh;
    EXPECT_EQ(fresh, stored_reply(r, compact));
    // The same request again answers with the same bytes.
    EXPECT_EQ(execute_gui_command_text(store(), events, r, compact), fresh);
    // The value form the pipeline's callers read is the same reply.
    EXPECT_EQ(json::write(execute_gui_command(store(), events, r, compact)), fresh);
  }
}

// Each command rewrites only the photos it changed in the texts kept from the last one: notes that
// grow, shrink and need escaping, decisions on several photos, an undo, and a photo added between
// commands still give the value writers' bytes, reply and stored receipt alike.
TEST_F(ReplyText, RepliesAfterEachChangeMatchTheValueWriters) {
  std::string group, last_after;
  {
    store::Lease db = store().lease();
    last_after = store::encode(store::capture(db, "p"));
  }
  const std::function<GuiCommand()> commands[] = {
      [] { return SetPhotoRating{{"a"}, 3}; },
      [] { return SetPhotoNote{"b", "a much longer note than before, with \"quotes\" and 中文"}; },
      [] { return SetPhotoNote{"b", "x"}; },
      [] { return SetPhotoDecision{{"a", "c"}, "reject"}; },
      [&] { return UndoCommandGroup{group}; },
      [] { return SetPhotoBookMark{"c", "spread"}; },
      [this] {
        add_photos("p", {"d"});
        return SetPhotoRating{{"d"}, 5};
      },
      [] { return SetPhotoRating{{"a"}, 1}; },
  };
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    SCOPED_TRACE(i);
    const bool compact = i % 3 != 2;
    const GuiCommandRequest r = request(commands[i]());
    const std::string reply = execute_gui_command_text(store(), events, r, compact);
    ASSERT_TRUE(reply.starts_with(R"({"ok":true,)")) << reply;
    EXPECT_EQ(reply, stored_reply(r, compact));
    if (i == 3) group = json::parse(reply)["data"]["transactionGroupId"].get<std::string>();
    store::Lease db = store().lease();
    store::Statement st =
        db.prepare("SELECT stored_text(result_json),stored_text(before_json),stored_text(after_json) FROM command_events WHERE command_id=?");
    st.bind(1, r.command_id).require_row();
    const std::string stored = st.text_at(0);
    const CommandReceipt receipt = restore_receipt(db, stored);
    const std::int64_t cursor = json::parse(stored)["eventCursor"].get<std::int64_t>();
    EXPECT_EQ(stored, store::encode_canonical(stored_receipt(receipt, cursor)));
    // The audit row's states: the one before is the last one after, a photo added since aside.
    if (i != 6) {
      EXPECT_EQ(st.text_at(1), last_after);
    }
    last_after = st.text_at(2);
    EXPECT_EQ(last_after, store::encode(store::capture(db, "p")));
  }
}

// A project large enough that the compact reply is written beside the commit: the same bytes,
// for a change, for a command that changes nothing, and for its replay.
TEST_F(ReplyText, CompactRepliesOfALargeProjectMatchTheValueWriters) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) ids.push_back("large-" + std::to_string(i));
  add_photos("p", ids);
  run(SetPhotoNote{"large-7", "note \"escaped\" 中文"});
  for (const GuiCommand& command : {GuiCommand{SetPhotoRating{{"large-7"}, 4}}, GuiCommand{SetPhotoRating{{"large-7"}, 4}},
                                    GuiCommand{SetPhotoDecision{{"large-9", "a"}, "keep"}}}) {
    const GuiCommandRequest r = request(command);
    const std::string reply = execute_gui_command_text(store(), events, r, true);
    ASSERT_TRUE(reply.starts_with(R"({"ok":true,)")) << reply.substr(0, 300);
    EXPECT_EQ(reply, stored_reply(r, true));
    EXPECT_EQ(execute_gui_command_text(store(), events, r, true), reply);
  }
}

TEST_F(ReplyText, StoredReceiptTextIsTheCanonicalValue) {
  history();
  const GuiCommandRequest r = request(SetPhotoDecision{{"c"}, "reject"});
  ASSERT_TRUE(send(r)["ok"].get<bool>());
  store::Lease db = store().lease();
  store::Statement st = db.prepare("SELECT stored_text(result_json) FROM command_events WHERE command_id=?");
  st.bind(1, r.command_id).require_row();
  const std::string stored = st.text_at(0);
  CommandReceipt receipt = restore_receipt(db, stored);
  const std::int64_t cursor = json::parse(stored)["eventCursor"].get<std::int64_t>();
  ASSERT_GT(cursor, 0);
  EXPECT_EQ(stored, store::encode_canonical(stored_receipt(receipt, cursor)));
  EXPECT_EQ(stored_receipt_text(receipt, &*receipt.project, cursor), stored);
  // A receipt without a project.
  receipt.project.reset();
  EXPECT_EQ(stored_receipt_text(receipt, nullptr, 7), store::encode_canonical(stored_receipt(receipt, 7)));
}

TEST_F(ReplyText, FailuresAnswerWithTheErrorEnvelope) {
  GuiCommandRequest r = request(SetPhotoRating{{"a"}, 1});
  r.expected_project_revision = 99;
  EXPECT_EQ(execute_gui_command_text(store(), events, r, true),
            R"({"ok":false,"data":null,"error":{"code":"REVISION_CONFLICT","currentRevision":1,"message":")"
            R"(项目已在另一窗口更新，请重新加载后再操作","retryable":true},"revision":1,"requestId":"cmd-1"})");
}

}  // namespace
}  // namespace halvesta::pipeline
