/*
 * Checks which drafts and boards parent_snapshot returns to a task, in what JSON form, and with
 * which error it turns the others away. Each test writes rows through the fixture's helpers, bends
 * them with direct SQL, then asks as t1 unless another task is named. A reference carries the
 * revision the caller last saw, so board tests that add or change nodes read the revision back
 * just before asking. The fixture's helpers take their own store lease on each call.
 */
#include "creative_context/parent_snapshot.h"

#include <gtest/gtest.h>

#include "fork_fixture.h"

namespace halvesta::agent::context {
namespace {

using json::Value;
// Expected alike for a missing board, an unknown kind and a draft out of reach, so the answer does
// not tell these cases apart.
const std::string kParentSnapshotDenied = "PERMISSION_DENIED 这个方案不在当前讨论范围内，请重新选择";

class ParentSnapshotTest : public testing::ForkTest {
 protected:
  // Gives "answered" when the snapshot succeeds; an exception other than AppError passes through
  // and fails the test.
  std::string snapshot_refusal(const DraftReference& ref, const std::string& task_id = "t1") {
    return refusal([&] { snapshot(ref, task_id); });
  }
};

TEST_F(ParentSnapshotTest, SelectionSnapshotIsTheDraftWithItsItemsInPositionOrder) {
  // p3 is written first and gets position 0, p1 gets 1, so sorting by photo id would reverse the
  // expected items.
  selection("d0", "t0", 2, {"p3", "p1"});
  EXPECT_EQ(json::canonical(snapshot({"selection", "d0", 2})),
            R"({"items":[{"photo_id":"p3","position":0,"proposed_action":"keep","rationale":"清楚"},)"
            R"({"photo_id":"p1","position":1,"proposed_action":"keep","rationale":"清楚"}],)"
            R"("parentTaskId":"t0","state":"pending","summary":"先挑三张","title":"挑选"})");
  selection("empty", "t0", 1, {});
  // A draft without items still yields an array, not null.
  EXPECT_EQ(snapshot({"selection", "empty", 1})["items"], Value::array());
}

TEST_F(ParentSnapshotTest, OwnersAtWorkAreRefusedAndAtRestAccepted) {
  selection("d0", "t0", 1, {"p1"});
  db_.exec("UPDATE agent_tasks SET state='completed' WHERE id='t1'");  // one task at work per project
  for (const char* state : {"completed", "review_ready", "paused", "stale", "failed", "cancelled", "interrupted"}) {
    db_.exec(std::string("UPDATE agent_tasks SET state='") + state + "' WHERE id='t0'");
    EXPECT_EQ(snapshot_refusal({"selection", "d0", 1}), "answered") << state;
  }
  // Draft, revision and reader are the same as above, so the refusal comes from the owner's state
  // alone.
  for (const char* state : {"queued", "planning", "running", "needs_input"}) {
    db_.exec(std::string("UPDATE agent_tasks SET state='") + state + "' WHERE id='t0'");
    EXPECT_EQ(snapshot_refusal({"selection", "d0", 1}), kParentSnapshotDenied) << state;
  }
  // A task that may not read the earlier one's drafts: another conversation owner.
  db_.exec("UPDATE agent_tasks SET state='completed' WHERE id='t0'");
  // t2 has the same photos in scope and t0 is at rest again, which leaves the conversation owner
  // as the only difference.
  add_task("t2", {"p1", "p2", "p3", "p4"});
  converse("t2", "owner-2");
  EXPECT_EQ(snapshot_refusal({"selection", "d0", 1}, "t2"), kParentSnapshotDenied);
}

TEST_F(ParentSnapshotTest, BoardsAreJudgedByTheirOwningTaskOrByTheirOwnState) {
  board("official", std::nullopt, "official");
  board("frozen", std::nullopt, "frozen");
  // "claimed" names t0 in its own column but has no board_draft_tasks row; "adopted" has the row
  // but an empty column. Only the latter answers with t0 as parent, so the row decides.
  board("claimed");
  db_.exec("UPDATE boards SET owning_task_id='t0' WHERE id='claimed'");
  board("adopted", "t0");
  db_.exec("UPDATE boards SET owning_task_id=NULL WHERE id='adopted'");
  board("photos");
  node({.id = "ph", .board_id = "photos", .node_type = "photo", .asset_id = "as-p1"});
  board("outside");
  node({.id = "ox", .board_id = "outside", .node_type = "photo", .asset_id = "as-p2"});
  // With t1 narrowed to p1, the ownerless draft "photos" stays readable and "outside", which shows
  // p2, does not.
  db_.exec("UPDATE agent_tasks SET allowed_ids_json='[\"p1\"]' WHERE id='t1'");
  db_.exec("UPDATE agent_tasks SET allowed_ids_json='[]' WHERE id='t0'");
  EXPECT_EQ(snapshot({"board", "official", 1})["parentTaskId"], nullptr);
  EXPECT_EQ(snapshot({"board", "adopted", 1})["parentTaskId"], "t0");
  EXPECT_EQ(snapshot({"board", "photos", revision("photos")})["nodes"].size(), 1u);
  // "official" is stored at revision 1, so 0 and 2 test an older and a newer reference. Kinds are
  // case-sensitive.
  const struct {
    DraftReference ref;
    std::string error;
  } cases[] = {
      {{"board", "frozen", 1}, kParentSnapshotDenied},
      {{"board", "claimed", 1}, kParentSnapshotDenied},
      {{"board", "outside", 2}, kParentSnapshotDenied},
      {{"Board", "official", 1}, kParentSnapshotDenied},
      {{"draft", "official", 1}, kParentSnapshotDenied},
      {{"board", "nowhere", 1}, kParentSnapshotDenied},
      {{"board", "official", 0}, "REVISION_CONFLICT 方案已更新，请重新选择后再修改"},
      {{"board", "official", 2}, "REVISION_CONFLICT 方案已更新，请重新选择后再修改"},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_refusal(c.ref), c.error) << c.ref.kind << " " << c.ref.id;
}

TEST_F(ParentSnapshotTest, NodesAreCheckedAndCountedVisibleOnly) {
  board("b");
  node({.id = "thin", .board_id = "b", .width = 0, .height = 0.5, .rotation = 360});
  node({.id = "turned", .board_id = "b", .rotation = -360});
  // The negative width would matter only if hidden nodes were checked; this one is left out and
  // the snapshot succeeds.
  node({.id = "hidden", .board_id = "b", .width = -5, .visible = false});
  const Value first = snapshot({"board", "b", revision("b")});
  EXPECT_EQ(first["nodes"].size(), 2u);
  EXPECT_EQ(first, snapshot({"board", "b", revision("b")}));
  // rfind with position 0 is a prefix test; unset columns appear as null rather than being
  // dropped.
  EXPECT_EQ(json::canonical(first["nodes"][0]).rfind(R"({"assetId":null,"boardId":"b","childrenJson":null,"contentJson":null,)", 0), 0u);
  db_.exec("UPDATE canvas_nodes SET x=11 WHERE id='turned'");
  EXPECT_NE(store::fingerprint(first), store::fingerprint(snapshot({"board", "b", revision("b")})));
  // 2e9 is finite, so the refusal shows that coordinates are bounded in size too.
  db_.exec("UPDATE canvas_nodes SET x=2e9 WHERE id='turned'");
  EXPECT_EQ(snapshot_refusal({"board", "b", revision("b")}), "VALIDATION_ERROR 节点位置须为有限数值，尺寸须大于零");

  board("big");
  {
    // This lease ends with the block, before snapshot and node take theirs.
    store::Lease db = db_.store().lease();
    for (int i = 0; i < 1000; ++i) testing::insert_node(db, {.id = "n" + std::to_string(i), .board_id = "big", .z_order = i});
    testing::insert_node(db, {.id = "off", .board_id = "big", .visible = false});
  }
  EXPECT_EQ(snapshot({"board", "big", revision("big")})["nodes"].size(), 1000u);
  // The board held 1001 rows, 1000 of them visible, and passed; this makes 1001 visible.
  node({.id = "n1000", .board_id = "big"});
  EXPECT_EQ(snapshot_refusal({"board", "big", revision("big")}), "VALIDATION_ERROR 请缩小要继续修改的方案");
}

TEST_F(ParentSnapshotTest, TheCompactTextIsCappedAtTwoMebibytes) {
  board("b");
  node({.id = "n", .board_id = "b", .content_json = "\"\""});
  const std::size_t base = store::encode(snapshot({"board", "b", revision("b")})).size();
  // Each x adds one byte to the encoded text, so a base of 500 would leave room for 2,096,652.
  std::size_t room = 2'097'152 - base;
  // A trigger may rewrite the node's time on update: size once more after the first write.
  db_.exec("UPDATE canvas_nodes SET content_json='\"" + std::string(room, 'x') + "\"' WHERE id='n'");
  // The difference cannot be negative, since a snapshot above the cap would have thrown here; one
  // 7 bytes short adds 7.
  room += 2'097'152 - store::encode(snapshot({"board", "b", revision("b")})).size();
  db_.exec("UPDATE canvas_nodes SET content_json='\"" + std::string(room, 'x') + "\"' WHERE id='n'");
  EXPECT_EQ(store::encode(snapshot({"board", "b", revision("b")})).size(), 2'097'152u);
  // One byte past the cap is refused, while the exact size above was accepted.
  db_.exec("UPDATE canvas_nodes SET content_json='\"" + std::string(room + 1, 'x') + "\"' WHERE id='n'");
  EXPECT_EQ(snapshot_refusal({"board", "b", revision("b")}), "VALIDATION_ERROR 方案内容过多，请缩小范围");
}

}  // namespace
}  // namespace halvesta::agent::context
