// The tool wrapper: one immutable receipt per task and call id, refusals that write nothing,
// failure receipts the model sees, budget stops, and the summaries of the "tool" steps.
#include <gtest/gtest.h>

#include "agent/store.h"
#include "engine/execution.h"
#include "support/project_store.h"

using namespace halvesta;
using halvesta::testing::ProjectStore;
using json::Value;

namespace {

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
  std::string everything() {
    return db_.dump() + db_.scalar("SELECT COUNT(*)||group_concat(call_id) FROM tool_calls") +
           db_.scalar("SELECT COUNT(*) FROM agent_checkpoints");
  }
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
  EXPECT_EQ(db_.scalar("SELECT json_extract(usage_json,'$.toolCalls') FROM agent_tasks"), "1");
  EXPECT_EQ(db_.scalar("SELECT summary FROM agent_steps WHERE kind='tool'"), "工具校验拒绝或执行失败：" + first.error->message);
  const std::string after = everything();
  // The same call with its arguments in another order replays the receipt.
  EXPECT_EQ(run(call(std::string(160, 'c'))), first);
  EXPECT_EQ(everything(), after);
  EXPECT_EQ(refusal(call(std::string(160, 'c'), {{"project_id", "p"}, {"limit", 3}})),
            "IDEMPOTENCY_CONFLICT 同 call_id 参数不一致");
}

TEST_F(ToolWrapperTest, StoppedTasksAndSpentBudgets) {
  db_.exec("UPDATE agent_tasks SET state='paused' WHERE id='t'");
  EXPECT_EQ(refusal(call("c1")), "CANCELLED 任务已停止");
  db_.exec("UPDATE agent_tasks SET state='running',usage_json=json_set(usage_json,'$.toolCalls',40) WHERE id='t'");
  try {
    run(call("c1"));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BUDGET_EXCEEDED");
  }
  EXPECT_EQ(db_.scalar("SELECT state FROM agent_tasks"), "paused");
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM tool_calls"), "0");
  EXPECT_EQ(db_.scalar("SELECT json_extract(body_json,'$.issue.kind')||json_extract(body_json,'$.issue.stage') FROM agent_steps WHERE kind='budget_limit'"),
            "stepstool");
}

TEST(ToolSummaryTest, SummariesByTool) {
  auto ok = [](Value result) { return agent::ToolResult{"c", true, std::move(result), std::nullopt, {}, 0, 0}; };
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
  agent::ToolResult failed{"c", false, std::nullopt, std::nullopt, {}, 0, 0};
  EXPECT_EQ(agent::engine::tool_summary("x", failed), "工具校验拒绝或执行失败：未知错误");
}
