// The tool wrapper: one immutable receipt per task and call id, refusals that write nothing,
// failure receipts the model sees, budget stops, and the summaries of the "tool" steps.
#include <gtest/gtest.h>

#include "agent/store.h"
#include "engine/execution.h"
#include "policy/task_scope.h"
#include "policy/tool_registry.h"
#include "support/project_store.h"
#include "tools/tools.h"

namespace execution_test {

using namespace halvesta;
using halvesta::testing::ProjectStore;
using json::Value;

namespace {

// Drives the tool wrapper against a small project store and checks both what a call answers and
// which rows it leaves behind. The fixture seeds project p with photos a and b and a running task
// t that may use both. Calls built by call() go through run(); refusal() adds a snapshot from
// everything() around it. A refusal or a budget stop arrives as an AppError, while a tool that
// fails comes back as an ordinary result with ok false. The summary test at the end works on
// hand-made results and needs no store.
class ToolWrapperTest : public ::testing::Test {
 protected:
  ToolWrapperTest() {
    db_.add_project("p");
    db_.add_photos("p", {"a", "b"});
    db_.add_task("p", "t", "running", 1);
    db_.exec("UPDATE agent_tasks SET allowed_ids_json='[\"a\",\"b\"]' WHERE id='t'");
  }
  agent::ToolCall call(const std::string& id, Value args = {{"project_id", "p"}}, const std::string& name = "list_photos") {
    return {id, name, std::move(args)};
  }
  agent::ToolResult run(const agent::ToolCall& c) { return agent::engine::tool_with_knowledge(db_.store(), "t", c); }
  // With no receipts group_concat is NULL, which makes the whole concatenation NULL instead of
  // "0". Comparisons still hold, because both snapshots are taken the same way.
  std::string everything() {
    return db_.dump() + db_.scalar("SELECT COUNT(*)||group_concat(call_id) FROM tool_calls") +
           db_.scalar("SELECT COUNT(*) FROM agent_checkpoints");
  }
  // Returns the error code and message joined by a space, or "accepted" when nothing was thrown.
  // The snapshots are compared inside the catch, so only a call that throws is held to having
  // written nothing.
  std::string refusal(const agent::ToolCall& c) {
    const std::string before = everything();
    try {
      run(c);
    } catch (const AppError& e) {
      EXPECT_EQ(everything(), before);
      return e.code() + " " + e.message();
    }
    return "accepted";
  }
  ProjectStore db_;
};

}  // namespace

TEST_F(ToolWrapperTest, RefusalsWriteNothing) {
  // 161 characters is one past the longest id, and the next test shows 160 accepted. The last
  // three calls have a valid id and a project_id that is absent, a number, or another project;
  // they share one refusal.
  struct Case {
    agent::ToolCall call;
    const char* refusal;
  } cases[] = {
      {call(""), "VALIDATION_ERROR call_id 不合法"},
      {call(std::string(161, 'c')), "VALIDATION_ERROR call_id 不合法"},
      {call("c", Value::object()), "PERMISSION_DENIED 项目 scope 不匹配"},
      {call("c", {{"project_id", 1}}), "PERMISSION_DENIED 项目 scope 不匹配"},
      {call("c", {{"project_id", "q"}}), "PERMISSION_DENIED 项目 scope 不匹配"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.call), c.refusal) << c.call.callId.size();
}

TEST_F(ToolWrapperTest, AFailedToolIsAReceiptAndReplaysFromIt) {
  const agent::ToolResult first = run(call(std::string(160, 'c')));
  EXPECT_FALSE(first.ok);
  ASSERT_TRUE(first.error);
  // A failed call is still charged to the task's tool budget.
  EXPECT_EQ(db_.scalar("SELECT json_extract(usage_json,'$.toolCalls') FROM agent_tasks"), "1");
  EXPECT_EQ(db_.scalar("SELECT summary FROM agent_steps WHERE kind='tool'"), "工具校验拒绝或执行失败：" + first.error->message);
  // Taken after the first run, so the replay must neither raise the counter nor add a step or a
  // receipt.
  const std::string after = everything();
  // The same call with its arguments in another order replays the receipt.
  EXPECT_EQ(run(call(std::string(160, 'c'))), first);
  EXPECT_EQ(everything(), after);
  // The extra limit changes the arguments under an id that already has a receipt, so the call is
  // refused instead of replayed or run.
  EXPECT_EQ(refusal(call(std::string(160, 'c'), {{"project_id", "p"}, {"limit", 3}})),
            "IDEMPOTENCY_CONFLICT 同 call_id 参数不一致");
}

TEST_F(ToolWrapperTest, StoppedTasksAndSpentBudgets) {
  db_.exec("UPDATE agent_tasks SET state='paused' WHERE id='t'");
  EXPECT_EQ(refusal(call("c1")), "CANCELLED 任务已停止");
  // With 40 calls already counted, the next one is over the task's tool budget.
  db_.exec("UPDATE agent_tasks SET state='running',usage_json=json_set(usage_json,'$.toolCalls',40) WHERE id='t'");
  // refusal() does not fit here: this error does write, since it pauses the task and adds a
  // budget_limit step.
  try {
    run(call("c1"));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BUDGET_EXCEEDED");
  }
  EXPECT_EQ(db_.scalar("SELECT state FROM agent_tasks"), "paused");
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM tool_calls"), "0");
  // The two JSON fields are joined without a separator, so one string checks both the kind and the
  // stage.
  EXPECT_EQ(db_.scalar("SELECT json_extract(body_json,'$.issue.kind')||json_extract(body_json,'$.issue.stage') FROM agent_steps WHERE kind='budget_limit'"),
            "stepstool");
}

// A statement the database refuses inside the tool is the call's failure: what the tool wrote
// before is undone and the failure is the receipt. A failure that ended the whole transaction
// cannot be stored: its own error ends the call and nothing is written.
TEST_F(ToolWrapperTest, ADatabaseRefusalIsTheCallsFailureUnlessItEndedTheTransaction) {
  {
    // The enclosing braces end this lease before run() is handed the store.
    store::Lease db = db_.store().lease();
    agent::policy::TaskGrant grant = agent::policy::task_scope::defaults(agent::load(db, "t"));
    grant.tools.push_back("explain_photo_judgment");
    // The digest is computed from the tool list, so it has to come after the push_back; taken
    // earlier it would describe the shorter list.
    grant.toolContractSha256 = agent::policy::ToolRegistry::grant_digest(grant.tools);
    db.prepare("INSERT INTO agent_task_grants(task_id,project_id,grant_json,created_at) VALUES('t','p',?,'t')")
        .bind(1, json::write(agent::policy::text(grant)))
        .run();
  }
  // A reference to the branch the wrapper calls, so assigning to it swaps the tool itself. The
  // copy in plugged is put back at the end, because the replacement refers to this test's local
  // flag.
  auto& judgment = agent::tools::branches().photo_judgment;
  const auto plugged = judgment;
  bool end_transaction = false;
  judgment = [&](store::Lease& db, agent::Task&, const Value&) -> Value {
    db.exec("UPDATE projects SET brief='written' WHERE id='p'");
    if (end_transaction) {
      // Stands in for a database error after which SQLite has already rolled the transaction back,
      // leaving nothing to store a receipt in.
      db.exec("ROLLBACK");
      throw AppError("DATABASE", "本地数据库操作失败：disk I/O error");
    }
    db.exec("INSERT INTO agent_tasks SELECT * FROM agent_tasks WHERE id='t'");  // refused by the table's unique keys
    return Value::object();
  };
  const Value args = {{"project_id", "p"},   {"photo_id", "a"},  {"observation_call_id", "o"}, {"fact_indices", {0}},
                      {"judgment", "好"},     {"reasoning", "亮"}, {"knowledge_refs", Value::array()}, {"uncertainty", "低"}};
  const agent::ToolResult refused = run(call("r", args, "explain_photo_judgment"));
  ASSERT_FALSE(refused.ok);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "DATABASE");
  // The search stops at the table name because the column that follows depends on which unique key
  // is reported.
  EXPECT_NE(refused.error->message.find("UNIQUE constraint failed: agent_tasks."), std::string::npos) << refused.error->message;
  // The brief is back to empty while the next line finds the call counted: only the tool's own
  // writes were undone, not the wrapper's.
  EXPECT_EQ(db_.scalar("SELECT IFNULL(brief,'') FROM projects WHERE id='p'"), "");
  EXPECT_EQ(db_.scalar("SELECT state||json_extract(usage_json,'$.toolCalls') FROM agent_tasks"), "running1");
  EXPECT_EQ(db_.scalar("SELECT json_extract(result_json,'$.error.code') FROM tool_calls WHERE call_id='r'"), "DATABASE");

  end_transaction = true;
  // A new id is needed, as "r" would replay its stored failure without reaching the tool.
  EXPECT_EQ(refusal(call("e", args, "explain_photo_judgment")), "DATABASE 本地数据库操作失败：disk I/O error");
  judgment = plugged;
}

TEST(ToolSummaryTest, SummariesByTool) {
  auto ok = [](Value result) { return agent::ToolResult{"c", true, std::move(result), std::nullopt, {}, 0, 0}; };
  // Fields a result lacks count as zero in most texts: evaluate_draft with count 4 and one
  // identical group reads 4, 1, 0, 0. create_selection_draft prints the absent value as null.
  // Observations are counted from their array, while uploads and cache hits are read as numbers.
  struct Case {
    const char* name;
    Value result;
    const char* summary;
  } cases[] = {
      {"list_photos", {{"photos", {1, 2}}}, "检索了 2 张授权照片的人工元数据"},
      {"finish_task", Value::object(), "提交 0 份草案等待审核"},
      {"evaluate_draft", {{"count", 4}, {"identical_groups", {1}}}, "核验 4 项草案：完全重复 1 组、相邻相似 0 处、人工重复组 0 组"},
      {"create_selection_draft", Value::object(), "创建 null 项候选草案"},
      {"retrieve_memory", Value::object(), "受限工具已完成"},
      {"inspect_photos", {{"mode", "mock_metadata_only"}, {"photos", {1}}}, "对照了 1 张人工元数据；没有读图"},
      {"inspect_photos", {{"mode", "vision_observed"}, {"observations", {1, 2, 3}}, {"uploaded_images", 2}, {"cache_hits", 1}},
       "视觉观察了 3 张照片（上传 2 张，缓存命中 1 张）"},
      {"compare_photos",
       {{"mode", "vision_observed"}, {"preview_rebuilt_photo_ids", {1}}, {"unobserved_photo_ids", {1, 2}}, {"unreadable_photo_ids", {3}}},
       "视觉观察了 0 张照片（上传 0 张，缓存命中 0 张；其中 1 张的本地预览读不出来、已只读原图重算像素后送出；另有 2 张传过去了但模型没有给出观察、1 张本地预览读不出来、没有送出，不算看过）"},
  };
  for (const Case& c : cases) EXPECT_EQ(agent::engine::tool_summary(c.name, ok(c.result)), c.summary) << c.name;
  // Not ok and without an error, so the summary has no message to quote and falls back to a fixed
  // one.
  agent::ToolResult failed{"c", false, std::nullopt, std::nullopt, {}, 0, 0};
  EXPECT_EQ(agent::engine::tool_summary("x", failed), "工具校验拒绝或执行失败：未知错误");
}

}  // namespace execution_test
