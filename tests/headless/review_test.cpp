// Draft review through halvesta-headless: "canvas_comparison" and "canvas_simulate_merge" over a
// draft board written into the store as the board tools write it, decisions and the adoption as
// "canvas_execute" commands on its source board, then canvas Undo and Redo of the merge.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "harness_process.h"
#include "platform/paths.h"
#include "review/draft_fixture.h"
#include "review/node_fields.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace review_test {

using namespace halvesta;
using namespace halvesta::testing;
using halvesta::testing::review_fixture::node;
namespace fs = std::filesystem;

namespace {

class ReviewHarness : public ::testing::Test {
 protected:
  fs::path data_root() const { return home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen"; }

  // Source: a and b joined by the arrow ar, a comment pinned on a. Draft: b moved, a hidden, a
  // new node n inside a new group ng.
  void SetUp() override {
    fs::create_directories(data_root() / "cache");
    // The inner block ends the lease before store.close(), and the store is closed before the
    // process starts, so the harness opens a database this test has let go of.
    store::Store store = store::Store::open(database_in(data_root()));
    {
      store::Lease db = store.lease();
      ProjectRow project;
      project.id = "p";
      insert_project(db, project);
      // The task must be there under the id "t", which fork_draft is given below as the draft's
      // task.
      db.exec("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
              "state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t','p','g',1,'[]','[]',1,"
              "'review_ready','r','{}','{}','x','x')");
      BoardRow b;
      b.id = source;
      b.project_id = "p";
      b.state = "official";
      insert_board(db, b);
      canvas::CanvasNode a = node("a", 0, 0);
      a.width = 200;
      a.height = 100;
      canvas::CanvasNode ar = node("ar", 0, 0, "arrow");
      // The arrow's children are the nodes it joins. This link is why taking "a" off the board
      // later takes the arrow with it.
      ar.childrenJson = R"(["a","b"])";
      // Each node is copied in the loop because the elements of an initializer list are const and
      // boardId has to be set before the write.
      for (canvas::CanvasNode n : {a, node("b", 400, 0), ar}) {
        n.boardId = source;
        review::write_node(db, source, n.id, &n);
      }
      db.prepare("INSERT INTO board_annotations(id,board_id,anchor_type,node_id,body,created_at) "
                 "VALUES('k',?,'node','a','c','t')")
          .bind(1, source)
          .run();
      // The fork must come after the source nodes and the comment are written, since it starts
      // from them. The copies are the nodes with the prefix "d-", such as "d-a" and "d-b".
      review_fixture::fork_draft(db, "p", "t", source, draft);
      // These edits touch the draft's copies alone. Going from x 400 to 450 makes a "move", and a
      // node set to invisible is reported as a "remove".
      db.exec("UPDATE canvas_nodes SET x=450 WHERE id='d-b'");
      db.exec("UPDATE canvas_nodes SET visible=0 WHERE id='d-a'");
      // Written to the draft without a counterpart on the source board, so both nodes compare as
      // additions. The group lists "n" as its child, which makes "n" a dependency of "ng".
      canvas::CanvasNode n = node("n", 900, 0), ng = node("ng", 900, 0, "group");
      ng.childrenJson = R"(["n"])";
      for (canvas::CanvasNode x : {n, ng}) {
        x.boardId = draft;
        review::write_node(db, draft, x.id, &x);
      }
    }
    store.close();
    process = std::make_unique<HarnessProcess>(home.path());
  }

  // The id is raised before it is sent, so the first request is 1, and the reply is picked by that
  // id.
  json::Value call(const std::string& cmd, const json::Value& args) {
    const std::int64_t id = ++next_id;
    process->send(json::canonical(json::Value{{"id", id}, {"cmd", cmd}, {"args", args}}));
    return process->reply_to(id);
  }
  // For calls that must succeed: a refusal is recorded as a test failure and the caller gets null.
  json::Value resolved(const std::string& cmd, const json::Value& args) {
    const json::Value r = call(cmd, args);
    EXPECT_TRUE(r.contains("resolve")) << json::canonical(r);
    return r.contains("resolve") ? r["resolve"] : json::Value();
  }
  // Joins code and message into one string, so a test compares both at once. If the call
  // succeeded, the whole reply is returned instead, and the failed comparison then prints it.
  std::string rejected(const std::string& cmd, const json::Value& args) {
    const json::Value r = call(cmd, args);
    if (!r.contains("reject")) return json::canonical(r);
    return r["reject"]["code"].get<std::string>() + " " + r["reject"]["message"].get<std::string>();
  }

  json::Value comparison() { return resolved("canvas_comparison", {{"projectId", "p"}, {"boardId", draft}}); }
  // The result points into `c`, so it is valid just as long as that comparison is neither
  // reassigned nor destroyed. When no change matches, the failure is recorded and a static null is
  // returned, so that the reference still refers to something.
  static const json::Value& change(const json::Value& c, const std::string& node_id) {
    for (const json::Value& ch : c["changes"])
      if (ch["nodeId"] == node_id) return ch;
    static const json::Value none;
    ADD_FAILURE() << "no change for " << node_id;
    return none;
  }
  // Fresh UUIDs on each call make two equal actions two separate commands. The command goes to the
  // source board with `base` as the revision the caller believes it has; the draft is named inside
  // `data` where an action needs it.
  json::Value execute(std::int64_t base, const std::string& type, const json::Value& data) {
    return call("canvas_execute",
                {{"request",
                  {{"schemaVersion", 3},
                   {"commandId", base::uuid_v4()},
                   {"idempotencyKey", base::uuid_v4()},
                   {"projectId", "p"},
                   {"boardId", source},
                   {"baseRevision", base},
                   {"operations", json::Value::array({{{"opId", base::uuid_v4()},
                                                       {"action", {{"type", type}, {"data", data}}}}})}}}});
  }
  // The same text as rejected() gives, for a reply already in hand, as execute() returns it.
  static std::string refusal(const json::Value& reply) {
    if (!reply.contains("reject")) return json::canonical(reply);
    return reply["reject"]["code"].get<std::string>() + " " + reply["reject"]["message"].get<std::string>();
  }
  // Both revisions are copied from the comparison passed in, so a selection made from an older
  // comparison stays tied to the older board. The test uses this to provoke the conflict with a
  // board edited meanwhile.
  json::Value selection(const json::Value& c, json::Value ids) {
    return {{"draftId", draft},
            {"draftRevision", c["draft"]["revision"]},
            {"targetBoardId", source},
            {"expectedTargetRevision", c["currentSourceRevision"]},
            {"selectedChangeIds", std::move(ids)}};
  }
  json::Value simulate(const json::Value& sel) {
    return resolved("canvas_simulate_merge", {{"projectId", "p"}, {"selection", sel}});
  }

  TempDir home;
  std::string source = base::uuid_v4();
  std::string draft = base::uuid_v4();
  std::unique_ptr<HarnessProcess> process;
  std::int64_t next_id = 0;
};

TEST_F(ReviewHarness, CompareDecidePreviewAdoptUndoRedo) {
  json::Value c = comparison();
  // The four are d-b, d-a, n and ng. The arrow is the same on both boards and is not listed.
  ASSERT_EQ(c["changes"].size(), 4u);
  const json::Value& moved = change(c, "d-b");
  EXPECT_EQ(moved["kinds"], json::Value::array({"move"}));
  EXPECT_EQ(moved["fields"], json::Value::array({"position"}));
  EXPECT_EQ(moved["fieldDecisions"], json::Value({{"position", "pending"}}));
  EXPECT_EQ(change(c, "d-a")["kind"], "remove");
  EXPECT_TRUE(change(c, "d-a")["after"].is_null());
  const json::Value& added = change(c, "n");
  EXPECT_EQ(added["kind"], "add");
  // An addition is decided as a whole, so it has no fields and no decisions per field, unlike the
  // move above.
  EXPECT_EQ(added["fields"], json::Value::array());
  EXPECT_EQ(added["fieldDecisions"], json::Value::object());
  EXPECT_EQ(change(c, "ng")["requiredDependencies"], json::Value::array({added["id"]}));
  // The source board exists, but it is not a draft and has nothing to be compared with.
  EXPECT_EQ(rejected("canvas_comparison", {{"projectId", "p"}, {"boardId", source}}), "NOT_FOUND 画布方案不存在");

  // Decisions on the source board: rejected, then deferred; a stale revision is refused.
  const std::string b = moved["id"], a = change(c, "d-a")["id"], n = added["id"], ng = change(c, "ng")["id"];
  const std::int64_t rev = c["draft"]["revision"], target = c["currentSourceRevision"];
  // The second decision replaces the first. Both are sent with the same `target`, which works
  // because recording a decision leaves the board's revision alone, as the check after the next
  // comparison confirms.
  for (const char* d : {"rejected", "deferred"})
    EXPECT_TRUE(execute(target, "RecordEditorialDecision",
                        {{"draftId", draft}, {"draftRevision", rev}, {"changeIds", {b}}, {"decision", d}})
                    .contains("resolve"));
  // Here the board revision is right and the draft revision is one too low, so it is the draft
  // check that refuses.
  EXPECT_EQ(refusal(execute(target, "RecordEditorialDecision",
                            {{"draftId", draft}, {"draftRevision", rev - 1}, {"changeIds", {b}}, {"decision", "rejected"}})),
            "CONFLICT 审稿内容已变化，请重新查看后决定");
  c = comparison();
  EXPECT_EQ(change(c, "d-b")["decision"], "deferred");
  EXPECT_EQ(c["currentSourceRevision"], target);

  // The group pulls in its new member under its mapped id; two previews agree.
  json::Value sim = simulate(selection(c, {ng}));
  EXPECT_EQ(sim["autoIncludedChangeIds"], json::Value::array({n}));
  // The new node's id on the source board is worked out from that board and the draft node's id,
  // so repeated previews give the same id.
  EXPECT_EQ(sim["nodeIdMap"]["n"], review::mapped_id(source, "n"));
  EXPECT_EQ(simulate(selection(c, {ng}))["simulationId"], sim["simulationId"]);
  EXPECT_FALSE(sim.contains("annotationPatches"));
  // Ids "0" to "300" are 301 entries, one over the limit. They name no real change, yet the answer
  // is about the number.
  json::Value many = json::Value::array();
  for (int i = 0; i < 301; ++i) many.push_back(std::to_string(i));
  EXPECT_EQ(rejected("canvas_simulate_merge", {{"projectId", "p"}, {"selection", selection(c, many)}}),
            "VALIDATION_ERROR 请选择不重复的改动，每次最多 300 项");

  // Removing a, which the arrow connects: the arrow goes too, the comment moves to the board.
  json::Value sel = selection(c, {a});
  sim = simulate(sel);
  ASSERT_EQ(sim["structuralConflicts"].size(), 1u);
  EXPECT_EQ(sim["structuralConflicts"][0]["kind"], "remove_changed");
  EXPECT_EQ(sim["structuralConflicts"][0]["relatedNodes"],
            json::Value::array({{{"nodeId", "ar"}, {"nodeType", "arrow"}, {"effect", "remove"}}}));
  EXPECT_EQ(sim["structuralConflicts"][0]["preservedCommentCount"], 1);
  // The preview resolves with the conflict described and canApply false. Adopting must refuse by
  // itself too, since a caller could ignore that flag.
  EXPECT_FALSE(sim["canApply"].get<bool>());
  EXPECT_EQ(refusal(execute(target, "ApplyEditorialChanges", {{"selection", sel}, {"simulationId", sim["simulationId"]}})),
            "CONFLICT 请先选择冲突处理方式");
  // The choice is part of the selection, so the preview has to be run again to get a result that
  // includes it.
  sel["structuralResolutions"] = json::Value::array({{{"changeId", a}, {"choice", "remove_proposed"}}});
  sim = simulate(sel);
  ASSERT_TRUE(sim["canApply"].get<bool>()) << json::canonical(sim["conflicts"]);
  // The simulationId ties the adoption to the preview the user saw; one that doesn't match is
  // refused even though the selection itself can be applied.
  EXPECT_EQ(refusal(execute(target, "ApplyEditorialChanges", {{"selection", sel}, {"simulationId", "0"}})),
            "CONFLICT 预览已变化，请重新查看后再采纳");
  // An empty selection can be previewed and gets an id, but there is nothing to adopt.
  const json::Value none = selection(c, json::Value::array());
  EXPECT_EQ(refusal(execute(target, "ApplyEditorialChanges",
                            {{"selection", none}, {"simulationId", simulate(none)["simulationId"]}})),
            "CONFLICT 请先选择要采纳的改动");

  // A target edited meanwhile blocks the older preview.
  ASSERT_TRUE(execute(target, "MoveNodes", {{"boardId", source}, {"nodeIds", {"b"}}, {"dx", 0}, {"dy", 5}})
                  .contains("resolve"));
  EXPECT_EQ(simulate(sel)["conflicts"],
            json::Value::array({"原画布已有修改，请重新比较或生成新方案，避免覆盖已有编辑"}));

  // Adopt on the current revision; the comparison reads "accepted".
  c = comparison();
  // Renewing the expected revision is enough to make the old selection usable, but the preview
  // must be run again, as the adoption needs its new simulationId.
  sel["expectedTargetRevision"] = c["currentSourceRevision"];
  sim = simulate(sel);
  const json::Value receipt =
      execute(c["currentSourceRevision"], "ApplyEditorialChanges", {{"selection", sel}, {"simulationId", sim["simulationId"]}});
  ASSERT_TRUE(receipt.contains("resolve")) << json::canonical(receipt);
  EXPECT_TRUE(receipt["resolve"]["changed"].get<bool>());
  c = comparison();
  // No decision was ever recorded for this change, so "accepted" comes from the adoption itself.
  EXPECT_EQ(change(c, "d-a")["decision"], "accepted");
  {
    store::Store store = store::Store::open_pool(database_in(data_root()));
    store::Lease db = store.lease();
    // Read from the tables: the arrow's row is kept and made invisible, the comment now hangs on
    // the board, and the adoption is one entry in the log.
    store::Statement st = db.prepare(
        "SELECT (SELECT visible FROM canvas_nodes WHERE id='ar'),(SELECT anchor_type FROM board_annotations WHERE "
        "id='k'),(SELECT count(*) FROM canvas_op_log WHERE op_type='editorial_merge')");
    st.require_row();
    EXPECT_EQ(st.int64_at(0), 0);
    EXPECT_EQ(st.text_at(1), "board");
    EXPECT_EQ(st.int64_at(2), 1);
  }
  // Undo restores the board and "pending"; Redo brings "accepted" back.
  ASSERT_TRUE(execute(c["currentSourceRevision"], "Undo", {{"boardId", source}}).contains("resolve"));
  c = comparison();
  EXPECT_EQ(change(c, "d-a")["decision"], "pending");
  // The nodes a, b and ar are back. After Redo just "b" is left, as "a" was removed and took the
  // arrow with it.
  EXPECT_EQ(c["currentSourceNodes"].size(), 3u);
  ASSERT_TRUE(execute(c["currentSourceRevision"], "Redo", {{"boardId", source}}).contains("resolve"));
  c = comparison();
  EXPECT_EQ(change(c, "d-a")["decision"], "accepted");
  EXPECT_EQ(c["currentSourceNodes"].size(), 1u);
}

}  // namespace

}  // namespace review_test
