// Selection drafts written by the model: the item rules, the task's own base revision, the
// draft's revision guard, and how a reordering carries items over.
#include "tool_fixture.h"

namespace selection_drafts_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// The empty default rationale is a valid value; only leaving the field out breaks the contract.
Value item(const std::string& photo, int position, const std::string& action = "keep", const std::string& why = "") {
  return {{"photo_id", photo}, {"proposed_action", action}, {"position", position}, {"rationale", why}};
}

// The default base of 3 is the task's own base revision, the one a new draft must name.
Value create_args(Value items, std::int64_t base = 3) {
  return {{"project_id", "p"}, {"title", "第一版"}, {"base_project_revision", base}, {"summary", "三张"}, {"items", std::move(items)}};
}

// `expected` is the revision of the draft as the caller last saw it, not that of the project.
Value update_args(const std::string& draft, std::int64_t expected, Value ids) {
  return {{"project_id", "p"}, {"draft_id", draft}, {"expected_draft_revision", expected}, {"ordered_photo_ids", std::move(ids)}};
}

}  // namespace

// Each item's position must equal its index in the list. Positions 0, 2, 1 are refused although
// they cover the range without a gap, and so is a list that starts at 1.
TEST_F(ToolTest, DraftItemsMustBeContiguousAndDistinct) {
  const std::string before = db_.dump();
  const std::string refused = "VALIDATION_ERROR 草案位置须连续且照片不得重复";
  Value five_hundred_one = Value::array();
  for (int i = 0; i < 501; ++i) five_hundred_one.push_back(item("a", i));
  struct Case {
    Value items;
    std::string refusal;
  } cases[] = {
      {{item("a", 0), item("b", 2), item("c", 1)}, refused},
      {{item("a", 1), item("b", 2)}, refused},
      {Value::array(), refused},
      {{item("a", 0), item("a", 1)}, refused},
      {five_hundred_one, refused},
      {{{{"photo_id", "a"}, {"proposed_action", "keep"}, {"position", 0}}}, "VALIDATION_ERROR 数据契约不合法：missing field `rationale`"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal("create_selection_draft", create_args(c.items)), c.refusal) << c.items.dump();
  // Against the project's current revision, not the task's base: refused.
  db_.exec("UPDATE projects SET revision=4 WHERE id='p'");
  // Revision 4 is the project's current one at this point, but the task started from 3, and only
  // that base is accepted.
  EXPECT_EQ(refusal("create_selection_draft", create_args({item("a", 0)}, 4)), "REVISION_CONFLICT 草案必须使用任务原始基线");
  // Puts the project back to revision 3 so that the comparison with the snapshot shows only what
  // the refused calls might have written.
  db_.exec("UPDATE projects SET revision=3 WHERE id='p'");
  EXPECT_EQ(db_.dump(), before);
}

TEST_F(ToolTest, ADraftIsCreatedPendingAgainstTheTaskBase) {
  Value five_hundred = Value::array();
  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back("m" + std::to_string(i));
  db_.add_photos("p", many);
  // 500 different photos at positions 0 to 499 fit into one draft.
  for (int i = 0; i < 500; ++i) five_hundred.push_back(item(many[static_cast<std::size_t>(i)], i));
  EXPECT_EQ(call("create_selection_draft", create_args(five_hundred))["count"], 500);

  // Creates a second draft for the same task, which the pending first one does not prevent.
  const Value out = call("create_selection_draft", create_args({item("c", 0, "reject", "糊"), item("a", 1)}));
  const std::string id = out["draft_id"];
  EXPECT_EQ(out, (Value{{"count", 2}, {"draft_id", id}, {"draft_revision", 1}, {"title", "第一版"}}));
  // The joined text reads p, t, the title, base revision 3, draft revision 1, pending, the
  // summary, and a final 1 because both timestamps are equal.
  EXPECT_EQ(db_.scalar("SELECT project_id||task_id||title||base_revision||revision||state||summary||(created_at=updated_at) "
                       "FROM drafts WHERE id='" + id + "'"),
            "pt第一版31pending三张1");
  // The inner query sorts by position before `group_concat` joins the rows, so the text shows the
  // stored order.
  EXPECT_EQ(db_.scalar("SELECT group_concat(photo_id||proposed_action||position||rationale,',') FROM "
                       "(SELECT * FROM draft_items WHERE draft_id='" + id + "' ORDER BY position)"),
            "creject0糊,akeep1");
  // Writing a draft leaves the formal state alone: the project keeps its revision and the sequence
  // stays empty.
  EXPECT_EQ(db_.scalar("SELECT revision FROM projects WHERE id='p'"), "3");
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM sequence_items"), "0");
}

// The update passes only photo ids. Action and rationale travel with their photo to its new
// position, and each accepted update raises the draft's revision by one.
TEST_F(ToolTest, AnUpdateIsGuardedByTheDraftRevision) {
  const std::string id = call("create_selection_draft", create_args({item("a", 0, "reject", "重复"), item("b", 1, "undecided", "待定")}))["draft_id"];
  const Value moved = call("update_draft_sequence", update_args(id, 1, {"b", "a"}));
  EXPECT_EQ(moved, (Value{{"count", 2}, {"draft_id", id}, {"draft_revision", 2}}));
  EXPECT_EQ(db_.scalar("SELECT group_concat(photo_id||proposed_action||position||rationale,',') FROM "
                       "(SELECT * FROM draft_items ORDER BY position)"),
            "bundecided0待定,areject1重复");
  const std::string after = db_.dump();
  // The draft is at revision 2 by now, so a caller still holding 1 is refused before its list can
  // replace the newer one.
  EXPECT_EQ(refusal("update_draft_sequence", update_args(id, 1, {"a"})), "REVISION_CONFLICT 草案已更新");
  EXPECT_EQ(refusal("update_draft_sequence", update_args(id, 2, Value::array())), "VALIDATION_ERROR 草案不能空");
  EXPECT_EQ(db_.dump(), after);
  // Left-out photos leave; a new one joins as kept.
  EXPECT_EQ(call("update_draft_sequence", update_args(id, 2, {"c", "a"}))["draft_revision"], 3);
  // b was left out and is gone. c is new and gets `keep` with a fixed rationale, while a moves to
  // position 1 and keeps its `reject` and its reason.
  EXPECT_EQ(db_.scalar("SELECT group_concat(photo_id||proposed_action||position||rationale,',') FROM "
                       "(SELECT * FROM draft_items ORDER BY position)"),
            "ckeep0Mock：按已授权元数据修订候选,areject1重复");
  // Two accepted updates took the draft from 1 to 3; the refused ones in between did not count.
  EXPECT_EQ(db_.scalar("SELECT revision FROM drafts"), "3");
  // The expected revision is right this time, so it is the repeated photo that refuses the call,
  // with the same message as on creation.
  EXPECT_EQ(refusal("update_draft_sequence", update_args(id, 3, {"c", "c"})), "VALIDATION_ERROR 草案位置须连续且照片不得重复");
}

}  // namespace selection_drafts_test
