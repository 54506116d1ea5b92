// Questions and hand-ins: the task's state moves, the messages they leave, the checks of the
// handed-in drafts and boards, and the stale hand-in after a formal edit.
#include "tool_fixture.h"

namespace finishing_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// `drafts` is a JSON value rather than a list of strings, so a case can pass an empty array or a
// vector of ids alike. The fixed summary matters: a successful hand-in stores it as the task's
// `reason`, which the tests read back.
Value finish_args(Value drafts, const std::string& task = "t") {
  return {{"project_id", "p"}, {"task_id", task}, {"draft_ids", std::move(drafts)}, {"summary", "交稿两份"}};
}

}  // namespace

class FinishingTest : public ToolTest {
 protected:
  // The rows differ by one property each: d1 and d2 are pending drafts of task t, "applied"
  // belongs to t but is no longer pending, and "theirs" is pending but belongs to another task. A
  // refusal below can therefore be put down to one broken condition.
  FinishingTest() {
    db_.add_task("p", "other", "completed", 3);
    for (const char* d : {"d1", "d2"}) draft(d, "t", "pending");
    draft("applied", "t", "applied");
    draft("theirs", "other", "pending");
  }
  // Every draft is based on revision 3, so raising the project to revision 4 leaves its base
  // behind. The arguments are spliced between SQL quotes and must not contain a single quote
  // themselves.
  void draft(const std::string& id, const std::string& task, const std::string& state) {
    db_.exec("INSERT INTO drafts(id,project_id,task_id,title,base_revision,state,summary,created_at,updated_at) VALUES('" +
             id + "','p','" + task + "','x',3,'" + state + "','s','2026-01-01','2026-01-01')");
  }
};

// Asking does not wait for a reply: the tool returns the question at once, and the waiting shows
// only in the task's state, which moves to `needs_input`.
TEST_F(FinishingTest, AQuestionWaitsForTheHuman) {
  const Value out = call("request_feedback", {{"project_id", "p"}, {"question", "要黑白吗？"}, {"options", {"彩色", "黑白", "都行"}}});
  // The dump lists keys alphabetically, so "options" comes first although the call passes
  // "question" before it.
  EXPECT_EQ(out.dump(), R"({"options":["彩色","黑白","都行"],"question":"要黑白吗？"})");
  EXPECT_EQ(db_.scalar("SELECT state||'|'||reason||'|'||question FROM agent_tasks WHERE id='t'"), "needs_input|等待人工答复|要黑白吗？");
  // `group_concat` joins all messages of the task, so this also proves that exactly one was
  // written and that the options are not part of its body.
  EXPECT_EQ(db_.scalar("SELECT group_concat(kind||':'||body) FROM task_messages WHERE task_id='t'"), "clarification_question:要黑白吗？");
}

TEST_F(FinishingTest, HandInsNameRealPendingDraftsOfTheTask) {
  // None of x0 to x10 exists, yet the expected refusal is the validation error and not NOT_FOUND:
  // the number of ids is checked before any draft is looked up.
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("x" + std::to_string(i));
  // All refused calls run against this one snapshot, so a write by any of them that the dump
  // covers shows up in the comparison after the loop.
  const std::string before = db_.dump();
  struct Case {
    Value args;
    const char* refusal;
  } cases[] = {
      {finish_args({"d1"}, "other"), "PERMISSION_DENIED 不能结束其他任务"},
      {finish_args(Value::array()), "VALIDATION_ERROR 完成必须引用真实草案"},
      {finish_args(eleven), "VALIDATION_ERROR 完成必须引用真实草案"},
      {finish_args({"d1", "d1"}), "VALIDATION_ERROR 完成必须引用真实草案"},
      {finish_args({"d1", "theirs"}), "NOT_FOUND 最终结果引用了不存在或其他任务的草案"},
      {finish_args({"applied"}), "NOT_FOUND 最终结果引用了不存在或其他任务的草案"},
      {finish_args({"unknown"}), "NOT_FOUND 最终结果引用了不存在或其他任务的草案"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal("finish_task", c.args), c.refusal) << c.args.dump();
  EXPECT_EQ(db_.dump(), before);

  // The accepted call has to follow the loop because it moves t out of its starting state. The ids
  // are given as d2, d1 and must come back, and be stored, in that order, not sorted.
  EXPECT_EQ(call("finish_task", finish_args({"d2", "d1"})).dump(), R"({"draft_ids":["d2","d1"],"formal_state_unchanged":true})");
  EXPECT_EQ(db_.scalar("SELECT state||'|'||reason||'|'||final_ids_json FROM agent_tasks WHERE id='t'"),
            R"(review_ready|交稿两份|["d2","d1"])");
  // The summary joins the conversation only of a conversation task; this one is not.
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM task_messages WHERE task_id='t'"), "0");
}

// A formal edit made while the task was running does not refuse the hand-in. The call succeeds,
// and the conflict is recorded on the task as `stale`.
TEST_F(FinishingTest, AHandInAfterAFormalEditIsStale) {
  db_.exec("UPDATE projects SET revision=4 WHERE id='p'");
  // The flag speaks of what the tool itself did, so it stays true even though the project has
  // moved from revision 3 to 4.
  EXPECT_EQ(call("finish_task", finish_args({"d1"}))["formal_state_unchanged"], true);
  EXPECT_EQ(db_.scalar("SELECT state||'|'||reason FROM agent_tasks WHERE id='t'"), "stale|正式编辑已更新，请重新比较草案基线");
  // The task passes through `review_ready` before it becomes `stale`, and each move leaves its own
  // step.
  EXPECT_EQ(db_.scalar("SELECT group_concat(json_extract(body_json,'$.to')) FROM agent_steps WHERE task_id='t' AND kind='state'"),
            "review_ready,stale");
  // Staleness belongs to the task; the draft that was handed in keeps its pending state.
  EXPECT_EQ(db_.scalar("SELECT state FROM drafts WHERE id='d1'"), "pending");
}

TEST_F(FinishingTest, CanvasHandInsNeedTheTasksOwnDraftBoards) {
  // `owner` goes into the SQL as it stands, unlike the other arguments. Callers pass either a
  // quoted id such as `'t'` or a bare NULL for a board that no task owns.
  auto board = [&](const std::string& id, const std::string& project, const std::string& state, const std::string& owner) {
    db_.exec("INSERT INTO boards(id,project_id,title,state,owning_task_id,created_at,updated_at) VALUES('" + id + "','" +
             project + "','" + id + "','" + state + "'," + owner + ",'2026-01-01','2026-01-01')");
  };
  board("mine", "p", "draft", "'t'");
  board("mine2", "p", "draft", "'t'");
  board("theirs", "p", "draft", "'other'");
  board("person", "p", "draft", "NULL");
  board("official", "p", "official", "'t'");
  // This row makes t a conversation task, which is why the summary turns up as a
  // `conversation_assistant` message at the end of this test.
  db_.exec(R"(INSERT INTO task_messages(task_id,kind,body,created_at) VALUES('t','conversation_context',)"
           R"('{"owner":null,"recipient":"r","promptSha256":"x","focusPhotoIds":[],"history":[]}','2026-01-01'))");
  auto args = [](Value boards, const std::string& task = "t") {
    return Value{{"project_id", "p"}, {"task_id", task}, {"board_ids", std::move(boards)}, {"summary", "两块画布"}};
  };
  std::vector<std::string> eleven(11, "mine");
  // The suffix makes the ids distinct, mine0 to mine10, so the list is refused for its length and
  // not for a repeated id.
  for (int i = 0; i < 11; ++i) eleven[static_cast<std::size_t>(i)] += std::to_string(i);
  const std::string before = db_.dump();
  // Boards of another task, of nobody, already official or not existing at all share one refusal,
  // so the reply does not tell the caller which of these applies.
  const std::string owned = "PERMISSION_DENIED 只能编辑当前任务拥有的画布草案";
  struct Case {
    Value args;
    std::string refusal;
  } cases[] = {
      {args({"mine"}, "other"), "PERMISSION_DENIED 不能结束其他任务"},
      {args(Value::array()), "VALIDATION_ERROR 请选择当前任务的画布草案"},
      {args(eleven), "VALIDATION_ERROR 请选择当前任务的画布草案"},
      {args({"mine", "mine"}), "VALIDATION_ERROR 请选择当前任务的画布草案"},
      {args({"mine", "theirs"}), owned},
      {args({"person"}), owned},
      {args({"official"}), owned},
      {args({"nowhere"}), owned},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal("finish_canvas_task", c.args), c.refusal) << c.args.dump();
  EXPECT_EQ(db_.dump(), before);
  EXPECT_EQ(call("finish_canvas_task", args({"mine2", "mine"})).dump(), R"({"board_ids":["mine2","mine"],"formal_state_unchanged":true})");
  // `final_ids_json` stays empty here: that column holds the draft ids of `finish_task`, and the
  // boards are named only in the reply.
  EXPECT_EQ(db_.scalar("SELECT state||'|'||reason||'|'||final_ids_json FROM agent_tasks WHERE id='t'"), "review_ready|两块画布|[]");
  EXPECT_EQ(db_.scalar("SELECT body FROM task_messages WHERE task_id='t' AND kind='conversation_assistant'"), "两块画布");
}

}  // namespace finishing_test
