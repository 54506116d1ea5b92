// Review decisions, the merge preview and the adoption through the canvas command pipeline, with
// canvas Undo and Redo of an adopted merge, over draft boards written as the board tools write
// them and a source board edited through canvas commands.
#include <gtest/gtest.h>

#include <cmath>

#include "canvas/canvas_executor.h"
#include "draft_fixture.h"
#include "review/editorial_actions.h"

namespace review_actions_test {

using namespace halvesta;
using namespace halvesta::review;
using namespace halvesta::testing::review_fixture;
using halvesta::testing::error_of;

namespace {

// Each test builds source nodes with put, copies them with fork, edits the copy through draft_sql
// or add, then goes compare, selection, simulate, apply. The ids that fork gives are the source
// ids with "d-" in front, so "a" is edited as "d-a".
class Review : public Drafts {
 protected:
  void SetUp() override {
    Drafts::SetUp();
    wire_editorial_review();
  }
  // The hooks live outside the fixture, so they are cleared here; otherwise the next test in the
  // process would start with those of this one.
  void TearDown() override {
    canvas::set_editorial_actions(nullptr);
    canvas::set_merge_restorer(nullptr);
  }
  // The draft revision is read when the command is built, so a decision kept across a later draft
  // edit goes stale. Empty `fields` means the decision is on the whole change.
  canvas::RecordEditorialDecision decision(std::vector<std::string> ids, std::string d,
                                           canvas::FieldsByChange fields = {}) {
    return {draft, revision(draft), std::move(ids), std::move(d), std::move(fields)};
  }
  std::string apply_refused(const canvas::EditorialSelection& sel, const std::string& simulation_id) {
    return refused(canvas::ApplyEditorialChanges{sel, simulation_id});
  }
  // Previews and adopts in one step, with the id of a preview taken just before. Tests of stale or
  // foreign preview ids go through apply_refused instead, which takes the id as given.
  canvas::CanvasReceipt apply(const canvas::EditorialSelection& sel) {
    return run(canvas::ApplyEditorialChanges{sel, simulate(sel).simulationId});
  }
  // COALESCE matters here: in SQLite a NULL operand makes the whole || result NULL, and
  // group_concat skips NULLs, so a node without children or a pin without a node would vanish from
  // the dump. The " | " divides nodes from pins, and the removal test cuts the text there.
  std::string dump_board() {
    return s.scalar("SELECT group_concat(id||':'||x||','||y||','||visible||','||COALESCE(children_json,''),' ') FROM "
                    "(SELECT * FROM canvas_nodes WHERE board_id='" + source + "' ORDER BY id)") +
           " | " +
           s.scalar("SELECT group_concat(id||':'||anchor_type||','||COALESCE(node_id,'')||','||COALESCE(x,'')||','||"
                    "COALESCE(y,''),' ') FROM (SELECT * FROM board_annotations ORDER BY id)");
  }
  // Writes the pin straight into the table, outside the command pipeline, so the board's log holds
  // no trace of it. `nx` and `ny` are fractions of the node's size and are left out for a pin on
  // the node as a whole.
  void comment(const std::string& id, const std::string& anchor, const std::string& node, std::optional<double> nx = {},
               std::optional<double> ny = {}) {
    store::Lease db = s.store().lease();
    db.prepare("INSERT INTO board_annotations(id,board_id,anchor_type,node_id,nx,ny,body,created_at) VALUES(?,?,?,?,?,?,'c','t')")
        .bind(1, id)
        .bind(2, source)
        .bind(3, anchor)
        .bind(4, node)
        .bind(5, nx)
        .bind(6, ny)
        .run();
  }
};

TEST_F(Review, DecisionsFoldLatestFirstAndLeaveTheBoardRevision) {
  put(node("a"));
  put(node("b", 200));
  fork();
  draft_sql("UPDATE canvas_nodes SET x=50 WHERE id='d-a'");
  // Three columns give three attributes: x is "position", width is "size" and rotation is
  // "rotation". They can be decided separately below.
  draft_sql("UPDATE canvas_nodes SET x=250,width=10,rotation=5 WHERE id='d-b'");
  CanvasComparison c = compare();
  const std::string a = change(c, "d-a").id, b = change(c, "d-b").id;
  const std::int64_t before = revision(source);
  // Rejected then deferred reads deferred; the board keeps its revision.
  EXPECT_FALSE(run(decision({a}, "rejected")).changed);
  // The later of two decisions on the same whole change wins, so this one replaces the rejection.
  run(decision({a}, "deferred"));
  // position rejected, then the whole change deferred: position stays rejected.
  run(decision({b}, "rejected", {{b, {"position"}}}));
  // A decision on the whole change doesn't overwrite one made on a single attribute, even when it
  // comes later. It fills in only size and rotation.
  run(decision({b}, "deferred"));
  EXPECT_EQ(revision(source), before);
  c = compare();
  EXPECT_EQ(change(c, "d-a").decision, "deferred");
  EXPECT_EQ(change(c, "d-b").fieldDecisions,
            (std::map<std::string, std::string>{{"position", "rejected"}, {"rotation", "deferred"}, {"size", "deferred"}}));
  // With one attribute rejected and two deferred, the change as a whole reads as deferred.
  EXPECT_EQ(change(c, "d-b").decision, "deferred");
  // Rejecting the remaining attributes one by one makes the whole change rejected.
  run(decision({b}, "rejected", {{b, {"size"}}}));
  // This is the last attribute still deferred. Once position, size and rotation all read rejected,
  // so does the change, without any further decision on the whole.
  run(decision({b}, "rejected", {{b, {"rotation"}}}));
  EXPECT_EQ(change(compare(), "d-b").decision, "rejected");
}

TEST_F(Review, DecisionRefusals) {
  put(node("a"));
  put(node("b", 200));
  fork();
  // Only x and width differ from the source, so this change has exactly the attributes position
  // and size. The field refusals below rely on that.
  draft_sql("UPDATE canvas_nodes SET x=50,width=7 WHERE id='d-a'");
  draft_sql("UPDATE canvas_nodes SET x=250 WHERE id='d-b'");
  const CanvasComparison c = compare();
  const std::string a = change(c, "d-a").id, b = change(c, "d-b").id;
  const std::string stale = "CONFLICT 审稿内容已变化，请重新查看后决定";
  canvas::RecordEditorialDecision old = decision({a}, "rejected");
  // One revision behind the draft is enough for a refusal, although the draft itself has not been
  // edited since.
  --old.draftRevision;
  EXPECT_EQ(refused(old), stale);
  // An empty list, a repeated id and an unknown id all get the same answer as a stale revision.
  EXPECT_EQ(refused(decision({}, "rejected")), stale);
  EXPECT_EQ(refused(decision({a, a}, "rejected")), stale);
  EXPECT_EQ(refused(decision({"unknown"}, "rejected")), stale);
  // Naming an attribute twice is refused like naming one the change doesn't have, such as "style"
  // on the next line.
  EXPECT_EQ(refused(decision({a}, "rejected", {{a, {"position", "position"}}})),
            "CONFLICT 所选属性已变化，请重新查看后决定");
  EXPECT_EQ(refused(decision({a}, "rejected", {{a, {"style"}}})), "CONFLICT 所选属性已变化，请重新查看后决定");
  // Here the field map is keyed by b while only a is being decided; every key has to be among the
  // listed changes.
  EXPECT_EQ(refused(decision({a}, "rejected", {{b, {"position"}}})), "CONFLICT 所选属性不属于这些改动");
  // Adopt a's position only: partial; then b whole.
  canvas::EditorialSelection sel = selection({a});
  // Taking position alone leaves size undecided, so the change becomes partial and stays open to a
  // decision on size.
  sel.fieldsByChange = {{a, {"position"}}};
  apply(sel);
  EXPECT_EQ(change(compare(), "d-a").decision, "partial");
  EXPECT_EQ(change(compare(), "d-a").acceptedFields, std::vector<std::string>{"position"});
  // After a partial adoption a decision without fields is refused, because it would also cover the
  // accepted position. The caller has to name what is still open: position is refused, size goes
  // through.
  EXPECT_EQ(refused(decision({a}, "rejected")), "CONFLICT 请选择尚未决定的属性");
  EXPECT_EQ(refused(decision({a}, "rejected", {{a, {"position"}}})), "CONFLICT 所选属性已变化，请重新查看后决定");
  // `changed` is false even for a decision that is recorded, since the source board isn't touched.
  EXPECT_FALSE(run(decision({a}, "rejected", {{a, {"size"}}})).changed);
  apply(selection({b}));
  EXPECT_EQ(refused(decision({b}, "deferred")), "CONFLICT 已采纳的改动请通过历史撤销，不可改写审稿决定");
  // Undoing that merge lets the same decision through.
  run(canvas::UndoCanvasCommand{source});
  // Undo takes back the latest merge, the one of b, so b counts as undecided again. The earlier
  // adoption of a's position is a separate command and is not undone.
  EXPECT_FALSE(run(decision({b}, "deferred")).changed);
}

TEST_F(Review, PreviewPullsInDependenciesAndMapsAddedNodes) {
  put(node("a"));
  fork();
  add(node("n", 300));
  CanvasNode ng = node("ng", 300, 0, "group");
  // The group refers to its child by the draft's id. The adoption has to rewrite this reference,
  // because n gets another id on the source board.
  ng.childrenJson = R"(["n"])";
  add(ng);
  const CanvasComparison c = compare();
  const std::string n = change(c, "n").id, g = change(c, "ng").id;
  const MergeSimulation sim = simulate(selection({g}));
  // Only the group was selected. Its child n is an addition the source doesn't have yet, so it is
  // pulled in, and the two together make the effective changes.
  EXPECT_EQ(sim.autoIncludedChangeIds, std::vector<std::string>{n});
  EXPECT_EQ(sim.effectiveChangeIds.size(), 2u);
  EXPECT_TRUE(sim.canApply) << ::testing::PrintToString(sim.conflicts);
  const std::string mn = mapped_id(source, "n"), mg = mapped_id(source, "ng");
  EXPECT_EQ(sim.nodeIdMap.at("n"), mn);
  // A node copied by the fork maps back to the source node it came from; only nodes new in the
  // draft get a fresh mapped id.
  EXPECT_EQ(sim.nodeIdMap.at("d-a"), "a");
  // The three are a, which was there before, and the two added nodes.
  ASSERT_EQ(sim.mergedNodes.size(), 3u);
  for (const CanvasNode& m : sim.mergedNodes)
    if (m.id == mg) {
      EXPECT_EQ(m.childrenJson, "[\"" + mn + "\"]");
    }
  // Two previews, one id; any change of the selection changes it.
  EXPECT_EQ(simulate(selection({g})).simulationId, sim.simulationId);
  // Selecting n by hand leads to the same two changes, yet the id differs: it covers the selection
  // as it was made, not just the outcome.
  EXPECT_NE(simulate(selection({g, n})).simulationId, sim.simulationId);
  // An empty selection previews and cannot apply.
  EXPECT_FALSE(simulate(selection({})).canApply);
  // Selection refusals.
  std::vector<std::string> many;
  // One more than the limit of 300. None of these ids exists either, so the answer shows that the
  // count is checked before the ids are looked up.
  for (int i = 0; i < 301; ++i) many.push_back(std::to_string(i));
  EXPECT_EQ(simulate_error(selection(many)), "VALIDATION_ERROR 请选择不重复的改动，每次最多 300 项");
  EXPECT_EQ(simulate_error(selection({g, g})), "VALIDATION_ERROR 请选择不重复的改动，每次最多 300 项");
  EXPECT_EQ(simulate_error(selection({"x"})), "CONFLICT 所选建议已变化，请重新查看并选择");
  canvas::EditorialSelection bad = selection({g});
  // The group is new in the draft, so it can be taken only as a whole and not by attribute.
  bad.fieldsByChange = {{g, {"position"}}};
  EXPECT_EQ(simulate_error(bad), "CONFLICT 所选属性已变化，请重新查看改动");
  bad = selection({g});
  bad.resolutions = {{n, "position", "use_draft"}};  // an auto-included change
  EXPECT_EQ(simulate_error(bad), "CONFLICT 冲突选择已变化，请重新比较后选择");
  bad = selection({g});
  bad.draftRevision -= 1;
  EXPECT_EQ(simulate_error(bad), "CONFLICT 方案已有修订，请重新查看并选择改动");
  // Adopting it writes the nodes under their mapped ids.
  EXPECT_TRUE(apply(selection({g})).changed);
  EXPECT_EQ(s.scalar("SELECT children_json FROM canvas_nodes WHERE id='" + mg + "' AND board_id='" + source + "'"),
            "[\"" + mn + "\"]");
}

TEST_F(Review, BothSidesMovedANode) {
  put(node("a"));
  fork();
  draft_sql("UPDATE canvas_nodes SET x=50 WHERE id='d-a'");
  // From a common start at x=0 the draft has moved a to 50 and the source has moved it to 10, so
  // neither value can be taken without a choice.
  run(canvas::MoveNodesCommand{source, {"a"}, 10, 0});
  const std::string a = change(compare(), "d-a").id;
  canvas::EditorialSelection sel = selection({a});
  MergeSimulation sim = simulate(sel);
  ASSERT_EQ(sim.attributeConflicts.size(), 1u);
  EXPECT_EQ(sim.attributeConflicts[0].field, "position");
  EXPECT_EQ(sim.attributeConflicts[0].nodeId, "a");
  EXPECT_FALSE(sim.canApply);
  // An open attribute choice blocks through canApply alone. `conflicts` is kept for reasons that
  // no resolution in the selection can settle.
  EXPECT_TRUE(sim.conflicts.empty());
  EXPECT_EQ(apply_refused(sel, sim.simulationId), "CONFLICT 请先选择冲突处理方式");
  sel.resolutions = {{a, "position", "use_draft"}};
  sim = simulate(sel);
  EXPECT_TRUE(sim.attributeConflicts.empty());
  EXPECT_TRUE(sim.canApply);
  // The draft's absolute position is taken, 50, rather than its move added to the source's 10.
  EXPECT_EQ(sim.mergedNodes[0].x, 50);
  // A target edited after the preview: the repeated preview blocks with the reason.
  run(canvas::MoveNodesCommand{source, {"a"}, 0, 5});
  // `sel` was built before this last move, so it still rests on the older board. Even a fresh
  // preview of it is blocked, although the new move only touched y.
  EXPECT_EQ(simulate(sel).conflicts,
            std::vector<std::string>{"原画布已有修改，请重新比较或生成新方案，避免覆盖已有编辑"});
  // ... and applying it needs the board's own revision as the expected one.
  EXPECT_EQ(apply_refused(sel, sim.simulationId), "VALIDATION_ERROR 预览与当前画布不一致，请重新比较");
}

TEST_F(Review, RemovingAConnectedNodeRepinsItsComments) {
  CanvasNode a = node("a", 0, 0);
  a.width = 200;
  a.height = 100;
  a.rotation = 90;
  put(a);
  put(node("b", 400));
  put(node("c", 800));
  CanvasNode ar = node("ar", 0, 0, "arrow");
  // The arrow joins a and b and is not edited in the draft. It matters because it can't outlive
  // one of its ends.
  ar.childrenJson = R"(["a","b"])";
  put(ar);
  CanvasNode g = node("g", 0, 0, "group");
  g.width = 1000;
  g.childrenJson = R"(["a","c"])";
  put(g);
  comment("k1", "node", "a");
  comment("k2", "normalized", "a", 1, 0.5);
  fork();
  draft_sql("UPDATE canvas_nodes SET visible=0 WHERE id='d-a'");
  // The draft's group also lets go of a, which makes a second change beside the removal.
  draft_sql(R"(UPDATE canvas_nodes SET children_json='["d-c"]' WHERE id='d-g')");
  const CanvasComparison c = compare();
  const std::string ra = change(c, "d-a").id, rg = change(c, "d-g").id;
  canvas::EditorialSelection sel = selection({ra});
  MergeSimulation sim = simulate(sel);
  // The source group still lists a, so removing a alone would leave a dangling child. The group's
  // change comes along for that reason.
  EXPECT_EQ(sim.autoIncludedChangeIds, std::vector<std::string>{rg});
  ASSERT_EQ(sim.structuralConflicts.size(), 1u);
  const StructuralConflict& sc = sim.structuralConflicts[0];
  EXPECT_EQ(sc.kind, "remove_changed");
  EXPECT_EQ(sc.nodeId, "a");
  // The source has not edited a since the fork; the conflict comes from what hangs on the node.
  EXPECT_FALSE(sc.currentModified);
  ASSERT_EQ(sc.relatedNodes.size(), 1u);
  EXPECT_EQ(sc.relatedNodes[0].nodeId, "ar");
  EXPECT_EQ(sc.relatedNodes[0].effect, "remove");
  EXPECT_EQ(sc.preservedCommentCount, 2u);
  EXPECT_FALSE(sim.canApply);
  // Both comments land on the board: the centre, and (1, 0.5) turned by 90 degrees.
  ASSERT_EQ(sim.annotationPatches.size(), 2u);
  const Anchor& centre = sim.annotationPatches[0].after;
  EXPECT_EQ(centre.anchorType, "board");
  EXPECT_FALSE(centre.nodeId);
  // Unrotated, a covers 200 by 100 from the origin, so its centre is (100, 50). The second pin
  // starts at (200, 50), which is (100, 0) from the centre; a turn by 90 degrees makes that (0,
  // 100), and the pin lands at (100, 150).
  EXPECT_NEAR(*centre.x, 100, 1e-9);
  EXPECT_NEAR(*centre.y, 50, 1e-9);
  EXPECT_NEAR(*sim.annotationPatches[1].after.x, 100, 1e-9);
  EXPECT_NEAR(*sim.annotationPatches[1].after.y, 150, 1e-9);
  // Only "remove_proposed" settles it.
  sel.structuralResolutions = {{ra, "restore_proposed"}};
  EXPECT_EQ(simulate_error(sel), "CONFLICT 关联处理选择已失效，请重新比较后选择");
  sel.structuralResolutions = {{ra, "remove_proposed"}};
  sim = simulate(sel);
  EXPECT_TRUE(sim.canApply) << ::testing::PrintToString(sim.conflicts);
  EXPECT_EQ(apply_refused(sel, std::string(64, '0')), "CONFLICT 预览已变化，请重新查看后再采纳");

  // Adopt: nodes and pins written, one merge row, the changes accepted.
  const std::string before = dump_board();
  const canvas::CanvasReceipt receipt = apply(sel);
  EXPECT_TRUE(receipt.changed);
  const std::string after = dump_board();
  EXPECT_NE(after, before);
  // Removal hides the row and doesn't delete it, which lets Undo bring the arrow back under the
  // same id.
  EXPECT_EQ(s.scalar("SELECT visible FROM canvas_nodes WHERE id='ar'"), "0");
  // The draft's "d-c" has been translated to the source's "c".
  EXPECT_EQ(s.scalar("SELECT children_json FROM canvas_nodes WHERE id='g'"), R"(["c"])");
  // The trailing 1 is the result of `node_id IS NULL`: the pin is on the board and no longer names
  // a node.
  EXPECT_EQ(s.scalar("SELECT anchor_type||(node_id IS NULL) FROM board_annotations WHERE id='k1'"), "board1");
  EXPECT_EQ(s.scalar_int("SELECT count(*) FROM canvas_op_log WHERE op_type='editorial_merge' AND command_group='" +
                         receipt.commandId + "'"),
            1);
  EXPECT_EQ(change(compare(), "d-a").decision, "accepted");
  EXPECT_EQ(change(compare(), "d-g").decision, "accepted");
  // Undo restores the board and the pending state; Redo brings the adoption back.
  run(canvas::UndoCanvasCommand{source});
  // Only the pins are compared as text, from the "|" onwards. The nodes are covered by the arrow's
  // visibility on the next line.
  EXPECT_EQ(dump_board().substr(dump_board().find('|')), before.substr(before.find('|')));
  EXPECT_EQ(s.scalar("SELECT visible FROM canvas_nodes WHERE id='ar'"), "1");
  // The accepted state follows the merge: it goes when the merge is undone and returns with Redo,
  // with no decision recorded in between.
  EXPECT_EQ(change(compare(), "d-a").decision, "pending");
  run(canvas::RedoCanvasCommand{source});
  EXPECT_EQ(change(compare(), "d-a").decision, "accepted");
  EXPECT_EQ(s.scalar("SELECT visible FROM canvas_nodes WHERE id='ar'"), "0");
}

TEST_F(Review, ApplyRefusals) {
  put(node("a"));
  fork();
  draft_sql("UPDATE canvas_nodes SET x=50 WHERE id='d-a'");
  const std::string a = change(compare(), "d-a").id;
  canvas::EditorialSelection sel = selection({});
  // The preview id is the right one here, so the refusal comes from the empty selection itself.
  EXPECT_EQ(apply_refused(sel, simulate(sel).simulationId), "CONFLICT 请先选择要采纳的改动");
  sel = selection({a});
  EXPECT_EQ(apply_refused(sel, "stale"), "CONFLICT 预览已变化，请重新查看后再采纳");
  sel.targetBoardId = draft;
  // The id is as stale as two lines above but the message is about the board, so the target board
  // is checked before the preview id.
  EXPECT_EQ(apply_refused(sel, "stale"), "CONFLICT 改动不属于当前画布");
  // A blocking reason is the refusal text; nothing was logged by any of these.
  s.exec("UPDATE agent_tasks SET state='running' WHERE id='" + task + "'");
  sel = selection({a});
  // A draft whose task is still running can be previewed but not adopted, and the preview's own
  // reason becomes the refusal text.
  EXPECT_EQ(apply_refused(sel, simulate(sel).simulationId), "CONFLICT 请等待方案生成完成，或重新生成已过期的方案");
  EXPECT_EQ(s.scalar_int("SELECT count(*) FROM canvas_op_log"), 0);
}

}  // namespace

}  // namespace review_actions_test
