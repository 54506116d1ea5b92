// The comparison of a draft with its source, over draft boards written as the board tools write
// them: one change per changed node with its kinds, attributes, ids and dependencies, the caps,
// the unreadable records and the folded review state.
#include "review/comparison.h"

#include <gtest/gtest.h>

#include "draft_fixture.h"

namespace comparison_test {

using namespace halvesta;
using namespace halvesta::review;
using namespace halvesta::testing::review_fixture;
using halvesta::testing::error_of;

namespace {

class Comparison : public Drafts {
 protected:
  // a, b, c, d and the group g of c and d on the source, then the draft.
  void board() {
    put(node("a", 0, 0));
    put(node("b", 200, 0));
    put(node("c", 400, 0));
    put(node("d", 600, 0));
    CanvasNode g = node("g", 400, 0, "group");
    g.width = 300;
    g.childrenJson = R"(["c","d"])";
    put(g);
    fork();
  }
};

TEST_F(Comparison, OneChangePerChangedNode) {
  board();
  draft_sql("UPDATE canvas_nodes SET x=50 WHERE id='d-a'");
  draft_sql("UPDATE canvas_nodes SET visible=0 WHERE id IN ('d-b','d-d')");
  draft_sql(R"(UPDATE canvas_nodes SET children_json='["d-c"]' WHERE id='d-g')");
  add(node("n", 900, 0));
  CanvasNode ng = node("ng", 900, 0, "group");
  ng.childrenJson = R"(["n"])";
  add(ng);
  add(node("gone", 0, 0));
  draft_sql("UPDATE canvas_nodes SET visible=0 WHERE id='gone'");
  const CanvasComparison c = compare();
  EXPECT_EQ(c.sourceBoardId, source);
  EXPECT_FALSE(c.sourceChanged);
  ASSERT_EQ(c.baselineNodes.size(), 5u);
  EXPECT_EQ(c.draftNodes.size(), 8u);
  std::vector<std::string> nodes;
  for (const CanvasChange& ch : c.changes) nodes.push_back(ch.nodeId);
  EXPECT_EQ(nodes, (std::vector<std::string>{"d-a", "d-b", "d-d", "d-g", "n", "ng"}));

  const CanvasChange& moved = change(c, "d-a");
  EXPECT_EQ(moved.kind, "change");
  EXPECT_EQ(moved.kinds, std::vector<std::string>{"move"});
  EXPECT_EQ(moved.fields, std::vector<std::string>{"position"});
  EXPECT_EQ(moved.decision, "pending");
  EXPECT_EQ(moved.fieldDecisions, (std::map<std::string, std::string>{{"position", "pending"}}));
  EXPECT_EQ(moved.sourceNodeId, "a");
  // The id is the fingerprint of the canonical {"after","before","board","node","revision"}.
  json::Value key = json::Value::object();
  key["after"] = canvas::to_value(source_node("d-a"));
  key["before"] = canvas::to_value(source_node("a"));
  key["board"] = draft;
  key["node"] = "d-a";
  key["revision"] = revision(draft);
  EXPECT_EQ(moved.id, store::fingerprint(key));

  const CanvasChange& hidden = change(c, "d-b");
  EXPECT_EQ(hidden.kind, "remove");
  EXPECT_FALSE(hidden.after);
  EXPECT_EQ(hidden.kinds, std::vector<std::string>{"remove"});
  EXPECT_TRUE(hidden.requiredDependencies.empty());
  // Removing d out of g needs g's change; g's change is a group change of its children.
  const CanvasChange& group = change(c, "d-g");
  EXPECT_EQ(group.kinds, std::vector<std::string>{"group"});
  EXPECT_EQ(group.fields, std::vector<std::string>{"children"});
  EXPECT_EQ(change(c, "d-d").requiredDependencies, std::vector<std::string>{group.id});

  const CanvasChange& added = change(c, "n");
  EXPECT_EQ(added.kind, "add");
  EXPECT_FALSE(added.before);
  EXPECT_FALSE(added.sourceNodeId);
  EXPECT_TRUE(added.fields.empty());
  EXPECT_TRUE(added.fieldDecisions.empty());
  EXPECT_EQ(change(c, "ng").requiredDependencies, std::vector<std::string>{added.id});

  // The reply text: declared key order, nulls written.
  std::string text;
  append_json(text, added);
  EXPECT_EQ(text.find("{\"id\":\"" + added.id + "\",\"nodeId\":\"n\",\"sourceNodeId\":null,\"kind\":\"add\""), 0u);
  EXPECT_NE(text.find(R"("before":null,"after":{"id":"n")"), std::string::npos);
  EXPECT_NE(text.find(R"("fields":[],"acceptedFields":[],"fieldDecisions":{}})"), std::string::npos);

  // Moving one draft node gives every change a new id.
  draft_sql("UPDATE canvas_nodes SET y=1 WHERE id='d-c'");
  const CanvasComparison next = compare();
  EXPECT_EQ(next.changes.size(), c.changes.size() + 1);
  for (const CanvasChange& ch : c.changes) EXPECT_NE(change(next, ch.nodeId).id, ch.id) << ch.nodeId;
}

TEST_F(Comparison, CopiesLeftAsTheyWereYieldNothing) {
  board();
  const CanvasComparison c = compare();
  EXPECT_TRUE(c.changes.empty());
  EXPECT_EQ(c.currentSourceNodes.size(), 5u);
}

TEST_F(Comparison, SourceGoneOrMovedOnAndDraftsWithoutOrigin) {
  board();
  draft_sql("UPDATE canvas_nodes SET x=9 WHERE id='a'");
  CanvasComparison c = compare();
  EXPECT_TRUE(c.sourceChanged);
  EXPECT_TRUE(c.changes.empty());  // still against the baselines
  EXPECT_NE(c.currentSourceRevision, c.sourceRevision);

  // A draft built from nothing: no source, every visible node an addition.
  const std::string other = base::uuid_v4();
  {
    store::Lease db = s.store().lease();
    halvesta::testing::BoardRow b;
    b.id = other;
    b.project_id = "p";
    b.owning_task_id = task;
    halvesta::testing::insert_board(db, b);
    db.prepare("INSERT INTO board_draft_tasks(board_id,task_id,created_at) VALUES(?,?,'x')").bind(1, other).bind(2, task).run();
  }
  put(node("lone"), other);
  store::Lease db = s.store().lease();
  c = comparison_tx(db, "p", other);
  EXPECT_FALSE(c.sourceBoardId);
  EXPECT_FALSE(c.sourceRevision);
  EXPECT_FALSE(c.currentSourceRevision);
  EXPECT_FALSE(c.sourceChanged);
  EXPECT_TRUE(c.currentSourceNodes.empty());
  ASSERT_EQ(c.changes.size(), 1u);
  EXPECT_EQ(c.changes[0].kind, "add");
}

TEST_F(Comparison, Refusals) {
  board();
  store::Lease db = s.store().lease();
  const auto error = [&](const std::string& project, const std::string& board) {
    const AppError e = error_of([&] { comparison_tx(db, project, board); });
    return e.code() + " " + e.message();
  };
  // Not a draft, another project, unknown.
  EXPECT_EQ(error("p", source), "NOT_FOUND 画布方案不存在");
  EXPECT_EQ(error("q", draft), "NOT_FOUND 画布方案不存在");
  EXPECT_EQ(error("p", "none"), "NOT_FOUND 画布方案不存在");
  // Unreadable children on a draft node.
  db.exec("UPDATE canvas_nodes SET children_json='{}' WHERE id='d-g'");
  EXPECT_EQ(error("p", draft).rfind("VALIDATION_ERROR 数据契约不合法：", 0), 0u);
  db.exec(R"(UPDATE canvas_nodes SET children_json='["d-c","d-d"]' WHERE id='d-g')");
  // An unreadable baseline.
  db.exec("DROP TRIGGER draft_nodes_no_update");
  db.exec("UPDATE board_draft_node_origins SET base_json='{\"id\":1}' WHERE node_id='d-a'");
  EXPECT_EQ(error("p", draft).rfind("VALIDATION_ERROR 数据契约不合法：", 0), 0u);
}

TEST_F(Comparison, CapsOfNodesAndReviewRecords) {
  board();
  {
    // 5,000 draft nodes (hidden ones count) compare; one more is refused.
    store::Lease db = s.store().lease();
    store::Transaction tx(db);
    store::Statement st = db.prepare(
        "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,rotation,z_order,locked,visible,created_at,"
        "updated_at) VALUES(?,?,'text',0,0,1,1,0,0,0,0,'t','t')");
    for (int i = 5; i < 5000; ++i) {
      st.reset();
      st.bind(1, "h" + std::to_string(i)).bind(2, draft).run();
    }
    tx.commit();
  }
  EXPECT_EQ(compare().draftNodes.size(), 5000u);
  put(node("one-more"), draft);
  EXPECT_EQ(error_of([&] { compare(); }).message(), "画布内容过多，请分成较小的方案再比较");
  draft_sql("DELETE FROM canvas_nodes WHERE id='one-more'");

  // 10,000 review rows (of any action carrying the draft id) compare; 10,001 are refused.
  const std::int64_t rev = revision(draft);
  const std::string request = R"({"schemaVersion":3,"commandId":"c","idempotencyKey":"k","projectId":"p","boardId":")" +
                              source + R"(","baseRevision":1,"operations":[{"opId":"o","action":{"type":"RecordEditorialDecision","data":{"draftId":")" +
                              draft + R"(","draftRevision":)" + std::to_string(rev - 1) +
                              R"(,"changeIds":["x"],"decision":"rejected"}}}]})";
  {
    store::Lease db = s.store().lease();
    store::Transaction tx(db);
    store::Statement st = db.prepare(
        "INSERT INTO canvas_command_events(command_id,idempotency_key,project_id,board_id,actor,base_revision,"
        "revision,request_json,receipt_json,created_at) VALUES(?,?,'p',?,'human',1,1,?,'{}','t')");
    for (int i = 0; i < 10000; ++i) {
      st.reset();
      st.bind(1, "c" + std::to_string(i)).bind(2, "k" + std::to_string(i)).bind(3, source).bind(4, request).run();
    }
    tx.commit();
  }
  EXPECT_NO_THROW(compare());
  s.exec("INSERT INTO canvas_command_events(command_id,idempotency_key,project_id,board_id,actor,base_revision,"
         "revision,request_json,receipt_json,created_at) VALUES('last','last','p','" +
         source + "','human',1,1,'" + request + "','{}','t')");
  const AppError e = error_of([&] { compare(); });
  EXPECT_EQ(e.code() + " " + e.message(), "VALIDATION_ERROR 审稿记录过多，请创建新的修订方案");
}

}  // namespace

}  // namespace comparison_test
