/*
 * Checks what binding task "t1" to an earlier draft writes, and what it refuses. The tests lay
 * down rows for drafts, nodes, messages and human commands, then run the binding in a transaction.
 * They inspect the messages left on t1 as raw text, through the record reader, and through the
 * loaders that later consume the frozen context. The rows must be in place before the bind,
 * because the scope, conversation and decisions are frozen from the store as it stands then.
 * Refusal tests end by checking that t1 gained no message.
 */
#include "creative_context/continuation_binding.h"

#include <gtest/gtest.h>

#include "agent/store.h"
#include "base/digest.h"
#include "bridges/selection_revision_context.h"
#include "creative_context/binding/creative.h"
#include "fork_fixture.h"
#include "review/canvas_editorial_revision_context.h"

namespace halvesta::agent::context {
namespace {

using json::Value;

class ContinuationBindingTest : public testing::ForkTest {
 protected:
  // The task is loaded inside the transaction, so a scope that a test has just written to t1's row
  // is the one the binding works with.
  void bind(const DraftReference& ref) {
    in_tx([&](store::Lease& db) {
      bind_continuation(db, load(db, "t1"), ref);
      return 0;
    });
  }
  std::string bind_refusal(const DraftReference& ref) {
    return refusal([&] { bind(ref); });
  }
  Value record() {
    store::Lease db = db_.store().lease();
    return creative::continuation(db, "t1");
  }
  // The inner query fixes the order, so the list shows the kinds in the order they were written.
  // Over no rows group_concat yields NULL, which arrives here as the text "NULL"; the refusal
  // tests compare with that to show nothing was written.
  std::string kinds() { return db_.scalar("SELECT group_concat(kind) FROM (SELECT kind FROM task_messages WHERE task_id='t1' AND kind<>'conversation_context' ORDER BY id)"); }
  // Collects the member names in iteration order. The expected arrays are alphabetical and
  // complete, so an added, missing or renamed member of the record fails the comparison.
  Value keys(const Value& object) {
    Value out = Value::array();
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  }
};

TEST_F(ContinuationBindingTest, ABoardNoTaskOwnsGetsTheRecordOnly) {
  board("b0", std::nullopt, "official");
  bind({"board", "b0", 1});
  EXPECT_EQ(kinds(), "creative_continuation");
  const std::string text = db_.scalar("SELECT body FROM task_messages WHERE kind='creative_continuation'");
  store::Lease db = db_.store().lease();
  // The snapshot is taken again after the bind and must give the same digest, so writing the
  // record may not alter what the snapshot of the board contains.
  const std::string hash = store::fingerprint(parent_snapshot(db, load(db, "t1"), {"board", "b0", 1}));
  // Compared as text, not as parsed JSON: the member order and the explicit null for a missing
  // parent task are part of what is checked.
  EXPECT_EQ(text, R"({"parentTaskId":null,"reference":{"id":"b0","kind":"board","revision":1},"snapshotSha256":")" + hash + R"("})");
}

TEST_F(ContinuationBindingTest, ASelectionParentIsFrozenWithItsConversationAndReadsBack) {
  // p2 stands before p1 on purpose. The order of the draft, not that of the ids, has to survive
  // the freeze, and items[0] below checks it.
  selection("d0", "t0", 2, {"p2", "p1"});
  message("t0", "user_goal", "挑出开头");
  message("t0", "clarification_question", "要几张？");
  message("t0", "clarification_answer", "三张");
  message("t0", "conversation_assistant", "好的");
  bind({"selection", "d0", 2});
  EXPECT_EQ(kinds(), "selection_review_context,creative_continuation");
  const Value rec = record();
  EXPECT_EQ(keys(rec), Value::array({"parentTaskId", "reference", "selectionContextPreview", "selectionContextSha256",
                                     "snapshotSha256"}));
  EXPECT_EQ(rec["parentTaskId"], "t0");
  EXPECT_EQ(rec["selectionContextPreview"]["source"], "frozen_selection_review");
  // The digest is taken over the parsed body, so it depends on the content of the frozen message
  // and not on the spacing of its stored text.
  EXPECT_EQ(rec["selectionContextSha256"],
            store::fingerprint(json::parse(db_.scalar("SELECT body FROM task_messages WHERE kind='selection_review_context'"))));
  const std::string name = db_.scalar("SELECT filename FROM photos WHERE id='p2'");
  store::Lease db = db_.store().lease();
  // The loader of the selection review reads what the freeze wrote and finds it matching.
  const auto saved = selection_revision_context::saved(db, "t1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->parentTitle, "挑选");
  EXPECT_EQ(saved->parentBaseRevision, 3);
  ASSERT_EQ(saved->items.size(), 2u);
  EXPECT_EQ(saved->items[0].photoId, "p2");
  EXPECT_EQ(saved->items[0].photoName, name);
  // Of the four messages of t0, three come back: the goal and the answer as "user", the question
  // as "assistant". The conversation_assistant reply "好的" is not part of the feedback.
  std::string roles;
  for (const auto& f : saved->feedback) roles += f.role + ":" + f.content + " ";
  EXPECT_EQ(roles, "user:挑出开头 assistant:要几张？ user:三张 ");
}

// Human decisions on the draft, as the command pipeline stores them: `command` a GUI command, its
// history entry when `position` is given.
class DecisionsTest : public ContinuationBindingTest {
 protected:
  // Two arguments exist to make a row contradict itself. `project` goes into the request JSON
  // while the project_id column stays "proj-1", and `type` replaces the command_type column while
  // the JSON keeps its own type. Without `position` no history entry is written, and the
  // decision's undo state is then unknown.
  void decide(const std::string& id, const Value& command, std::optional<std::int64_t> position = std::nullopt,
              const std::string& project = "proj-1", const std::string& type = "") {
    const Value request = {{"causationId", nullptr}, {"command", command}, {"commandId", "cmd-" + id},
                           {"expectedProjectRevision", 4}, {"idempotencyKey", "k-" + id}, {"projectId", project}};
    store::Lease db = db_.store().lease();
    db.prepare("INSERT INTO command_events(id,project_id,command_id,idempotency_key,request_fingerprint,actor_type,source,"
               "command_type,command_json,before_json,after_json,result_json,project_revision_before,project_revision_after,"
               "created_at) VALUES(?,'proj-1',?,?,'f','human','gui_direct',?,?,'{}','{}','{}',4,4,'2026-01-02')")
        .bind(1, id)
        .bind(2, "cmd-" + id)
        .bind(3, "k-" + id)
        .bind(4, type.empty() ? command["type"].get<std::string>() : type)
        .bind(5, json::canonical(request))
        .run();
    if (position)
      db.prepare("INSERT INTO command_history(project_id,position,group_id,active) VALUES('proj-1',?,?,1)").bind(1, *position).bind(2, id).run();
  }
  Value reviews() {
    return json::parse(db_.scalar("SELECT body FROM task_messages WHERE kind='selection_review_context'"))["reviews"];
  }
};

TEST_F(DecisionsTest, HumanDecisionsAreFrozenWithTheirScopeAndUndoState) {
  selection("d0", "t0", 3, {"p1", "p2"});
  db_.exec("UPDATE agent_tasks SET allowed_ids_json='[\"p1\",\"p2\"]' WHERE id='t1'");
  // The earlier task's scope is emptied so that the photo ids expected below can come from the
  // scope of t1 alone.
  db_.exec("UPDATE agent_tasks SET allowed_ids_json='[]' WHERE id='t0'");
  decide("e1", {{"type", "UpdateDraft"}, {"draftId", "d0"}, {"expectedDraftRevision", 2}, {"orderedPhotoIds", {"p2", "p1"}}}, 1);
  decide("e2", {{"type", "ApplyDraft"}, {"draftId", "d0"}, {"expectedDraftRevision", 3}, {"approvedPhotoIds", {"p3", "p1"}},
                {"mode", "approved"}}, 2);
  decide("e3", {{"type", "RebaseDraft"}, {"draftId", "d0"}, {"expectedDraftRevision", 3}});
  // Puts the history cursor at 1. e1 at position 1 is not beyond it, so undoneAtDelegation is
  // false; e2 at position 2 is, so it is true; e3 has no entry and gets null.
  db_.exec("INSERT INTO history_heads VALUES('proj-1',1)");
  bind({"selection", "d0", 3});
  const Value r = reviews();
  ASSERT_EQ(r.size(), 3u) << r;
  const std::string p1 = db_.scalar("SELECT filename FROM photos WHERE id='p1'");
  // An UpdateDraft that carries orderedPhotoIds is reported as "reorder". The names follow the
  // order of the ids, p2 then p1, so the two lists can be read side by side.
  EXPECT_EQ(r[0], (Value{{"commandId", "cmd-e1"}, {"createdAt", "2026-01-02"}, {"kind", "reorder"}, {"mode", nullptr},
                         {"partial", false}, {"photoIds", {"p2", "p1"}},
                         {"photoNames", {db_.scalar("SELECT filename FROM photos WHERE id='p2'"), p1}},
                         {"undoneAtDelegation", false}}));
  // The apply lies beyond the history cursor; p3 is outside the new scope.
  EXPECT_EQ(r[1]["kind"], "apply");
  EXPECT_EQ(r[1]["mode"], "approved");
  EXPECT_EQ(r[1]["photoIds"], Value::array({"p1"}));
  EXPECT_EQ(r[1]["partial"], true);
  EXPECT_EQ(r[1]["undoneAtDelegation"], true);
  EXPECT_EQ(r[2]["kind"], "rebase");
  EXPECT_EQ(r[2]["photoIds"], Value::array());
  EXPECT_EQ(r[2]["undoneAtDelegation"], nullptr);
}

TEST_F(DecisionsTest, ADecisionOnALaterRevisionAnotherProjectOrUnreadableRefuses) {
  // One draft per bad command, all at revision 3, so that an earlier case does not decide the
  // outcome of a later one.
  for (const char* d : {"d1", "d2", "d3"}) selection(d, "t0", 3, {"p1"});
  decide("later", {{"type", "DiscardDraft"}, {"draftId", "d1"}, {"expectedDraftRevision", 4}});
  EXPECT_EQ(bind_refusal({"selection", "d1", 3}), "RECOVERY_ERROR 人工决定与方案版本不一致");
  // Revision 1 would be acceptable for a draft at 3; the project named inside the request is what
  // makes this one fail.
  decide("other", {{"type", "DiscardDraft"}, {"draftId", "d2"}, {"expectedDraftRevision", 1}}, std::nullopt, "proj-2");
  EXPECT_EQ(bind_refusal({"selection", "d2", 3}), "RECOVERY_ERROR 人工决定与方案版本不一致");
  decide("odd", {{"type", "SaveSequenceVersion"}, {"label", "x"}, {"draftId", "d3"}}, std::nullopt, "proj-1", "ApplyDraft");
  // Another kind of command under a draft command's type does not read as a command at all.
  EXPECT_EQ(bind_refusal({"selection", "d3", 3}), "VALIDATION_ERROR 数据契约不合法：unknown field `draftId`, expected `label`");
  EXPECT_EQ(kinds(), "NULL");
}

TEST_F(ContinuationBindingTest, ATaskDraftBoardIsFrozenWithItsComparisonAndReadsBack) {
  board("src");
  node({.id = "s1", .board_id = "src"});
  board("d", "t0");
  node({.id = "c1", .board_id = "d", .x = 50});
  node({.id = "add", .board_id = "d"});
  // The draft differs from its source in two ways: c1 was copied from s1 at x 10 and now stands at
  // 50, and "add" has no origin row. That agrees with the two decisions expected at the end.
  db_.exec("INSERT INTO board_draft_origins VALUES('d','t0','src',1,'h','2026')");
  // SQLite has no boolean type, so json('false') and json('true') are needed to store real JSON
  // booleans; bare values would end up as the numbers 0 and 1.
  db_.exec("INSERT INTO board_draft_node_origins VALUES('c1','d','s1','" +
           db_.scalar("SELECT json_object('id','s1','boardId','src','nodeType','text','x',10.0,'y',20.0,'width',100.0,"
                      "'height',50.0,'rotation',0.0,'zOrder',0,'assetId',NULL,'renditionRef',NULL,'contentJson',NULL,"
                      "'styleJson',NULL,'childrenJson',NULL,'locked',json('false'),'visible',json('true'),"
                      "'createdAt','c','updatedAt','u')") + "')");
  // Read from the store after the nodes and origins are in place, because a reference to a
  // revision that is not current may be refused, as the selection "d0" shows in the next test.
  const std::int64_t rev = revision("d");
  bind({"board", "d", rev});
  EXPECT_EQ(kinds(), "creative_review_context,creative_continuation");
  const Value rec = record();
  EXPECT_EQ(keys(rec), Value::array({"parentTaskId", "reference", "reviewContextPreview", "reviewContextSha256",
                                     "reviewCursor", "snapshotSha256"}));
  EXPECT_EQ(rec["reviewCursor"]["draftId"], "d");
  store::Lease db = db_.store().lease();
  const auto saved = review::saved(db, "t1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->parent, (DraftReference{"board", "d", rev}));
  EXPECT_EQ(saved->decisions.size(), 2u);
}

TEST_F(ContinuationBindingTest, RefusalsLeaveNothingBehind) {
  selection("d0", "t0", 2, {"p1"});
  selection("own", "t1", 1, {"p1"});
  EXPECT_EQ(bind_refusal({"selection", "d0", 1}), "REVISION_CONFLICT 方案已更新，请重新选择后再修改");
  // Revision 1 is current here, so the refusal is about ownership: a task cannot continue from a
  // draft that is its own.
  EXPECT_EQ(bind_refusal({"selection", "own", 1}), "PERMISSION_DENIED 这个方案不在当前讨论范围内，请重新选择");
  // Two lineage steps of the same draft in the earlier task cannot tell where it came from.
  board("d", "t0");
  for (int i = 0; i < 2; ++i) {
    store::Lease db = db_.store().lease();
    step(db, "t0", "draft_lineage", Value{{"childId", "d"}, {"kind", "board"}}, "s");
  }
  EXPECT_EQ(bind_refusal({"board", "d", 1}), "RECOVERY_ERROR 方案来源记录不一致");
  EXPECT_EQ(kinds(), "NULL");
}

TEST_F(ContinuationBindingTest, TheCreativeBindingCarriesTheRecordAndStopsOnAChangedFrozenContext) {
  // Set outside the test's database, and before the binding is built, since the value has to
  // appear in it as knowledgeSha256.
  creative::set_knowledge_sha256("k");
  db_.exec("INSERT INTO agent_task_grants VALUES('t1','proj-1','{\"tools\":[\"read_creative_context\"]}',NULL,'2026')");
  selection("d0", "t0", 2, {"p1"});
  bind({"selection", "d0", 2});
  store::Lease db = db_.store().lease();
  const Task t = load(db, "t1");
  const Value b = creative::binding(db, t);
  EXPECT_EQ(b, (Value{{"continuation", creative::continuation(db, "t1")},
                      {"knowledgeSha256", "k"},
                      {"promptSha256", creative::prompt_extension_sha256()},
                      {"version", 1}}));
  // The digest is of the text as a JSON string, not of its bytes.
  EXPECT_NE(b["promptSha256"], base::sha256_hex(std::string(creative::prompt_extension())));
  EXPECT_NE(creative::prompt_extension().find("2.5"), std::string_view::npos);
  // Changes the title inside the frozen message but leaves the digest in the continuation record
  // as it was. `t` was loaded before this, so the refusal shows that the frozen message is checked
  // against the store on each of these calls.
  db.prepare("UPDATE task_messages SET body=replace(body,'挑选','改过') WHERE kind='selection_review_context'").run();
  try {
    creative::binding(db, t);
    // Without this line a binding that returned normally would let the test pass.
    ADD_FAILURE() << "a changed frozen context was accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code() + " " + e.message(), "RECOVERY_ERROR 修订依据与委托不一致");
  }
}

}  // namespace
}  // namespace halvesta::agent::context
