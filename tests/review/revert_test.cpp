// The revert of an adopted merge over a source board edited through canvas commands: the preview
// and its blocking reasons, the compensating record the pipeline logs, the history flags around
// it, canvas undo of the revert, and the refusals of the apply with nothing changed.
#include <gtest/gtest.h>

#include <string>

#include "canvas/canvas_executor.h"
#include "draft_fixture.h"
#include "review/canvas_editorial_history.h"
#include "review/editorial_actions.h"
#include "store/json_text.h"

namespace revert_test {

using namespace halvesta;
using namespace halvesta::review;
using namespace halvesta::testing::review_fixture;
using halvesta::testing::error_of;

namespace {

class Revert : public Drafts {
 protected:
  void SetUp() override {
    Drafts::SetUp();
    wire_editorial_review();
    put(node("a", 0, 0));
    put(node("b", 200, 0));
    fork();
    // The draft moves a and adds n; adopting both gives the merge to revert.
    draft_sql("UPDATE canvas_nodes SET x=50 WHERE id='d-a'");
    add(node("n", 400, 0));
    const CanvasComparison c = compare();
    canvas::EditorialSelection sel = selection({change(c, "d-a").id, change(c, "n").id});
    merge = run(canvas::ApplyEditorialChanges{sel, simulate(sel).simulationId}).commandId;
    added = s.scalar("SELECT id FROM canvas_nodes WHERE board_id='" + source + "' AND id NOT IN ('a','b')");
  }
  void TearDown() override {
    canvas::set_editorial_actions(nullptr);
    canvas::set_merge_restorer(nullptr);
  }
  RevertSimulation preview(const std::string& command = "") {
    store::Lease db = s.store().lease();
    return simulate_revert_tx(db, "p", source, command.empty() ? merge : command);
  }
  std::vector<EditorialHistoryEntry> history() {
    store::Lease db = s.store().lease();
    return history_page_tx(db, "p", source, std::nullopt);
  }
  std::string board() {
    // The added node has the id the merge gave it; it shows as "n".
    return s.scalar("SELECT group_concat(CASE WHEN id IN ('a','b') THEN id ELSE 'n' END||':'||x||','||visible,' ') "
                    "FROM (SELECT * FROM canvas_nodes WHERE board_id='" + source + "' ORDER BY x)");
  }
  std::string preview_error(const std::string& command = "") {
    const AppError e = error_of([&] { preview(command); });
    return e.code() + " " + e.message();
  }
  std::vector<std::string> ids(const std::vector<CanvasNode>& nodes) const {
    std::vector<std::string> out;
    for (const CanvasNode& n : nodes)
      out.push_back((n.id == added ? std::string("n") : n.id) + "@" + std::to_string(static_cast<int>(n.x)));
    return out;
  }

  std::string merge;
  std::string added;
};

TEST_F(Revert, UntouchedMergeComesBackAndTheMergeShowsCompensated) {
  EXPECT_EQ(board(), "a:50.0,1 b:200.0,1 n:400.0,1");
  const RevertSimulation sim = preview();
  EXPECT_TRUE(sim.canApply);
  EXPECT_TRUE(sim.conflicts.empty());
  EXPECT_EQ(ids(sim.mergedNodes), (std::vector<std::string>{"a@0", "b@200"}));
  EXPECT_EQ(sim.targetRevision, revision(source));
  EXPECT_EQ(preview().simulationId, sim.simulationId);
  std::string text;
  append_json(text, sim);
  EXPECT_TRUE(text.starts_with(R"({"mergeCommandId":")" + merge + R"(","targetRevision":)")) << text;
  EXPECT_NE(text.find(R"("conflicts":[],"canApply":true,"photoSources":[],"restoredCommentCount":0})"),
            std::string::npos);

  const std::int64_t before = revision(source);
  const canvas::CanvasReceipt r = run(canvas::RevertEditorialChanges{merge, sim.simulationId});
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.revision, before + 1);
  EXPECT_EQ(board(), "a:0.0,1 b:200.0,1 n:400.0,0");
  const std::vector<EditorialHistoryEntry> h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].commandId, r.commandId);
  EXPECT_TRUE(h[0].isCompensation);
  EXPECT_EQ(h[0].changeCount, 2u);  // a moved back, n removed
  EXPECT_TRUE(h[1].compensated);
  // The compensating record copies the merge's draft fields and names it.
  const json::Value record = json::parse(s.scalar("SELECT op_data FROM canvas_op_log WHERE command_group='" +
                                                  r.commandId + "'"));
  EXPECT_EQ(record["revertsCommandId"], merge);
  EXPECT_EQ(record["draftId"], draft);
  const json::Value& removed = record["patches"][record["patches"][0]["id"] == "a" ? 1 : 0];
  EXPECT_EQ(removed["id"], added);
  EXPECT_EQ(removed["after"], nullptr);
  EXPECT_EQ(preview_error(), "CONFLICT 这次采纳已撤回，无需再次撤回");
  EXPECT_EQ(preview_error(r.commandId), "NOT_FOUND 找不到这次采纳记录");

  // Canvas undo of the revert makes the merge revertible again.
  run(canvas::UndoCanvasCommand{source});
  EXPECT_EQ(board(), "a:50.0,1 b:200.0,1 n:400.0,1");
  EXPECT_TRUE(history()[0].undone);
  EXPECT_FALSE(history()[1].compensated);
  EXPECT_TRUE(preview().canApply);
}

TEST_F(Revert, LaterEditsBlockOrStay) {
  // b is not the merge's: moving it keeps the revert possible and stays after it.
  run(canvas::MoveNodesCommand{source, {"b"}, 5, 0});
  const RevertSimulation kept = preview();
  EXPECT_TRUE(kept.canApply);
  EXPECT_EQ(ids(kept.mergedNodes), (std::vector<std::string>{"a@0", "b@205"}));
  // Moving a again, to a third place, blocks it.
  run(canvas::MoveNodesCommand{source, {"a"}, 30, 0});
  const RevertSimulation blocked = preview();
  EXPECT_FALSE(blocked.canApply);
  EXPECT_EQ(blocked.conflicts, std::vector<std::string>{"相关属性已有后续修改，请先处理冲突再撤回"});
  EXPECT_EQ(ids(blocked.mergedNodes), ids(blocked.currentNodes));
  EXPECT_EQ(blocked.restoredCommentCount, 0u);
  EXPECT_NE(blocked.simulationId, kept.simulationId);
  const std::string state = board();
  EXPECT_EQ(refused(canvas::RevertEditorialChanges{merge, blocked.simulationId}),
            "CONFLICT 撤回预览已变化，请重新查看后确认");
  EXPECT_EQ(refused(canvas::RevertEditorialChanges{merge, kept.simulationId}),
            "CONFLICT 撤回预览已变化，请重新查看后确认");
  EXPECT_EQ(board(), state);
  EXPECT_EQ(history().size(), 1u);
  // Moved back by hand to exactly where the merge put it: no conflict.
  run(canvas::MoveNodesCommand{source, {"a"}, -30, 0});
  EXPECT_TRUE(preview().canApply);
  // A node the merge added and moved since.
  run(canvas::MoveNodesCommand{source, {added}, 1, 0});
  EXPECT_EQ(preview().conflicts, std::vector<std::string>{"相关内容已变化，无法直接撤回这次采纳"});
}

// The preview's id is the digest of the canonical text of the value of what it rests on, however
// that text is written: for a revert that can be applied and one that is blocked.
TEST_F(Revert, TheSimulationIdIsTheDigestOfItsInputs) {
  const auto expected = [&](const RevertSimulation& sim) {
    const auto nodes = [](const std::vector<CanvasNode>& list) {
      json::Value v = json::Value::array();
      for (const CanvasNode& n : list) v.push_back(canvas::to_value(n));
      return v;
    };
    json::Value pins = json::Value::array();
    for (const AnchorPatch& p : sim.annotationPatches) pins.push_back(to_value(p));
    return store::fingerprint(json::Value{{"project", "p"},
                                          {"board", source},
                                          {"command", merge},
                                          {"revision", sim.targetRevision},
                                          {"data", sim.data},
                                          {"current", nodes(sim.currentNodes)},
                                          {"merged", nodes(sim.mergedNodes)},
                                          {"conflicts", sim.conflicts},
                                          {"annotationPatches", pins}});
  };
  const RevertSimulation kept = preview();
  ASSERT_TRUE(kept.canApply);
  EXPECT_EQ(kept.simulationId, expected(kept));
  s.exec("UPDATE canvas_nodes SET x=99, content_json='{\"text\":\"引号\\\" 与 \\\\ 换行\\n\"}' WHERE id='a'");
  const RevertSimulation blocked = preview();
  ASSERT_FALSE(blocked.canApply);
  EXPECT_EQ(blocked.simulationId, expected(blocked));
  EXPECT_NE(blocked.simulationId, kept.simulationId);
}

TEST_F(Revert, FrozenBoardComesFirst) {
  s.exec("UPDATE boards SET state='frozen' WHERE id='" + source + "'");
  EXPECT_EQ(preview().conflicts, std::vector<std::string>{"这张画布暂时无法修改"});
  s.exec("UPDATE canvas_nodes SET x=99 WHERE id='a'");
  EXPECT_EQ(preview().conflicts,
            (std::vector<std::string>{"这张画布暂时无法修改", "相关属性已有后续修改，请先处理冲突再撤回"}));
}

TEST_F(Revert, Refusals) {
  const RevertSimulation sim = preview();
  EXPECT_EQ(preview_error("unknown"), "NOT_FOUND 找不到这次采纳记录");
  {
    store::Lease db = s.store().lease();
    EXPECT_EQ(error_of([&] { simulate_revert_tx(db, "p", draft, merge); }).message(), "找不到这次采纳记录");
    EXPECT_EQ(error_of([&] { simulate_revert_tx(db, "q", source, merge); }).message(), "画布不存在");
  }
  // Alone in its command.
  canvas::CanvasCommandRequest r;
  r.commandId = base::uuid_v4();
  r.idempotencyKey = base::uuid_v4();
  r.projectId = "p";
  r.boardId = source;
  r.baseRevision = revision(source);
  r.operations.push_back({base::uuid_v4(), canvas::RevertEditorialChanges{merge, sim.simulationId}});
  r.operations.push_back({base::uuid_v4(), canvas::UndoCanvasCommand{source}});
  EXPECT_EQ(error_of([&] { canvas::execute_canvas(s.store(), {"p", true}, r); }).message(), "此操作须单独提交");
  // An undone merge.
  run(canvas::UndoCanvasCommand{source});
  EXPECT_EQ(preview_error(), "CONFLICT 这次采纳已撤回，无需再次撤回");
  EXPECT_EQ(refused(canvas::RevertEditorialChanges{merge, sim.simulationId}), "CONFLICT 这次采纳已撤回，无需再次撤回");
}

}  // namespace

}  // namespace revert_test
