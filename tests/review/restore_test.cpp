// Comment pins and the restore of an adopted merge: the pin rule, the pin changes checked for
// undo and redo, the node write that never changes a node's identity, and the inverse projection
// with each of its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "draft_fixture.h"
#include "review/merge.h"
#include "review/structure.h"

namespace restore_test {

using namespace halvesta;
using namespace halvesta::review;
using namespace halvesta::testing::review_fixture;
using halvesta::testing::error_of;

namespace {

TEST(ValidAnchor, PinsOnTheResultingNodes) {
  // The anchors are judged against this map alone, so "n" is the one node a pin may name.
  const NodeMap nodes{{"n", node("n")}};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Anchor anchor;
    bool valid;
  };
  // Fields run type, node, x, y, nx, ny. A board pin must not name a node and its x may reach 1e9
  // but not pass it. A node pin may leave out x and y. A normalized pin needs both nx and ny, and
  // 0 and 1 themselves are allowed. An unknown type is refused.
  const Case cases[] = {
      {{"board", std::nullopt, 1e9, 0, std::nullopt, std::nullopt}, true},
      {{"board", std::nullopt, 1.0000001e9, 0, std::nullopt, std::nullopt}, false},
      {{"board", std::nullopt, inf, 0, std::nullopt, std::nullopt}, false},
      {{"board", std::nullopt, std::nan(""), 0, std::nullopt, std::nullopt}, false},
      {{"board", "n", 1, 2, std::nullopt, std::nullopt}, false},
      {{"node", "n", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true},
      {{"node", "n", 3, 4, std::nullopt, std::nullopt}, true},
      {{"node", "gone", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false},
      {{"normalized", "n", std::nullopt, std::nullopt, 0, 1}, true},
      {{"normalized", "n", std::nullopt, std::nullopt, 1.0000001, 0.5}, false},
      {{"normalized", "n", std::nullopt, std::nullopt, 0.5, std::nullopt}, false},
      {{"pinned", "n", 1, 1, std::nullopt, std::nullopt}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_anchor(c.anchor, nodes), c.valid) << json::canonical(to_value(c.anchor));
}

class Restore : public Drafts {
 protected:
  std::string error(const std::function<void()>& f) {
    const AppError e = error_of(f);
    return e.code() + " " + e.message();
  }
  // Inserts the row directly, without valid_anchor, so a test can place a pin in whatever state it
  // needs, including hidden.
  void comment(const std::string& id, const Anchor& a, bool visible = true) {
    store::Lease db = s.store().lease();
    db.prepare("INSERT INTO board_annotations(id,board_id,anchor_type,node_id,x,y,nx,ny,body,created_at,visible) "
               "VALUES(?,?,?,?,?,?,?,?,'c','t',?)")
        .bind(1, id)
        .bind(2, source)
        .bind(3, a.anchorType)
        .bind(4, a.nodeId)
        .bind(5, a.x)
        .bind(6, a.y)
        .bind(7, a.nx)
        .bind(8, a.ny)
        .bind(9, visible ? 1 : 0)
        .run();
  }
  // Checks and orients the recorded pin changes without moving a comment, so one test can call it
  // repeatedly against the same stored pin. Board pins need no nodes, hence the empty default.
  std::vector<AnchorPatch> patches(const json::Value& op, Direction d, const NodeMap& nodes = {}) {
    store::Lease db = s.store().lease();
    return history_patches(db, source, op, nodes, d);
  }
  // Returns the nodes as they would stand after the undo or redo, so the refusals can be tested
  // before restore writes anything.
  NodeMap project(const json::Value& op, Direction d = Direction::Undo) {
    store::Lease db = s.store().lease();
    return inverse_projection(db, source, op, d);
  }
  void restore(const json::Value& op, Direction d = Direction::Undo) {
    store::Lease db = s.store().lease();
    restore_merge(db, source, op, d);
  }
  // A missing side is written as JSON null: a null before records an addition, a null after a
  // removal.
  json::Value patch(const std::string& id, const std::optional<CanvasNode>& before,
                    const std::optional<CanvasNode>& after) {
    json::Value p = json::Value::object();
    p["id"] = id;
    p["before"] = before ? canvas::to_value(*before) : json::Value(nullptr);
    p["after"] = after ? canvas::to_value(*after) : json::Value(nullptr);
    return p;
  }
  // Leaves out annotationPatches, which counts as having no pin changes.
  json::Value record(std::vector<json::Value> node_patches) {
    json::Value op = json::Value::object();
    op["patches"] = json::Value::array();
    for (json::Value& p : node_patches) op["patches"].push_back(std::move(p));
    return op;
  }
  // node() sets no board, and a recorded node must carry the board being restored or it is refused
  // as foreign.
  CanvasNode on_source(CanvasNode n) {
    n.boardId = source;
    return n;
  }
};

TEST_F(Restore, PinChangesOrientedAndChecked) {
  const Anchor a{"board", std::nullopt, 1, 2, std::nullopt, std::nullopt};
  const Anchor b{"board", std::nullopt, 5, 6, std::nullopt, std::nullopt};
  // The comment starts at B, the place where the recorded merge left it.
  comment("k", b);
  json::Value op = json::Value::object();
  EXPECT_TRUE(patches(op, Direction::Undo).empty());
  // An explicit null is not the same as a missing key: missing means no pin changes, null breaks
  // the contract.
  op["annotationPatches"] = nullptr;
  EXPECT_EQ(error([&] { patches(op, Direction::Undo); }).rfind("VALIDATION_ERROR 数据契约不合法：", 0), 0u);
  json::Value stored = to_value(AnchorPatch{"k", a, b});
  op["annotationPatches"] = json::Value::array({stored});
  // Undo swaps the recorded sides. Stored as A to B, the patch comes back as B to A, and its
  // before matches where the comment is now.
  const std::vector<AnchorPatch> undo = patches(op, Direction::Undo);
  ASSERT_EQ(undo.size(), 1u);
  EXPECT_TRUE(undo[0].before == b && undo[0].after == a);
  // Redo needs the comment at A.
  EXPECT_EQ(error([&] { patches(op, Direction::Redo); }), "CONFLICT 相关评论位置已变化，请先处理评论再恢复");
  // Extra keys, repeats, the cap, a gone comment.
  json::Value extra = stored;
  // The surplus key sits inside the nested anchor, so strict reading covers more than the patch's
  // top level.
  extra["before"]["more"] = 1;
  op["annotationPatches"] = json::Value::array({extra});
  EXPECT_EQ(error([&] { patches(op, Direction::Undo); }).rfind("VALIDATION_ERROR", 0), 0u);
  // Two identical patches are refused as well, although applying both would ask for the same
  // place.
  op["annotationPatches"] = json::Value::array({stored, stored});
  EXPECT_EQ(error([&] { patches(op, Direction::Undo); }), "CONFLICT 评论恢复记录重复");
  op["annotationPatches"] = json::Value::array();
  // All 1001 entries repeat one comment, yet the answer is "too large", so the size is checked
  // before the repeats.
  for (int i = 0; i < 1001; ++i) op["annotationPatches"].push_back(stored);
  EXPECT_EQ(error([&] { patches(op, Direction::Undo); }), "CONFLICT 评论恢复记录过大");
  json::Value gone = to_value(AnchorPatch{"gone", a, b});
  op["annotationPatches"] = json::Value::array({gone});
  EXPECT_EQ(error([&] { patches(op, Direction::Undo); }), "CONFLICT 相关评论已变化，无法恢复");
  // Writing onto a hidden comment fails.
  comment("hidden", b, false);
  store::Lease db = s.store().lease();
  // write_patches checks the row again itself. The comment is at B as the patch expects, so its
  // being hidden is what causes the refusal.
  EXPECT_EQ(error([&] { write_patches(db, source, {{"hidden", b, a}}); }), "CONFLICT 评论位置已变化，无法恢复");
}

TEST_F(Restore, WriteNodeKeepsIdentity) {
  const std::string other = base::uuid_v4();
  {
    store::Lease db = s.store().lease();
    halvesta::testing::BoardRow b;
    b.id = other;
    b.project_id = "p";
    halvesta::testing::insert_board(db, b);
  }
  put(node("n"), other);
  store::Lease db = s.store().lease();
  // A null node asks for removal; for an id that has no row this does nothing and does not fail.
  EXPECT_NO_THROW(write_node(db, source, "nobody", nullptr));
  CanvasNode n = node("n");
  // The row "n" belongs to the other board. Writing it under source is refused, because an id must
  // not move between boards.
  EXPECT_EQ(error([&] { write_node(db, source, "n", &n); }), "CONFLICT 节点身份发生变化，请重新比较方案");
  CanvasNode t = node("t");
  // The first write creates the row as text. The second, with another type, is refused, since the
  // type is part of a node's identity.
  write_node(db, other, "t", &t);
  t.nodeType = "sticky";
  EXPECT_EQ(error([&] { write_node(db, other, "t", &t); }), "CONFLICT 节点身份发生变化，请重新比较方案");
  // Set directly in SQL to get an existing row that is both locked and hidden before the ordinary
  // write below.
  db.exec("UPDATE canvas_nodes SET locked=1,visible=0 WHERE id='n'");
  CanvasNode unlocked = node("n", 7);
  write_node(db, other, "n", &unlocked);
  store::Statement st = db.prepare("SELECT locked,visible,x FROM canvas_nodes WHERE id='n'");
  st.require_row();
  // The write updates x and shows the node again, but the row keeps its own lock even though the
  // node passed in is unlocked.
  EXPECT_EQ(st.int64_at(0), 1);
  EXPECT_EQ(st.int64_at(1), 1);
  EXPECT_EQ(st.real_at(2), 7);
}

TEST_F(Restore, UndoAndRedoOfAnAddition) {
  const CanvasNode added = on_source(node("n", 5));
  put(added);
  // The recorded after side is read back from the store, so it matches the row exactly and the
  // first undo is not taken for a later edit.
  const json::Value op = record({patch("n", std::nullopt, source_node("n"))});
  EXPECT_FALSE(project(op).count("n"));
  // A lock, an edit or a comment pinned on it block the undo; a list naming it too.
  s.exec("UPDATE canvas_nodes SET locked=1 WHERE id='n'");
  EXPECT_EQ(error([&] { project(op); }), "CONFLICT 相关内容已锁定，请先解锁再撤回");
  s.exec("UPDATE canvas_nodes SET locked=0,x=9 WHERE id='n'");
  // The row is at 9 and the record says 5. Undoing an addition would remove the node along with
  // that edit, so it is refused.
  EXPECT_EQ(error([&] { project(op); }), "CONFLICT 相关内容已变化，无法直接撤回这次采纳");
  // Each blocker is cleared before the next is set up, so each refusal has a single cause.
  s.exec("UPDATE canvas_nodes SET x=5 WHERE id='n'");
  CanvasNode g = on_source(node("g", 0, 0, "group"));
  g.childrenJson = R"(["n"])";
  put(g);
  EXPECT_EQ(error([&] { project(op); }), "CONFLICT 后续编辑引用了这些内容，请先处理关联内容");
  // Hiding the group lifts its hold: a hidden node's child list does not block the undo, and
  // neither does a hidden comment further down.
  s.exec("UPDATE canvas_nodes SET visible=0 WHERE id='g'");
  comment("k", {"node", "n", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(error([&] { project(op); }), "CONFLICT 相关内容已有作品评论，请先处理评论");
  s.exec("UPDATE board_annotations SET visible=0 WHERE id='k'");
  restore(op);
  // Undo hides the row and does not delete it, which leaves something for redo to show again.
  EXPECT_EQ(s.scalar("SELECT visible FROM canvas_nodes WHERE id='n'"), "0");
  // Redo shows it again; a node recorded for another board is refused.
  restore(op, Direction::Redo);
  EXPECT_EQ(s.scalar("SELECT visible FROM canvas_nodes WHERE id='n'"), "1");
  // Hides the node again so that redo starts from the state it expects and the foreign board is
  // what gets refused.
  restore(op);
  CanvasNode foreign = source_node("n");
  foreign.boardId = "elsewhere";
  EXPECT_EQ(error([&] { project(record({patch("n", std::nullopt, foreign)}), Direction::Redo); }),
            "CONFLICT 历史记录不属于此画布");
}

TEST_F(Restore, UndoOfAMoveMergesAttributes) {
  put(on_source(node("n", 10)));
  const CanvasNode before = source_node("n");
  CanvasNode after = before;
  after.x = 20;
  const json::Value op = record({patch("n", before, after)});
  // The row now has the merge's x of 20 plus a style set later, as if someone had edited the node
  // after the adoption.
  s.exec("UPDATE canvas_nodes SET x=20,style_json='{\"c\":1}' WHERE id='n'");
  NodeMap p = project(op);
  // The undo is a three-way merge with the recorded after as baseline: base 20, current 20,
  // proposed 10 gives 10.
  EXPECT_EQ(p.at("n").x, 10);
  EXPECT_EQ(p.at("n").styleJson, "{\"c\":1}");  // a later edit of another attribute stays
  s.exec("UPDATE canvas_nodes SET x=30 WHERE id='n'");
  // Base 20, current 30 and proposed 10 are all different, so undoing would discard the later
  // move.
  EXPECT_EQ(error([&] { project(op); }), "CONFLICT 相关属性已有后续修改，请先处理冲突再撤回");
  s.exec("UPDATE canvas_nodes SET x=10 WHERE id='n'");
  // The node is already back at 10. Current equals proposed, so this is agreement and not a
  // conflict, although both differ from the baseline.
  EXPECT_EQ(project(op).at("n").x, 10);
  // An identity change between the recorded sides.
  CanvasNode retyped = after;
  retyped.nodeType = "sticky";
  // Puts x back to the recorded 20, so the differing types of the two sides are the reason for the
  // refusal.
  s.exec("UPDATE canvas_nodes SET x=20 WHERE id='n'");
  EXPECT_EQ(error([&] { project(record({patch("n", retyped, after)})); }),
            "CONFLICT 相关内容已变化，无法直接撤回这次采纳");
  // Malformed records.
  EXPECT_EQ(error([&] { project(json::Value::object()); }), "CONFLICT 无法恢复这次采纳");
  // A patch without its id and sides is a conflict over an incomplete record, while a side that is
  // present but unreadable, as below, is a contract error.
  EXPECT_EQ(error([&] { project(record({json::Value::object()})); }), "CONFLICT 节点记录不完整");
  json::Value broken = patch("n", before, after);
  broken["before"] = {{"id", 1}};
  EXPECT_EQ(error([&] { project(record({broken})); }).rfind("VALIDATION_ERROR 数据契约不合法：", 0), 0u);
}

}  // namespace

}  // namespace restore_test
