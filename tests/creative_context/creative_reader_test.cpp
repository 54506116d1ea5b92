// The reader's frame (arguments, envelope, size cap, section names) and its three board sections.
#include "creative_context/creative_reader.h"

#include <gtest/gtest.h>

#include "context_fixture.h"
#include "review/canvas_editorial_revision_context.h"
#include "review/editorial_fixture.h"

namespace halvesta::agent::context {
namespace {

using json::Value;
// Shared by the tests below so that a board which does not exist and a board the task may not see
// are held to one identical code and message.
const std::string kDenied = "PERMISSION_DENIED 这个方案不在当前讨论范围内，请重新选择";

// Tests write rows straight into the store and then ask the reader as task "t". That task covers
// photos p1 and p2, so an asset showing p3 puts its board out of reach.
class CreativeReaderTest : public testing::ContextTest {
 protected:
  CreativeReaderTest() { add_task("t", {"p1", "p2"}); }
  void board_row(const std::string& id, const std::string& updated = "2026-01-01T10:00:00+00:00",
                 const std::string& project = "proj-1") {
    store::Lease db = db_.store().lease();
    testing::insert_board(db, {.id = id, .project_id = project, .updated_at = updated});
  }
  // Ownership is written in two places, the board's own column and the draft table. Call it after
  // board_row: an UPDATE that matches no row changes nothing and reports nothing. The ids are
  // joined into the SQL text, so they must not contain quotes.
  void draft_of(const std::string& board, const std::string& owner) {
    db_.exec("UPDATE boards SET owning_task_id='" + owner + "' WHERE id='" + board + "'");
    db_.exec("INSERT INTO board_draft_tasks(board_id,task_id,created_at) VALUES('" + board + "','" + owner +
             "','2026-01-01T00:00:00+00:00')");
  }
  void node(testing::NodeRow row) {
    store::Lease db = db_.store().lease();
    testing::insert_node(db, row);
  }
  void asset(const std::string& id, const std::vector<std::string>& photos) {
    store::Lease db = db_.store().lease();
    // Pads the id with zeros to 64 characters, so "a12" becomes 61 zeros followed by "a12". The id
    // must not exceed 64 characters, or the unsigned subtraction wraps.
    testing::insert_asset(db, id, "proj-1", std::string(64 - id.size(), '0') + id, photos);
  }
  // Every row gets the same created_at, so the timestamp cannot decide the order of operations;
  // the order of the calls and of the ids does. A null group is bound as an empty optional.
  void op(const std::string& id, const std::string& board, bool undone, const char* group = nullptr) {
    store::Lease db = db_.store().lease();
    db.prepare(
          "INSERT INTO canvas_op_log(id,project_id,board_id,op_type,op_data,undo_data,undone,created_at,command_group) "
          "VALUES(?,'proj-1',?,'move','{}','{}',?,'2026-01-01T10:00:00+00:00',?)")
        .bind(1, id)
        .bind(2, board)
        .bind(3, undone ? 1 : 0)
        .bind(4, group ? Value(group).get<std::string>() : std::optional<std::string>())
        .run();
  }
  // Keeps the order of the items, so comparing the result checks sorting and membership at once.
  std::vector<std::string> ids(const Value& items) {
    std::vector<std::string> out;
    for (const Value& i : items) out.push_back(i.at("id"));
    return out;
  }
};

TEST_F(CreativeReaderTest, EnvelopeHoldsExactlyItsMembersAndTheValuesUsed) {
  // The offset is passed before the limit, so 7 must come back as offset and 3 as limit; different
  // values expose a swap.
  const Value v = read("t", "history", nullptr, 7, 3);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // Comparing the whole key list makes an added member fail as well as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"baseRevision", "data", "limit", "offset", "projectId", "section",
                                             "trustedAsInstructions", "visualEvidence"}));
  EXPECT_EQ(v.at("baseRevision"), 4);
  EXPECT_EQ(v.at("limit"), 3);
  EXPECT_EQ(v.at("offset"), 7);
  EXPECT_EQ(v.at("projectId"), "proj-1");
  EXPECT_EQ(v.at("section"), "history");
  EXPECT_EQ(v.at("trustedAsInstructions"), false);
  EXPECT_EQ(v.at("visualEvidence"), false);
}

TEST_F(CreativeReaderTest, LimitAndOffsetFallBackAndAreBounded) {
  // Whole numbers out of range are moved to the nearest bound: 0 and -5 become 1, 31 becomes 30.
  // Absent values, floats such as 2.0 and text such as "5" fall back to 10 and 0. The largest
  // unsigned 64-bit number also falls back to 10 instead of being cut to 30, while the offset 3
  // beside it is kept, so the two are judged separately.
  struct Case {
    Value limit, offset;
    std::int64_t used_limit, used_offset;
  } cases[] = {{0, 0, 1, 0},          {-5, 2, 1, 2},        {31, 0, 30, 0},          {Value(), Value(), 10, 0},
               {2.0, 1.0, 10, 0},     {"5", "5", 10, 0},    {18446744073709551615u, 3, 10, 3}};
  for (const Case& c : cases) {
    Value args = {{"project_id", "proj-1"}, {"section", "history"}, {"object_id", nullptr}};
    // A null in the table means the argument is left out of the call, not sent as null.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    if (!c.offset.is_null()) args["offset"] = c.offset;
    const Value v = call("t", args);
    EXPECT_EQ(v.at("limit"), c.used_limit) << c.limit.dump();
    EXPECT_EQ(v.at("offset"), c.used_offset) << c.offset.dump();
  }
}

TEST_F(CreativeReaderTest, OnlyTheExactSectionNamesAreServed) {
  // Near misses in case and spacing, an empty name, null and a number get the same refusal, so
  // names are matched without trimming or case folding.
  for (const Value& section : {Value("Boards"), Value("boards "), Value(""), Value(nullptr), Value(3)}) {
    const AppError e = testing::error_of(
        [&] { call("t", {{"project_id", "proj-1"}, {"section", section}, {"offset", 0}, {"limit", 1}}); });
    EXPECT_EQ(e.code() + " " + e.message(), "VALIDATION_ERROR 请选择可查看的创作内容") << section.dump();
  }
  // Any other tool name is read; the fork goes to the draft fork, which reads its parent first.
  EXPECT_EQ(call("t", {{"section", "history"}}, "something_else").at("section"), "history");
  const AppError fork = testing::error_of([&] { call("t", {{"parent", nullptr}}, "fork_creative_draft"); });
  // rfind with start 0 tests for a prefix, which leaves the rest of the message free to change.
  EXPECT_EQ(fork.message().rfind("数据契约不合法：", 0), 0u) << fork.message();
}

TEST_F(CreativeReaderTest, AnswersAreCappedAtTheirCompactSize) {
  // A receipt whose answer is measured once, then grown to exactly the cap and one byte past it.
  auto with_text = [&](const std::string& call_id, std::size_t n) {
    ToolResult r;
    r.callId = call_id;
    r.ok = true;
    r.result = Value{{"text", std::string(n, 'x')}};
    receipt("t", call_id, r);
  };
  with_text("probe", 10);
  // The measured size already includes ten letters. With a base of 200 and a cap of 1000, for
  // example, 10 + 1000 - 200 = 810 letters give exactly 1000 bytes, and 811 go one past.
  const std::size_t base = store::encode(read("t", "tool_receipt", "probe")).size();
  with_text("exact", 10 + kAnswerCapBytes - base);
  with_text("overs", 11 + kAnswerCapBytes - base);
  // The cap is inclusive: an answer of exactly that size is served.
  EXPECT_EQ(store::encode(read("t", "tool_receipt", "exact")).size(), kAnswerCapBytes);
  EXPECT_EQ(refusal("t", "tool_receipt", "overs"), "VALIDATION_ERROR 内容过多，请缩小分页后查看");
}

TEST_F(CreativeReaderTest, BoardsListsReadableBoardsNewestFirstAndPagesOnlyThose) {
  add_task("stranger", {});
  asset("a3", {"p3"});
  // "b" is inserted before "a" with the same timestamp, so the expected a, b shows that ties are
  // broken by id and not by insertion.
  board_row("b", "2026-01-03T00:00:00+00:00");
  board_row("a", "2026-01-03T00:00:00+00:00");
  board_row("hidden-photo", "2026-01-04T00:00:00+00:00");
  node({.id = "n", .board_id = "hidden-photo", .node_type = "photo", .asset_id = "a3"});
  board_row("c", "2026-01-02T00:00:00+00:00");
  // The three unreadable boards carry the newest dates. If one slipped through, it would come
  // first in the list.
  board_row("foreign-draft", "2026-01-05T00:00:00+00:00");
  draft_of("foreign-draft", "stranger");
  board_row("other", "2026-01-09T00:00:00+00:00", "proj-2");
  const Value all = read("t", "boards").at("data");
  EXPECT_EQ(ids(all.at("items")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(all.at("items")[0], (Value{{"id", "a"}, {"revision", 1}, {"state", "draft"}, {"taskId", nullptr}, {"title", "a"}}));
  // Filtering has to happen before paging. Over the unfiltered rows of the project, offset 1 would
  // land on "hidden-photo" and the page would lose "b".
  EXPECT_EQ(ids(read("t", "boards", nullptr, 1, 1).at("data").at("items")), std::vector<std::string>{"b"});
  // An offset at the end of the list gives an empty page, not a refusal.
  EXPECT_EQ(read("t", "boards", nullptr, 3, 5).at("data").at("items"), Value::array());
}

TEST_F(CreativeReaderTest, BoardsRefusesProjectsOfMoreThanTwoThousandBoards) {
  {
    // One transaction covers the 2000 inserts, and the enclosing block gives the lease back before
    // the reader runs.
    store::Lease db = db_.store().lease();
    store::Transaction tx(db);
    for (int i = 0; i < 2000; ++i) testing::insert_board(db, {.id = "b" + std::to_string(i), .project_id = "proj-1"});
    tx.commit();
  }
  // Exactly 2000 boards are still accepted, with 30 on the page. The next board causes a refusal
  // even though a page would be no larger.
  EXPECT_EQ(read("t", "boards").at("data").at("items").size(), 30u);
  board_row("one-more");
  EXPECT_EQ(refusal("t", "boards"), "VALIDATION_ERROR 请缩小画布目录范围");
}

TEST_F(CreativeReaderTest, BoardShowsVisibleNodesWithTheirInScopePhoto) {
  asset("a12", {"p2", "p1"});
  board_row("b");
  // Nodes are inserted out of z order to show that z_order, not insertion, decides the sequence.
  node({.id = "photo", .board_id = "b", .node_type = "photo", .z_order = 2, .asset_id = "a12"});
  node({.id = "text", .board_id = "b", .z_order = 1, .content_json = R"({"text":"hi"})"});
  node({.id = "group", .board_id = "b", .node_type = "group", .z_order = 3, .children_json = R"(["text"])"});
  node({.id = "gone", .board_id = "b", .node_type = "photo", .asset_id = "a12", .visible = false});
  const Value data = read("t", "board", "b").at("data");
  EXPECT_EQ(ids(data.at("items")), (std::vector<std::string>{"text", "photo", "group"}));
  // The asset lists p2 before p1 and both are in scope, yet p1 is the photo reported.
  EXPECT_EQ(data.at("items")[1], (Value{{"children", nullptr}, {"content", nullptr}, {"height", 50.0}, {"id", "photo"},
                                        {"locked", false}, {"photoId", "p1"}, {"renditionRef", nullptr},
                                        {"type", "photo"}, {"width", 100.0}, {"x", 10.0}, {"y", 20.0}}));
  // Content and children come back as the stored JSON text, not as parsed values.
  EXPECT_EQ(data.at("items")[0].at("content"), R"({"text":"hi"})");
  EXPECT_EQ(data.at("items")[0].at("photoId"), nullptr);
  EXPECT_EQ(data.at("items")[2].at("children"), R"(["text"])");
  EXPECT_EQ(data.at("snapshot"), "live_read_only; use a new draft to propose changes");
  EXPECT_EQ(data.at("state"), "draft");
  EXPECT_EQ(data.at("revision"), count("SELECT revision FROM boards WHERE id='b'"));
  EXPECT_FALSE(data.contains("reviewFeedback"));
  // The hidden node takes no place in the paging: offset 1 over text, photo, group is the photo.
  EXPECT_EQ(ids(read("t", "board", "b", 1, 1).at("data").at("items")), std::vector<std::string>{"photo"});
}

TEST_F(CreativeReaderTest, MissingAndForbiddenBoardsLookAlike) {
  add_task("stranger", {});
  asset("a3", {"p3"});
  board_row("outside");
  node({.id = "n", .board_id = "outside", .node_type = "photo", .asset_id = "a3"});
  board_row("foreign");
  draft_of("foreign", "stranger");
  board_row("elsewhere", "2026-01-01T10:00:00+00:00", "proj-2");
  // Six ids in two sections give twelve refusals: a photo out of scope, another task's draft,
  // another project, no such row, an empty id and null.
  for (const char* section : {"board", "board_history"})
    for (const Value& id : {Value("outside"), Value("foreign"), Value("elsewhere"), Value("nothing"), Value(""),
                            Value(nullptr)})
      EXPECT_EQ(refusal("t", section, id), kDenied) << section << " " << id.dump();
}

TEST_F(CreativeReaderTest, BoardHistoryListsOperationsNewestFirstWithoutTheirData) {
  board_row("b");
  db_.exec("UPDATE boards SET state='official', revision=3 WHERE id='b'");
  op("o1", "b", false);
  op("o2", "b", true, "g");
  op("o3", "b", false);
  // The limit of 2 drops o1, the oldest. The undone o2 stays listed with its flag.
  const Value data = read("t", "board_history", "b", 0, 2).at("data");
  EXPECT_EQ(data.at("revision"), 3);
  EXPECT_EQ(data.at("boardId"), "b");
  EXPECT_EQ(ids(data.at("items")), (std::vector<std::string>{"o3", "o2"}));
  // Equality on the whole item proves that neither the operation's data nor its undo data is
  // included.
  EXPECT_EQ(data.at("items")[1], (Value{{"at", "2026-01-01T10:00:00+00:00"}, {"group", "g"}, {"id", "o2"},
                                        {"operation", "move"}, {"undone", true}}));
}

// Board "d" is task t's own draft at revision 2, so comments on revision 1 are about an older
// state and comments on 2 about the current one.
class BoardReviewTest : public CreativeReaderTest {
 protected:
  BoardReviewTest() {
    add_task("owner", {"p1"});
    board_row("d");
    draft_of("d", "t");
    db_.exec("UPDATE boards SET revision=2 WHERE id='d'");
  }
  std::string comment(const std::string& body, std::int64_t revision) {
    store::Lease db = db_.store().lease();
    return testing::editorial::record_command(db, "proj-1", "d",
                                              canvas::AddEditorialComment{"d", revision, std::nullopt, std::nullopt, body});
  }
  // Called directly after a comment, it gives that comment's event, so later comments lie beyond
  // the cursor.
  std::int64_t last_event() { return count("SELECT MAX(rowid) FROM canvas_command_events"); }
  // Revision and cursor are JSON values, not integers, so tests can store malformed ones.
  void continues(const Value& revision, const Value& cursor) {
    message("t", "creative_continuation",
            json::canonical(Value{{"reference", {{"kind", "board"}, {"id", "d"}, {"revision", revision}}},
                                  {"reviewCursor", {{"cursor", cursor}}}}));
  }
};

TEST_F(BoardReviewTest, AnAgentDraftShowsTheDiscussionOfItsCurrentRevision) {
  EXPECT_FALSE(read("t", "board", "d").at("data").contains("reviewFeedback"));
  comment("older revision", 1);
  EXPECT_FALSE(read("t", "board", "d").at("data").contains("reviewFeedback"));
  comment("tighten the opening", 2);
  // A total of one message confirms that the comment on revision 1 is left out, not merely sorted
  // behind.
  const Value feedback = read("t", "board", "d").at("data").at("reviewFeedback");
  EXPECT_EQ(feedback.at("frozenForThisTask"), false);
  EXPECT_EQ(feedback.at("source"), "human_editorial_review");
  EXPECT_EQ(feedback.at("visualEvidence"), false);
  EXPECT_EQ(feedback.at("snapshot").at("totalMessages"), 1);
  EXPECT_EQ(feedback.at("snapshot").at("messages")[0].at("body"), "tighten the opening");
  // The discussion's own page bounds hold for drafts only.
  EXPECT_EQ(refusal("t", "board", "d", 5001), "VALIDATION_ERROR 讨论页码无效");
  board_row("plain");
  EXPECT_EQ(read("t", "board", "plain", 5001).at("data").at("items"), Value::array());
}

TEST_F(BoardReviewTest, TheContinuedDraftIsDiscussedAtTheFrozenRevisionUpToTheCursor) {
  comment("at revision one", 1);
  const std::int64_t cursor = last_event();
  comment("after delegation", 1);
  comment("current revision", 2);
  // Of the three comments, one is past the cursor and one is on another revision. Just the first
  // meets both conditions, although the draft itself has moved on to revision 2.
  continues(1, cursor);
  const Value data = read("t", "board", "d").at("data");
  const Value& feedback = data.at("reviewFeedback");
  EXPECT_EQ(feedback.at("frozenForThisTask"), true);
  EXPECT_EQ(feedback.at("snapshot").at("totalMessages"), 1);
  EXPECT_EQ(feedback.at("snapshot").at("messages")[0].at("body"), "at revision one");
  // No frozen revision context was stored with it.
  EXPECT_FALSE(data.contains("parentReviewContext"));
}

TEST_F(BoardReviewTest, TheFrozenRevisionContextIsPagedBesideTheNodes) {
  comment("at revision one", 1);
  const std::int64_t cursor = last_event();
  const Value decision = {{"changeId", "c1"}, {"nodeType", "text"}, {"kind", "move"}, {"decision", "rejected"},
                          {"fieldDecisions", Value::object()}};
  const Value frozen = {{"parent", {{"kind", "board"}, {"id", "d"}, {"revision", 1}}},
                        {"parentTitle", "d"},
                        {"reviewCursor", cursor},
                        {"decisions", {decision, decision}},
                        {"observations", Value::array()}};
  message("t", "creative_review_context", json::canonical(frozen));
  message("t", "creative_continuation",
          json::canonical(Value{{"reference", {{"kind", "board"}, {"id", "d"}, {"revision", 1}}},
                                {"reviewContextSha256", store::fingerprint(frozen)},
                                {"reviewCursor", {{"cursor", cursor}}}}));
  const Value data = read("t", "board", "d", 1, 1).at("data");
  EXPECT_EQ(data.at("reviewFeedback").at("frozenForThisTask"), true);
  ASSERT_TRUE(data.contains("parentReviewContext")) << data.dump();
  store::Lease db = db_.store().lease();
  // The expected value uses the same offset and limit as the read, so one pair of page bounds
  // governs both the nodes and the frozen context.
  EXPECT_EQ(data.at("parentReviewContext"), review::preview(*review::saved(db, "t"), 1, 1));
}

TEST_F(BoardReviewTest, AContinuationWithoutUsableCursorOrRevision) {
  comment("current revision", 2);
  continues(1, "not a number");
  // A cursor that is not a number does not fail the read: the draft is shown with the live
  // discussion of its current revision.
  EXPECT_EQ(read("t", "board", "d").at("data").at("reviewFeedback").at("frozenForThisTask"), false);
  // Clears the first continuation so that the next one is the sole message to be found.
  db_.exec("DELETE FROM task_messages");
  continues(1.5, 3);
  // A fractional revision, unlike a bad cursor, refuses the whole board with the ordinary denial.
  EXPECT_EQ(refusal("t", "board", "d"), kDenied);
}

// The continuation points at this board, but no task owns it as a draft, so the message alone
// brings in no discussion.
TEST_F(BoardReviewTest, APlainBoardNeverCarriesReviewFeedback) {
  board_row("plain");
  message("t", "creative_continuation",
          json::canonical(Value{{"reference", {{"kind", "board"}, {"id", "plain"}, {"revision", 1}}},
                                {"reviewCursor", {{"cursor", 5}}}}));
  const Value data = read("t", "board", "plain").at("data");
  EXPECT_FALSE(data.contains("reviewFeedback"));
  EXPECT_FALSE(data.contains("parentReviewContext"));
}

}  // namespace
}  // namespace halvesta::agent::context
