// The request handler of "agent_request": the request schema, the project and replay checks, and
// the five control commands with their moves, refusals and the rows they write.
#include <gtest/gtest.h>

#include <string>

#include "agent/store.h"
#include "base/json.h"
#include "engine/lifecycle.h"
#include "engine/request_schema.h"
#include "support/project_store.h"

namespace lifecycle_test {

using namespace halvesta;
using halvesta::testing::ProjectStore;

namespace {

// Sends requests through request_bound_with_canvas and checks the returned task, the refusal text
// and the stored rows. Requests are assembled as JSON text by control() and request() and then
// read by read_request, so they take the form a caller would send. The fixture holds project p at
// revision 3 and project other at revision 1; each test adds tasks in the states it needs. run()
// is for requests that should pass, and refusal() for those that must fail and leave dump()
// unchanged. This budget completes the commands that must carry one.
constexpr const char* kBudget =
    R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";

// The parts are spliced in unescaped, so ids must not contain quotes or backslashes. Values
// outside the schema's ranges, such as an empty id, still pass through here and are refused only
// when the request is run.
agent::AgentRequest request(const std::string& request_id, const std::string& command_json,
                            const std::string& project = "p") {
  return agent::read_request(json::parse(R"({"requestId":")" + request_id + R"(","projectId":")" + project +
                                         R"(","command":)" + command_json + "}"));
}

// The extra text goes in right after the task id and so has to begin with its own comma, as in
// ,"answer":"yes".
std::string control(const std::string& type, const std::string& task = "t", const std::string& extra = "") {
  return R"({"type":")" + type + R"(","taskId":")" + task + "\"" + extra + "}";
}

class AgentRequestTest : public ::testing::Test {
 protected:
  AgentRequestTest() {
    db_.add_project("p", 3);
    db_.add_project("other", 1);
    db_.add_photos("p", {"a", "b"});
  }

  // The default base revision of 3 matches project p, so a resume is not refused for a changed
  // project unless a test moves one of the two.
  void task(const std::string& id, const std::string& state, std::int64_t base = 3, const std::string& project = "p") {
    db_.add_task(project, id, state, base);
  }

  agent::Task run(const agent::AgentRequest& r, const std::optional<agent::model_binding::ModelIdentity>& identity = {}) {
    return agent::engine::request_bound_with_canvas(db_.store(), r, identity, true);
  }

  // Every table a request may write.
  std::string dump() {
    std::string out = db_.dump();
    // Adds the tables that are not taken from the store's own dump: receipts and messages by
    // content, checkpoints by number.
    for (const char* sql : {"SELECT group_concat(request_id||'|'||fingerprint||'|'||result_json, ';') FROM agent_request_receipts",
                            "SELECT group_concat(task_id||'|'||kind||'|'||body, ';') FROM task_messages",
                            "SELECT COUNT(*) FROM agent_checkpoints"})
      out += "\n" + db_.scalar(sql);
    return out;
  }

  // Like its counterpart for tool calls, it compares the snapshots only when the request throws.
  // "accepted" therefore says nothing about what was written.
  std::string refusal(const agent::AgentRequest& r) {
    const std::string before = dump();
    try {
      run(r);
    } catch (const AppError& e) {
      EXPECT_EQ(dump(), before) << "a refused request wrote something";
      return e.code() + " " + e.message();
    }
    return "accepted";
  }

  ProjectStore db_;
};

}  // namespace

TEST_F(AgentRequestTest, ControlMovesFollowTheStateTable) {
  const char* const pause = "用户暂停；已完成操作保留";
  const char* const cancel = "用户取消；已有草案保留供审核";
  const char* const resume = "用户恢复；从已保存调用结果继续";
  const char* const answered = "已收到人工答复";
  const char* const close = "用户结束审核";
  // A null reason marks a refusal, and result then holds the error text instead of a state.
  // Feedback given in the wrong state has a message of its own, unlike the other commands.
  struct Case {
    const char* command;
    const char* from;
    const char* result;  // the new state, or the refusal
    const char* reason = nullptr;
  } cases[] = {
      {"PauseTask", "queued", "paused", pause},
      {"PauseTask", "running", "paused", pause},
      {"PauseTask", "needs_input", "INVALID_TRANSITION 任务当前状态不允许此操作"},
      {"CancelTask", "needs_input", "cancelled", cancel},
      {"CancelTask", "review_ready", "cancelled", cancel},
      {"CancelTask", "completed", "INVALID_TRANSITION 任务当前状态不允许此操作"},
      {"ResumeTask", "paused", "queued", resume},
      {"ResumeTask", "interrupted", "queued", resume},
      {"ResumeTask", "running", "INVALID_TRANSITION 任务当前状态不允许此操作"},
      {"SubmitFeedback", "needs_input", "queued", answered},
      {"SubmitFeedback", "paused", "INVALID_TRANSITION 任务未等待反馈"},
      {"CloseTask", "review_ready", "completed", close},
      {"CloseTask", "stale", "completed", close},
      {"CloseTask", "completed", "INVALID_TRANSITION 任务当前状态不允许此操作"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "t" + std::to_string(++n);
    // One executing task per project: every case has a project of its own.
    db_.add_project("p" + id, 3);
    // Project and task both stand at revision 3, so the resume cases are decided by the state
    // alone.
    task(id, c.from, 3, "p" + id);
    // Resuming also needs a budget and feedback an answer; without them the schema would refuse
    // the request before the state is looked at.
    std::string extra;
    if (std::string(c.command) == "ResumeTask") extra = std::string(R"(,"budget":)") + kBudget;
    if (std::string(c.command) == "SubmitFeedback") extra = R"(,"answer":"yes")";
    const agent::AgentRequest r = request("r" + std::to_string(n), control(c.command, id, extra), "p" + id);
    // For refusals the comparison is with the error text, and refusal() also checks that nothing
    // was stored.
    if (!c.reason) {
      EXPECT_EQ(refusal(r), c.result) << c.command << " from " << c.from;
      continue;
    }
    const agent::Task t = run(r);
    EXPECT_EQ(t.state, c.result) << c.command << " from " << c.from;
    EXPECT_EQ(t.reason, c.reason);
    EXPECT_EQ(db_.scalar("SELECT state FROM agent_tasks WHERE id='" + id + "'"), c.result);
    // An accepted move leaves one checkpoint and a step recording both states. For the first case
    // the step reads {"from":"queued","to":"paused"} followed by the pause reason.
    EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM agent_checkpoints WHERE task_id='" + id + "'"), "1");
    EXPECT_EQ(db_.scalar("SELECT body_json||'|'||summary FROM agent_steps WHERE task_id='" + id + "' AND kind='state'"),
              std::string(R"({"from":")") + c.from + R"(","to":")" + c.result + "\"}|" + c.reason);
  }
}

TEST_F(AgentRequestTest, ReplayReturnsTheStoredTaskAndConflictsAreRefused) {
  task("t", "running");
  const agent::AgentRequest pause = request("r1", control("PauseTask"));
  const agent::Task first = run(pause);
  EXPECT_EQ(first.state, "paused");
  // Taken after the pause, so a replay that adds a step, a checkpoint or a second receipt would
  // show up.
  const std::string after_first = dump();
  // paused → paused is no allowed move, but the replay answers before any check.
  const agent::Task again = run(pause);
  EXPECT_EQ(again, first);
  EXPECT_EQ(dump(), after_first);
  // The receipt keeps the task exactly as it was returned, which lets a replay answer with the
  // same task.
  EXPECT_EQ(db_.scalar("SELECT result_json FROM agent_request_receipts WHERE request_id='r1'"),
            json::write(agent::text(first)));

  // t2 is running and could be paused, so the refusal below comes from the reused id and not from
  // the state.
  task("t2", "running");
  EXPECT_EQ(refusal(request("r1", control("PauseTask", "t2"))), "IDEMPOTENCY_CONFLICT 任务请求 ID 已用于其他请求");
  // Request ids are shared by all projects: the same id is refused from another project too, even
  // though task o is really there.
  task("o", "running", 1, "other");
  EXPECT_EQ(refusal(request("r1", control("PauseTask", "o"), "other")),
            "IDEMPOTENCY_CONFLICT 任务请求 ID 已用于其他请求");
  // A refused request leaves no receipt: its id can be used again.
  EXPECT_EQ(refusal(request("r2", control("PauseTask", "missing"))), "NOT_FOUND 任务不存在");
  // t2 is still running because the conflict above changed nothing.
  EXPECT_EQ(run(request("r2", control("PauseTask", "t2"))).state, "paused");
}

TEST_F(AgentRequestTest, CommonRefusalsInTheirOrder) {
  task("t", "running");
  task("o", "running", 1, "other");
  // The project row stays and is only marked as deleted. Its task o still exists, so the refusal
  // has to come from the project check.
  db_.exec("UPDATE projects SET deleted_at='2026-01-02T00:00:00+00:00' WHERE id='other'");
  // A live project with a task of its own, used to ask for that task through project p.
  db_.add_project("q", 1);
  task("oq", "running", 1, "q");
  // The order of checks shows where a request breaks several rules. The first two name a project
  // that does not exist and still get the schema error. The feedback and resume cases address a
  // running task, whose state would refuse them as well, but the schema answers first. The bad
  // values lie just outside the limits: 161 characters for a task id, 2001 for an answer, 201
  // model turns. A deleted project and an unknown one get the same refusal.
  struct Case {
    agent::AgentRequest request;
    const char* refusal;
  } cases[] = {
      // A schema failure comes before the project is looked at.
      {request("", control("PauseTask"), "gone"), "VALIDATION_ERROR 工具参数不符合严格 schema"},
      {request("r", control("PauseTask", ""), "gone"), "VALIDATION_ERROR 工具参数不符合严格 schema"},
      {request("r", control("PauseTask", std::string(161, 'x'))), "VALIDATION_ERROR 工具参数不符合严格 schema"},
      {request("r", control("SubmitFeedback", "t", R"(,"answer":"")")), "VALIDATION_ERROR 工具参数不符合严格 schema"},
      {request("r", control("SubmitFeedback", "t", R"(,"answer":")" + std::string(2001, 'a') + "\"")),
       "VALIDATION_ERROR 工具参数不符合严格 schema"},
      {request("r", control("ResumeTask", "t",
                            R"(,"budget":{"maxModelTurns":201,"maxToolCalls":40,"maxDurationSeconds":600,)"
                            R"("maxCloudImages":0,"maxCostMinorUsd":0,"maxContextTokens":32000,"maxTotalTokens":200000,)"
                            R"("maxOutputTokens":4000})")),
       "VALIDATION_ERROR 工具参数不符合严格 schema"},
      {request("r", control("PauseTask"), "gone"), "PERMISSION_DENIED 项目不可访问"},
      {request("r", control("PauseTask", "o"), "other"), "PERMISSION_DENIED 项目不可访问"},
      {request("r", control("PauseTask", "nobody")), "NOT_FOUND 任务不存在"},
      {request("r", control("PauseTask", "oq")), "PERMISSION_DENIED 任务不属于此项目"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.request), c.refusal) << json::write(agent::text(c.request));
}

TEST_F(AgentRequestTest, StartsAreNotTakenYet) {
  // This request satisfies the schema, so what stops it is the handler itself.
  const std::string start = std::string(R"({"type":"StartTask","goal":"挑 3 张","selectedPhotoIds":["a"],)") +
                            R"("targetCount":3,"consentId":null,"budget":)" + kBudget + "}";
  EXPECT_EQ(refusal(request("r", start)), "NOT_IMPLEMENTED 此版本尚不能开始新的任务");
  // The schema still comes first: "StartTask" takes at most 100 photos as its target.
  const std::string over = std::string(R"({"type":"StartTask","goal":"g","selectedPhotoIds":[],)") +
                           R"("targetCount":101,"consentId":null,"budget":)" + kBudget + "}";
  // The id "r" can be used again because the refused start left no receipt, which would otherwise
  // have turned this into a conflict.
  EXPECT_EQ(refusal(request("r", over)), "VALIDATION_ERROR 工具参数不符合严格 schema");
}

TEST_F(AgentRequestTest, ResumeChecksMemoryThenBudgetThenProjectRevision) {
  task("t", "paused", 3);
  const std::string budget = std::string(R"(,"budget":)") + kBudget;
  // Two rows belong to p and one to the other project, yet the task passes the memory check once
  // its revision is 1. So rows of other projects do not count towards it, nor does every row of p.
  db_.exec(
      "INSERT INTO memory_commands VALUES('m1','p','f','{}',1,'{}','2026-01-01T00:00:00+00:00'),"
      "('m2','p','f','{}',0,'{}','2026-01-01T00:00:00+00:00'),('m3','other','f','{}',1,'{}','2026-01-01T00:00:00+00:00')");
  EXPECT_EQ(refusal(request("r1", control("ResumeTask", "t", budget))),
            "REVISION_CONFLICT 记忆已调整，请基于当前记忆重新委托");
  // Clears the first obstacle, so the next refusal comes from a later check.
  db_.exec("UPDATE agent_tasks SET memory_revision=1 WHERE id='t'");
  // The task was based on revision 3, so the project is now ahead of it.
  db_.exec("UPDATE projects SET revision=4 WHERE id='p'");
  EXPECT_EQ(refusal(request("r2", control("ResumeTask", "t", budget))),
            "REVISION_CONFLICT 项目已变化，请保留旧草案并基于新版本重新委托");
  db_.exec("UPDATE projects SET revision=3 WHERE id='p'");
  // A switch of cross-project memory changed since the task started: its scope no longer holds.
  db_.exec(
      "INSERT INTO memory_commands VALUES('m4','other','f','{\"type\":\"SetCrossProjectMemory\",\"enabled\":false}',1,"
      "'{}','2026-01-01T00:00:00+00:00')");
  // Written out instead of using refusal() because the retriable flag is checked too. The row
  // belongs to the other project and still stops a task of p, since the switch reaches across
  // projects.
  try {
    run(request("r3", control("ResumeTask", "t", budget)));
    ADD_FAILURE() << "resumed under a changed memory scope";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "REVISION_CONFLICT");
    EXPECT_EQ(e.message(), "作者记忆授权或来源已变化，请基于当前记忆重新委托");
    EXPECT_TRUE(e.retriable());
  }
  // Removing the switch restores the scope the task was started with; memory and project revision
  // already match again.
  db_.exec("DELETE FROM memory_commands WHERE request_id='m4'");
  // 20 turns instead of the 8 in kBudget, so the value found below can only have come from this
  // request.
  const std::string wider = R"(,"budget":{"maxModelTurns":20,"maxToolCalls":40,"maxDurationSeconds":600,)"
                            R"("maxCloudImages":0,"maxCostMinorUsd":0,"maxContextTokens":32000,"maxTotalTokens":200000,)"
                            R"("maxOutputTokens":4000})";
  const agent::Task t = run(request("r4", control("ResumeTask", "t", wider)));
  EXPECT_EQ(t.state, "queued");
  EXPECT_EQ(t.budget.maxModelTurns, 20u);
  // The new budget must reach the stored row as well as the returned task.
  EXPECT_EQ(db_.scalar("SELECT json_extract(budget_json,'$.maxModelTurns') FROM agent_tasks WHERE id='t'"), "20");
}

TEST_F(AgentRequestTest, FeedbackStoresTheTrimmedAnswerAndDropsTheCutBatch) {
  task("t", "needs_input");
  // The task waits on a question and still holds a tool call, c2, from the model turn that was cut
  // short.
  db_.exec(
      "UPDATE agent_tasks SET question='哪张？',pending_json='{\"kind\":\"tool_calls\",\"calls\":[{\"callId\":\"c2\","
      "\"name\":\"list_photos\",\"args\":{}}]}' WHERE id='t'");
  // The answer is not empty and so passes the schema, but trimming its spaces and newline leaves
  // nothing. That is why the refusal differs from the schema's.
  EXPECT_EQ(refusal(request("r0", control("SubmitFeedback", "t", R"(,"answer":" \n ")"))),
            "VALIDATION_ERROR 答复不能为空");
  const agent::Task t = run(request("r1", control("SubmitFeedback", "t", R"(,"answer":"  第二张  ")")));
  EXPECT_EQ(t.state, "queued");
  EXPECT_EQ(t.answer, "第二张");
  EXPECT_FALSE(t.question);
  // The held call is dropped, not run after the answer.
  EXPECT_FALSE(t.pending);
  // IFNULL is needed because a single NULL would make the whole concatenation NULL and hide the
  // answer.
  EXPECT_EQ(db_.scalar("SELECT answer||'|'||IFNULL(question,'null')||'|'||IFNULL(pending_json,'null') FROM agent_tasks"),
            "第二张|null|null");
  // The message keeps the answer as typed, with two spaces on each side; only the task's own field
  // is trimmed.
  EXPECT_EQ(db_.scalar("SELECT kind||'|'||body FROM task_messages WHERE task_id='t'"), "clarification_answer|  第二张  ");
}

TEST_F(AgentRequestTest, PauseSettlesAnUnansweredModelWait) {
  task("t", "running");
  db_.exec(
      "UPDATE agent_tasks SET usage_json='{\"modelTurns\":1,\"toolCalls\":0,\"inputEstimate\":0,\"outputEstimate\":0,"
      "\"cloudImages\":0,\"costMinorUsd\":0}' WHERE id='t'");
  // An attempt for round 1, matching the one model turn in the usage, with no answer recorded
  // after it. That makes it a wait still to be settled.
  db_.exec(
      "INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('t','model_attempt',"
      "'{\"round\":1,\"startedAt\":\"2020-01-01T00:00:00+00:00\"}','发起一轮模型请求','2020-01-01T00:00:00+00:00')");
  db_.exec("INSERT INTO model_usage VALUES('t','turn-1',100,0,0,0)");
  const agent::Task t = run(request("r", control("PauseTask")));
  EXPECT_EQ(t.state, "paused");
  // 600 seconds in milliseconds. Counted from the 2020 start without a cap, the wait would come to
  // years.
  EXPECT_EQ(t.elapsedMs, 600000u);  // capped at the time budget
  EXPECT_EQ(db_.scalar("SELECT summary FROM agent_steps WHERE kind='model_wait_settled'"), "暂停/取消前结算未完成等待");
}

TEST_F(AgentRequestTest, BoundIdentityMustMatchTheCaller) {
  task("t", "running");
  agent::model_binding::ModelIdentity identity{"acct", "openai", "m", std::string(64, 'a'), std::nullopt, std::nullopt};
  // The caller presents an identity but the task has none on record. That counts as a mismatch, so
  // an unbound task cannot be controlled this way.
  try {
    run(request("r", control("PauseTask")), identity);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code() + " " + e.message(), "RECOVERY_ERROR 账户或服务已改变，请重新委托");
  }
  // The binding is kept as a step of the task, with the identity written as JSON in its body.
  db_.exec("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('t','model_binding','" +
           json::write(agent::model_binding::text(identity)) + "','b','2026-01-01T00:00:00+00:00')");
  // The same id works because the refusal above stored no receipt.
  EXPECT_EQ(run(request("r", control("PauseTask")), identity).state, "paused");
  // The replay checks the binding too.
  identity.modelId = "other";
  // "r" now has a receipt, so with the right identity this call would return the stored paused
  // task.
  EXPECT_THROW(run(request("r", control("PauseTask")), identity), AppError);
}

}  // namespace lifecycle_test
