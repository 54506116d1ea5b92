// Grouping nodes of a draft board (the frame, its members and the refusals) and sequence drafts
// from photos with their visual evidence recorded, including the re-check's failures.
#include "board_fixture.h"
#include "tools/board_grouping.h"

namespace board_grouping_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

// Fixture for group_nodes on a draft board made through the tool. It holds two editable nodes that
// make up valid groups, and one node for each kind of refused member: hidden, locked, and on
// another board. group() returns the tool's result and group_refusal() the error text, both with
// the same arguments, so a case can move from one to the other unchanged.
class BoardGroupTest : public BoardTest {
 protected:
  BoardGroupTest() {
    // The grant has to exist before draft() calls a canvas tool, and id_ has to be set before the
    // nodes that name it as their board.
    grant();
    id_ = draft();
    // a1 covers x 0 to 100 and y 0 to 100, a2 below covers x 300 to 400 and y 50 to 250. Their
    // common rectangle is therefore 0, 0, 400, 250, which the frame tests expect.
    node({.id = "a1", .board_id = id_, .x = 0, .y = 0, .width = 100, .height = 100, .z_order = 4});
    node({.id = "a2", .board_id = id_, .x = 300, .y = 50, .width = 100, .height = 200, .z_order = 5});
    node({.id = "hidden", .board_id = id_, .visible = false});
    node({.id = "locked", .board_id = id_, .locked = true});
    // This board belongs to the same task and project, so "away" can only be refused for not being
    // on the board named in the call.
    board("other", "p", "draft", "t");
    node({.id = "away", .board_id = "other"});
  }
  // Ids and label are plain JSON values, so that tests can also pass numbers where the tool
  // expects text.
  Value group(Value ids, Value label = "组") {
    return call("group_nodes", {{"project_id", "p"}, {"board_id", id_}, {"node_ids", std::move(ids)}, {"label", std::move(label)}});
  }
  std::string group_refusal(Value ids, Value label = "组") {
    return refusal("group_nodes", {{"project_id", "p"}, {"board_id", id_}, {"node_ids", std::move(ids)}, {"label", std::move(label)}});
  }
  std::string id_;
};

TEST_F(BoardGroupTest, TheGroupFramesItsMembersAndNamesThem) {
  const std::int64_t before = revision(id_);
  // The ids are given against z-order and insertion order, and children_json must keep them as
  // given. The label loses its outer blanks before it is stored and returned.
  const Value out = group({"a2", "a1"}, "  晨光  ");
  EXPECT_EQ(out["label"], "晨光");
  EXPECT_EQ(out["node_count"], 2);
  const std::string gid = out["group_id"];
  // The whole row is compared as one string. The tail "--011" reads: no asset, no style, not
  // locked, visible, and equal timestamps. The frame's z_order 0 lies below its members at 4 and
  // 5.
  EXPECT_EQ(db_.scalar("SELECT node_type||' '||x||' '||y||' '||width||' '||height||' '||rotation||' '||z_order||' '||content_json||' '||"
                       "children_json||' '||ifnull(asset_id,'-')||ifnull(style_json,'-')||locked||visible||(created_at=updated_at) "
                       "FROM canvas_nodes WHERE id='" + gid + "'"),
            R"(group 0.0 0.0 400.0 250.0 0.0 0 {"label":"晨光"} ["a2","a1"] --011)");
  // A group adds one step to the board's revision, however many members it has.
  EXPECT_EQ(revision(id_), before + 1);
  // The members are unchanged; a group can hold another group, one member gets its rectangle.
  EXPECT_EQ(db_.scalar("SELECT group_concat(x||y||width||height||z_order||visible) FROM canvas_nodes WHERE id IN ('a1','a2')"),
            "0.00.0100.0100.041,300.050.0100.0200.051");
  // The only member here is the first group, so the outer frame takes over its rectangle 0, 0,
  // 400, 250.
  const std::string outer = group({gid}, "外")["group_id"];
  EXPECT_EQ(db_.scalar("SELECT x||' '||y||' '||width||' '||height FROM canvas_nodes WHERE id='" + outer + "'"), "0.0 0.0 400.0 250.0");
  // A label that is not text falls back to the default one, whereas a blank text is refused, as
  // the " \t " case further down shows.
  EXPECT_EQ(group({"a2"}, Value(7))["label"], "分组");
}

TEST_F(BoardGroupTest, ArrowsAmongTheMembersDoNotStretchTheFrameToTheOrigin) {
  // The connector joins a1 and a2, but only a2 and the arrow are grouped next. The frame must then
  // equal a2's rectangle; a box starting at the origin would be 400 by 250 instead.
  const std::string arrow = call("create_connector", {{"project_id", "p"}, {"board_id", id_}, {"from_node_id", "a1"},
                                                      {"to_node_id", "a2"}, {"rationale", "呼应"}})["node_id"];
  // The arrow adds nothing to the frame but is still listed among the children.
  const std::string gid = group({"a2", arrow})["group_id"];
  EXPECT_EQ(db_.scalar("SELECT x||' '||y||' '||width||' '||height||' '||children_json FROM canvas_nodes WHERE id='" + gid + "'"),
            "300.0 50.0 100.0 200.0 [\"a2\",\"" + arrow + "\"]");
  // A frame with no sized member would break the board's rectangle rule.
  const std::int64_t before = revision(id_);
  EXPECT_EQ(group_refusal({arrow}), "VALIDATION_ERROR 节点位置须为有限数值，尺寸须大于零");
  EXPECT_EQ(revision(id_), before);
}

TEST_F(BoardGroupTest, MembersAndLabelsOutsideTheRulesAreRefused) {
  // Ids m0 to m99 go into the first list and m100 into the second. Once the first hundred are put
  // in front of it, the second holds 101 different ids, so only the count can be the reason for
  // its refusal.
  Value hundred = Value::array(), hundred_one = Value::array();
  {
    store::Lease lease = db_.store().lease();
    // The 101 inserts share one transaction, and the block ends both it and the lease before the
    // tool runs.
    store::Transaction tx(lease);
    for (int i = 0; i < 101; ++i) {
      insert_node(lease, {.id = "m" + std::to_string(i), .board_id = id_});
      (i < 100 ? hundred : hundred_one).push_back("m" + std::to_string(i));
    }
    tx.commit();
  }
  for (const Value& id : hundred) hundred_one.insert(hundred_one.begin(), id);
  // Fifty characters is the longest label allowed. One more is refused below, while the same fifty
  // with a blank on each side pass at the end, because the length is taken after trimming.
  const std::string fifty(50, 'l');
  const std::int64_t before = revision(id_);
  const std::string rules = "VALIDATION_ERROR 分组须包含 1–100 个不重复节点，标签须为 1–50 字符";
  const std::string members = "PERMISSION_DENIED 分组节点必须属于当前草案且可编辑";
  // The first six cases break the rules on count, repetition or label. The last four pair the
  // valid a1 with one bad node, so a single bad member refuses the whole group.
  const struct {
    Value ids;
    Value label;
    std::string refusal;
  } cases[] = {
      {Value::array(), "组", rules},
      {{1, 2}, "组", rules},  // only texts are read
      {hundred_one, "组", rules},
      {{"a1", "a1"}, "组", rules},
      {{"a1"}, fifty + "l", rules},
      {{"a1"}, " \t ", rules},
      {{"a1", "hidden"}, "组", members},
      {{"a1", "locked"}, "组", members},
      {{"a1", "away"}, "组", members},
      {{"a1", "missing"}, "组", members},
  };
  for (const auto& c : cases) EXPECT_EQ(group_refusal(c.ids, c.label), c.refusal) << c.ids.dump() << c.label.dump();
  // One comparison after the loop covers all ten refusals, since a step made by any of them would
  // show here.
  EXPECT_EQ(revision(id_), before);
  EXPECT_EQ(group(hundred, " " + fifty + " ")["node_count"], 100);
  // The number is skipped rather than refused, and node_count counts the two ids that remain.
  EXPECT_EQ(group({"a1", 5, "a2"})["node_count"], 2);
}

// Fixture for create_sequence_draft, run either through the dispatcher with sequence() or straight
// on the module with with_dispatch(), where a test decides how the evaluation after the draft's
// insert turns out.
class SequenceDraftTest : public BoardTest {
 protected:
  SequenceDraftTest() { grant(); }
  Value sequence(Value photos, const std::optional<std::string>& title = "序列") {
    Value args = {{"project_id", "p"}, {"photo_ids", std::move(photos)}};
    // Without a title the argument is left out altogether, which the tool treats differently from
    // an empty one.
    if (title) args["title"] = *title;
    return call("create_sequence_draft", args);
  }
  // The tool run straight on the module, its re-check evaluated by `dispatch`.
  std::string with_dispatch(const agent::recheck::Dispatch& dispatch) {
    store::Lease lease = db_.store().lease();
    store::Transaction tx(lease);
    const agent::Task task = agent::load(lease, "t");
    try {
      const Value out = agent::canvas_edit::execute_canvas_tool_extended(
          lease, task, "create_sequence_draft", {{"project_id", "p"}, {"photo_ids", {"a"}}, {"title", "x"}}, dispatch);
      // Only a successful run is committed. After an error the transaction ends uncommitted, so a
      // draft inserted before the failure must not show up in the later counts.
      tx.commit();
      return out["visual_basis"];
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
  }
};

TEST_F(SequenceDraftTest, PhotosBecomeAKeptSequenceWithRecordedEvidence) {
  // The photos are not in alphabetical order, so the positions c0, a1, b2 can only come from the
  // order of the argument. The title keeps its blanks, unlike a group's label.
  const Value out = sequence({"c", "a", "b"}, " 雨夜 ");
  const std::string id = out["draft_id"];
  EXPECT_EQ(out.dump(), R"({"draft_id":")" + id + R"(","photo_count":3,"title":" 雨夜 ","visual_basis":"recorded"})");
  EXPECT_EQ(db_.scalar("SELECT project_id||'|'||task_id||'|'||title||'|'||base_revision||'|'||revision||'|'||state||'|'||summary||'|'||"
                       "(created_at=updated_at) FROM drafts WHERE id='" + id + "'"),
            "p|t| 雨夜 |3|1|pending|Agent 从画布生成的序列草案|1");
  EXPECT_EQ(db_.scalar("SELECT group_concat(photo_id||position||proposed_action||rationale, ',') FROM "
                       "(SELECT * FROM draft_items WHERE draft_id='" + id + "' ORDER BY position)"),
            "c0keep序列顺序,a1keep序列顺序,b2keep序列顺序");
  // The evaluation receipt of the draft.
  EXPECT_EQ(db_.scalar("SELECT tool_name||'|'||json_extract(result_json,'$.ok')||'|'||json_extract(result_json,'$.result.draft_id')||'|'||"
                       "substr(call_id,1,8) FROM tool_calls WHERE task_id='t'"),
            "evaluate_draft|1|" + id + "|recheck-");
  // A missing title gets the default, while an empty one is kept as it is.
  EXPECT_EQ(sequence({"a"}, std::nullopt)["title"], "Agent 序列草案");
  EXPECT_EQ(sequence({"a"}, "")["title"], "");
}

TEST_F(SequenceDraftTest, RefusedSequencesLeaveNoDraft) {
  // Values that are not text are skipped, so {1, null} counts as an empty list. With two photos
  // out of scope, the message names the first one, z.
  const struct {
    Value photos;
    std::string refusal;
  } cases[] = {
      {Value::array(), "VALIDATION_ERROR 至少需要一张照片"},
      {{1, nullptr}, "VALIDATION_ERROR 至少需要一张照片"},
      {{"a", "z", "y"}, "PERMISSION_DENIED 照片 z 不在任务范围内"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal("create_sequence_draft", {{"project_id", "p"}, {"photo_ids", c.photos}, {"title", "t"}}), c.refusal);
  // A repeated photo is stopped by the database and not by a check of the arguments, so only the
  // error code before the first blank is compared.
  const std::string repeated = refusal("create_sequence_draft", {{"project_id", "p"}, {"photo_ids", {"a", "b", "a"}}, {"title", "t"}});
  EXPECT_EQ(repeated.substr(0, repeated.find(' ')), "DATABASE");
  // The three counts are joined into one string; "000" means no draft, item or receipt is left,
  // even from the repeated photo.
  EXPECT_EQ(db_.scalar("SELECT (SELECT count(*) FROM drafts)||(SELECT count(*) FROM draft_items)||(SELECT count(*) FROM tool_calls)"), "000");
}

TEST_F(SequenceDraftTest, OnlyTheEvaluationsRefusalsLeaveTheEvidenceUnrecorded) {
  // A refusal of the evaluation: the draft stays, its evidence is not recorded.
  EXPECT_EQ(with_dispatch([](store::Lease&, const agent::Task&, const agent::ToolCall&) -> Value {
              throw AppError("VALIDATION_ERROR", "评估不可用");
            }),
            "not_recorded");
  // This draft was committed despite the refused evaluation. The later counts of 1 refer to it, so
  // each of them shows that a failing run added nothing.
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM drafts"), "1");
  // A database failure fails the tool.
  EXPECT_EQ(with_dispatch([](store::Lease&, const agent::Task&, const agent::ToolCall&) -> Value {
              throw AppError("DATABASE", "本地数据库操作失败：disk I/O error");
            }),
            "DATABASE 本地数据库操作失败：disk I/O error");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM drafts"), "1");
  // So does any failure after SQLite rolled the transaction back.
  EXPECT_EQ(with_dispatch([](store::Lease& lease, const agent::Task&, const agent::ToolCall&) -> Value {
              // The error thrown next is the same as in the first run, yet it must not be
              // swallowed here: the rollback has already removed the draft, and a result would
              // name one that does not exist.
              lease.exec("ROLLBACK");
              throw AppError("VALIDATION_ERROR", "评估不可用");
            }),
            "VALIDATION_ERROR 评估不可用");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM drafts"), "1");

  // Through the dispatcher: the receipt's insert fails, once aborting the statement and once
  // rolling the whole transaction back.
  for (const char* raise : {"RAISE(ABORT, 'receipts full')", "RAISE(ROLLBACK, 'receipts full')"}) {
    db_.exec(std::string("CREATE TRIGGER no_receipts BEFORE INSERT ON tool_calls BEGIN SELECT ") + raise + "; END");
    const std::string out = refusal("create_sequence_draft", {{"project_id", "p"}, {"photo_ids", {"a", "b"}}, {"title", "t"}});
    EXPECT_EQ(out.substr(0, out.find(' ')), "DATABASE") << raise;
    EXPECT_NE(out.find("receipts full"), std::string::npos) << out;
    // The trigger is dropped in each round because the next one creates another under the same
    // name.
    db_.exec("DROP TRIGGER no_receipts");
  }
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM drafts"), "1");
}

TEST_F(SequenceDraftTest, AnUnknownExtendedToolNameIsRefused) {
  store::Lease lease = db_.store().lease();
  const agent::Task task = agent::load(lease, "t");
  try {
    // The name must be refused by the extended executor itself, so it gets a dispatch that offers
    // no tools.
    agent::canvas_edit::execute_canvas_tool_extended(lease, task, "get_board", Value::object(), agent::recheck::no_tools);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code() + " " + e.message(), "PERMISSION_DENIED 未知扩展工具 get_board");
  }
}

}  // namespace board_grouping_test
