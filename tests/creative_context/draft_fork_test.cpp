/*
 * Checks how a task turns an existing selection or board into an independent draft of its own.
 * Each test stores a parent, calls fork inside a transaction with a reference of kind, id and
 * revision, and then reads the tables for the copy, its lineage step and the untouched parent.
 * Board forks also record where the board and its nodes came from, so a fork of a fork still
 * points to the first source. Refusals are compared as text, and row counts confirm that nothing
 * was written.
 */
#include "creative_context/draft_fork.h"

#include <gtest/gtest.h>

#include "agent/store.h"
#include "fork_fixture.h"

namespace halvesta::agent::context {
namespace {

using json::Value;
// The tests expect this text for a parent of the asking task itself, an unknown id or kind, a
// photo outside the scope and a task that is at work again.
const std::string kDraftForkDenied = "PERMISSION_DENIED 这个方案不在当前讨论范围内，请重新选择";

// By default t1 asks for the fork. The parent drafts are stored for t0, because a draft of the
// asking task is refused.
class DraftForkTest : public testing::ForkTest {
 protected:
  // The fork's answer, its writes committed; a failure rolls back as the engine's savepoint does.
  Value fork_of(const Value& parent, const std::string& title = "新方案", const std::string& task_id = "t1") {
    // The task is loaded in the same transaction that writes the fork, so both work on one state
    // of the database.
    return in_tx([&](store::Lease& db) {
      return fork(db, load(db, task_id), {{"project_id", "proj-1"}, {"parent", parent}, {"title", title}, {"reason", "换一张开头"}});
    });
  }
  std::string fork_refusal(const Value& parent, const std::string& title = "新方案") {
    return refusal([&] { fork_of(parent, title); });
  }
  // The query names no order, so it is meant for a moment when t1 has a single lineage step. The
  // tests call it before a second fork succeeds.
  Value lineage() {
    return json::parse(db_.scalar("SELECT body_json FROM agent_steps WHERE task_id='t1' AND kind='draft_lineage'"));
  }
};

TEST_F(DraftForkTest, SelectionForkCopiesTheItemsIntoAPendingDraftAndRecordsItsLineage) {
  // p2 comes before p1 so that a copy sorted by photo id would be noticed.
  selection("d0", "t0", 2, {"p2", "p1"});
  const std::string before = db_.scalar("SELECT group_concat(photo_id||proposed_action||position) FROM draft_items WHERE draft_id='d0'");
  // Taken before the fork, so the lineage has to name the parent as it was when the copy was made.
  const std::string hash = store::fingerprint(snapshot({"selection", "d0", 2}));
  // The array form of the reference reads as the object form; the title is trimmed of a full-width space.
  const Value out = fork_of(Value::array({"selection", "d0", 2}), "\u3000 第二版 ");
  const std::string id = out["draft_id"];
  EXPECT_EQ(out, (Value{{"board_id", nullptr}, {"draft_id", id}, {"kind", "selection"}, {"originalUnchanged", true},
                        {"parent", {{"id", "d0"}, {"kind", "selection"}, {"revision", 2}}}, {"revision", 1}}));
  // The copy starts again at revision 1 instead of taking over the parent's 2, and the reason
  // given for the fork becomes its summary.
  EXPECT_EQ(db_.scalar("SELECT task_id||' '||title||' '||state||' '||revision||' '||base_revision||' '||summary FROM drafts WHERE id='" + id + "'"),
            "t1 第二版 pending 1 4 换一张开头");
  EXPECT_EQ(db_.scalar("SELECT group_concat(photo_id||proposed_action||position||rationale) FROM draft_items WHERE draft_id='" + id + "'"),
            "p2keep0清楚,p1keep1清楚");
  EXPECT_EQ(db_.scalar("SELECT group_concat(photo_id||proposed_action||position) FROM draft_items WHERE draft_id='d0'"), before);
  const Value step = lineage();
  EXPECT_EQ(step["childId"], id);
  EXPECT_EQ(step["parentSnapshotSha256"], hash);
  EXPECT_EQ(step["parentTaskId"], "t0");
  EXPECT_EQ(step["reason"], "换一张开头");
  // Compares the stored text and not the parsed value: the body has to begin with childId and
  // contain no spaces up to there.
  EXPECT_EQ(db_.scalar("SELECT body_json FROM agent_steps WHERE kind='draft_lineage'").substr(0, 12), R"({"childId":")");
  EXPECT_EQ(db_.scalar("SELECT summary FROM agent_steps WHERE kind='draft_lineage'"), "已基于原方案创建独立修订");
}

TEST_F(DraftForkTest, RefusalsWriteNothing) {
  selection("d0", "t0", 2, {"p1"});
  // The reference to this draft is correct in kind, id and revision, so the owner t1 is what
  // refuses it.
  selection("own", "t1", 1, {"p1"});
  // p5 exists in the project but is not in t1's scope, so "wide" fails on one photo although p1 is
  // allowed.
  db_.add_photos("proj-1", {"p5"});
  selection("wide", "t0", 1, {"p1", "p5"});
  struct Case {
    Value parent;
    std::string title;
    std::string error;
  } cases[] = {
      {{{"kind", "selection"}, {"id", "d0"}, {"revision", 1}}, "x", "REVISION_CONFLICT 方案已更新，请重新选择后再修改"},
      {{{"kind", "selection"}, {"id", "d0"}, {"revision", 3}}, "x", "REVISION_CONFLICT 方案已更新，请重新选择后再修改"},
      {{{"kind", "selection"}, {"id", "own"}, {"revision", 1}}, "x", kDraftForkDenied},
      {{{"kind", "selection"}, {"id", "missing"}, {"revision", 1}}, "x", kDraftForkDenied},
      {{{"kind", "Selection"}, {"id", "d0"}, {"revision", 2}}, "x", kDraftForkDenied},
      {{{"kind", "selection"}, {"id", "wide"}, {"revision", 1}}, "x", kDraftForkDenied},
      {{{"kind", "selection"}, {"id", "d0"}, {"revision", 2}}, " \u3000 ", "VALIDATION_ERROR 请为新方案命名"},
  };
  // The revision must match exactly: both 1 and 3 conflict with the stored 2. "Selection" with a
  // capital is treated as an unknown parent and not as malformed input. A title of plain and
  // full-width spaces is empty once trimmed.
  for (const Case& c : cases) EXPECT_EQ(fork_refusal(c.parent, c.title), c.error) << c.parent.dump();
  // Three malformed references: an object with an extra key, an array without a revision, and a
  // bare string. They fail on their form, before the draft is looked at.
  for (const Value& bad : {Value{{"kind", "selection"}, {"id", "d0"}, {"revision", 2}, {"title", "x"}},
                           Value::array({"selection", "d0"}), Value("d0")})
    EXPECT_EQ(fork_refusal(bad).rfind("VALIDATION_ERROR 数据契约不合法：", 0), 0u) << bad.dump();
  // The earlier task at work again: its draft cannot be continued.
  db_.exec("UPDATE agent_tasks SET state='needs_input' WHERE id='t0'");
  EXPECT_EQ(fork_refusal({{"kind", "selection"}, {"id", "d0"}, {"revision", 2}}), kDraftForkDenied);
  db_.exec("UPDATE agent_tasks SET state='completed' WHERE id='t0'");
  // A project on its way to the cloud takes no local write.
  db_.exec("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
           "VALUES('pr','proj-1','u','pending',4,'2026','2026')");
  EXPECT_EQ(fork_refusal({{"kind", "selection"}, {"id", "d0"}, {"revision", 2}}),
            "AUTHORITY_MISMATCH 迁移中的项目暂停本地写入；共享项目由云端持有写入权威");
  // The three drafts are d0, own and wide, all stored by the test itself.
  EXPECT_EQ(count("SELECT count(*) FROM drafts"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM agent_steps WHERE kind='draft_lineage'"), 0);
}

TEST_F(DraftForkTest, OrdinaryBoardForkIsItsOwnSourceAndCopiesVisibleNodesOnly) {
  board("b0");
  node({.id = "n1", .board_id = "b0", .node_type = "photo", .z_order = 1, .asset_id = "as-p1"});
  node({.id = "n2", .board_id = "b0", .z_order = 2});
  // The children are listed against their z-order, so the copy has to follow the list and not the
  // stacking.
  node({.id = "g", .board_id = "b0", .node_type = "group", .z_order = 3, .children_json = R"(["n2","n1"])"});
  node({.id = "gone", .board_id = "b0", .z_order = 4, .visible = false});
  // Read after the nodes are stored, because inserting nodes raises the board's revision.
  const std::int64_t rev = revision("b0");
  const Value snap = snapshot({"board", "b0", rev});
  const Value out = fork_of({{"kind", "board"}, {"id", "b0"}, {"revision", rev}});
  const std::string id = out["board_id"];
  EXPECT_EQ(out["draft_id"], nullptr);
  EXPECT_EQ(out["revision"], 1);
  EXPECT_EQ(db_.scalar("SELECT state||' '||owning_task_id||' '||title FROM boards WHERE id='" + id + "'"), "draft t1 新方案");
  // The new board starts at 1 and each of the three copied nodes adds one, so its row stands at 4
  // while the answer names revision 1.
  EXPECT_EQ(revision(id), 1 + 3);
  EXPECT_EQ(db_.scalar("SELECT task_id FROM board_draft_tasks WHERE board_id='" + id + "'"), "t1");
  // An ordinary board has no earlier origin, so it is recorded as the source itself. This hash
  // covers just the board and its nodes, not the whole snapshot.
  EXPECT_EQ(db_.scalar("SELECT source_board_id||' '||source_revision||' '||snapshot_sha256 FROM board_draft_origins WHERE board_id='" + id + "'"),
            "b0 " + std::to_string(rev) + " " + store::fingerprint(Value{{"board", snap["board"]}, {"nodes", snap["nodes"]}}));
  EXPECT_EQ(db_.scalar("SELECT group_concat(o.source_node_id) FROM canvas_nodes n JOIN board_draft_node_origins o ON o.node_id=n.id "
                       "WHERE n.board_id='" + id + "' AND n.visible=1 ORDER BY n.z_order"),
            "n1,n2,g");
  // The group's list names the copies in the same order; its baseline keeps the parent's ids.
  const std::string copy_n1 = db_.scalar("SELECT node_id FROM board_draft_node_origins WHERE board_id='" + id + "' AND source_node_id='n1'");
  const std::string copy_n2 = db_.scalar("SELECT node_id FROM board_draft_node_origins WHERE board_id='" + id + "' AND source_node_id='n2'");
  EXPECT_EQ(db_.scalar("SELECT n.children_json FROM canvas_nodes n JOIN board_draft_node_origins o ON o.node_id=n.id WHERE o.source_node_id='g' AND n.board_id='" + id + "'"),
            R"([")" + copy_n2 + R"(",")" + copy_n1 + R"("])");
  // The baseline stores the child list as a string inside JSON, so its quotes appear with
  // backslashes in the searched text.
  EXPECT_NE(db_.scalar("SELECT base_json FROM board_draft_node_origins WHERE board_id='" + id + "' AND source_node_id='g'").find(R"(\"n2\",\"n1\")"),
            std::string::npos);
  // Three and not four: the hidden node "gone" is not copied from an ordinary board.
  EXPECT_EQ(count("SELECT count(*) FROM canvas_nodes WHERE board_id='" + id + "'"), 3);
  EXPECT_EQ(revision("b0"), rev);
  EXPECT_EQ(lineage()["kind"], "board");
  // b0 is no task's draft, so there is no parent task to name.
  EXPECT_EQ(lineage()["parentTaskId"], nullptr);
  // The same title again is refused: the project's board titles are unique.
  EXPECT_EQ(fork_refusal({{"kind", "board"}, {"id", "b0"}, {"revision", rev}}).rfind("CONFLICT 画布标题“", 0), 0u);
}

TEST_F(DraftForkTest, ForkOfATaskDraftPassesItsSourceAndRemovalsOn) {
  board("src");
  node({.id = "s1", .board_id = "src", .z_order = 1});
  node({.id = "s2", .board_id = "src", .z_order = 2});
  board("d", "t0");
  // Revision 7 and "h-src" are written by hand, so finding them on the fork shows they were handed
  // on and not computed anew from "d" or "src".
  db_.exec("INSERT INTO board_draft_origins VALUES('d','t0','src',7,'h-src','2026')");
  node({.id = "c1", .board_id = "d", .z_order = 1});
  // Hidden while its source s2 is visible: this is how a draft records that it removed a node.
  node({.id = "c2", .board_id = "d", .z_order = 2, .visible = false});
  node({.id = "own", .board_id = "d", .z_order = 3});
  // The baseline of c1 is a token value that merely has to survive the copy. The one of c2 is a
  // complete node with x 1.0, because the fork rebuilds the removed node from it.
  db_.exec("INSERT INTO board_draft_node_origins VALUES('c1','d','s1','{\"base\":1}'),"
           "('c2','d','s2','" + db_.scalar("SELECT json_object('id','s2','boardId','src','nodeType','text','x',1.0,'y',2.0,'width',3.0,"
                                            "'height',4.0,'rotation',0.0,'zOrder',2,'assetId',NULL,'renditionRef',NULL,'contentJson',NULL,"
                                            "'styleJson',NULL,'childrenJson',NULL,'locked',json('false'),'visible',json('true'),"
                                            "'createdAt','c','updatedAt','u')") + "')");
  const Value out = fork_of({{"kind", "board"}, {"id", "d"}, {"revision", revision("d")}});
  const std::string id = out["board_id"];
  EXPECT_EQ(db_.scalar("SELECT source_board_id||' '||source_revision||' '||snapshot_sha256 FROM board_draft_origins WHERE board_id='" + id + "'"),
            "src 7 h-src");
  // c1 keeps its source and baseline; "own" was added by the parent and has none; s2 stays removed.
  EXPECT_EQ(db_.scalar("SELECT group_concat(o.source_node_id||':'||n.visible||':'||n.x, ' ') FROM board_draft_node_origins o "
                       "JOIN canvas_nodes n ON n.id=o.node_id WHERE o.board_id='" + id + "' ORDER BY o.source_node_id"),
            "s1:1:10.0 s2:0:1.0");
  EXPECT_EQ(db_.scalar("SELECT base_json FROM board_draft_node_origins WHERE board_id='" + id + "' AND source_node_id='s1'"), R"({"base":1})");
  // The copies of c1 and "own", plus the hidden s2. "own" is copied as a node but gets no origin
  // row.
  EXPECT_EQ(count("SELECT count(*) FROM canvas_nodes WHERE board_id='" + id + "'"), 3);
  EXPECT_EQ(lineage()["parentTaskId"], "t0");

  // A task's draft without origin: visible nodes only, no origin rows.
  board("bare", "t0");
  node({.id = "x1", .board_id = "bare"});
  node({.id = "x2", .board_id = "bare", .visible = false});
  const std::string bare = fork_of({{"kind", "board"}, {"id", "bare"}, {"revision", revision("bare")}}, "另一个")["board_id"];
  EXPECT_EQ(count("SELECT count(*) FROM canvas_nodes WHERE board_id='" + bare + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM board_draft_origins WHERE board_id='" + bare + "'"), 0);
}

// A removal hides a grouped or connected node but leaves the group's or connector's list as it
// was: the fork leaves the hidden child out instead of refusing the whole draft. A child that is
// not on the board at all still refuses.
TEST_F(DraftForkTest, HiddenChildrenAreLeftOutOfCopiedListsWhileMissingOnesRefuse) {
  board("d", "t0");
  node({.id = "a", .board_id = "d", .z_order = 1});
  node({.id = "b", .board_id = "d", .z_order = 2, .visible = false});
  // The hidden node stands first in the group's list and last in the arrow's, so both ends of a
  // list are covered.
  node({.id = "g", .board_id = "d", .node_type = "group", .z_order = 3, .children_json = R"(["b","a"])"});
  node({.id = "arrow", .board_id = "d", .node_type = "arrow", .z_order = 4, .children_json = R"(["a","b"])"});
  const Value out = fork_of({{"kind", "board"}, {"id", "d"}, {"revision", revision("d")}});
  const std::string id = out["board_id"];
  // Copies get new ids but keep their z-order, which makes 1 the way to find the copy of "a".
  const std::string a = db_.scalar("SELECT id FROM canvas_nodes WHERE board_id='" + id + "' AND z_order=1");
  EXPECT_EQ(db_.scalar("SELECT group_concat(children_json, ' ') FROM (SELECT children_json FROM canvas_nodes WHERE board_id='" + id +
                       "' AND z_order>2 ORDER BY z_order)"),
            R"([")" + a + R"("] [")" + a + R"("])");

  board("broken", "t0");
  node({.id = "k", .board_id = "broken", .node_type = "group", .children_json = R"(["nowhere"])"});
  const std::int64_t boards = count("SELECT count(*) FROM boards");
  EXPECT_EQ(fork_refusal({{"kind", "board"}, {"id", "broken"}, {"revision", revision("broken")}}, "再来"), kDraftForkDenied);
  // The refusal over an unknown child must not leave a half-made board behind.
  EXPECT_EQ(count("SELECT count(*) FROM boards"), boards);
}

TEST_F(DraftForkTest, AContinuationPinsTheSnapshotOfItsOwnParentOnly) {
  board("b0");
  node({.id = "n1", .board_id = "b0"});
  board("c0");
  const std::int64_t rev = revision("b0");
  // The message below stores this fingerprint, which pins the continuation to the content of b0 at
  // this moment.
  const std::string hash = store::fingerprint(snapshot({"board", "b0", rev}));
  db_.exec("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES('t1','creative_continuation','" +
           json::canonical(Value{{"parentTaskId", nullptr}, {"reference", {{"id", "b0"}, {"kind", "board"}, {"revision", rev}}},
                                 {"snapshotSha256", hash}}) + "','2026')");
  EXPECT_EQ(fork_of({{"kind", "board"}, {"id", "b0"}, {"revision", rev}}, "一")["kind"], "board");
  // Changes the content behind the pin. The next request names the current revision of b0, so the
  // revision check passes and the stored fingerprint is what refuses the fork, with a text of its
  // own.
  db_.exec("UPDATE canvas_nodes SET x=99 WHERE id='n1'");
  EXPECT_EQ(fork_refusal({{"kind", "board"}, {"id", "b0"}, {"revision", revision("b0")}}, "二"),
            "REVISION_CONFLICT 原方案已变化，请重新选择后继续");
  // c0 is not the parent named in the message, so the fingerprint is not applied to it. Each call
  // uses its own title, since board titles must be unique in a project.
  EXPECT_EQ(fork_of({{"kind", "board"}, {"id", "c0"}, {"revision", revision("c0")}}, "三")["kind"], "board");
}

}  // namespace
}  // namespace halvesta::agent::context
