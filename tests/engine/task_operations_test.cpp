// The engine's own state operations: each one transaction that loads the task, changes it and
// commits, or leaves everything as it was.
#include <gtest/gtest.h>

#include "engine/task_operations.h"
#include "support/project_store.h"

namespace task_operations_test {

using namespace halvesta;
using halvesta::testing::ProjectStore;

namespace {

class TaskOperationsTest : public ::testing::Test {
 protected:
  TaskOperationsTest() {
    db_.add_project("p");
    db_.add_project("q");
  }
  std::string state_of(const std::string& id) { return db_.scalar("SELECT state FROM agent_tasks WHERE id='" + id + "'"); }
  // Compares the dump, together with the checkpoint count, before and after the work. The
  // comparison happens only when an AppError is thrown; "accepted" says nothing about what
  // changed, so such callers must check the rows themselves.
  std::string refusal(const std::function<void()>& work) {
    const std::string before = db_.dump() + db_.scalar("SELECT COUNT(*) FROM agent_checkpoints");
    try {
      work();
    } catch (const AppError& e) {
      EXPECT_EQ(db_.dump() + db_.scalar("SELECT COUNT(*) FROM agent_checkpoints"), before);
      return e.code() + " " + e.message();
    }
    return "accepted";
  }
  ProjectStore db_;
};

}  // namespace

TEST_F(TaskOperationsTest, StateMovesWithAStepAndACheckpoint) {
  db_.add_task("p", "t", "queued", 1);
  // One call has to leave three traces: the new state, a step holding the summary with the old and
  // new state, and a checkpoint in the new state.
  agent::agent_state(db_.store(), "t", "planning", "加载可信 scope、预算与安全检查点");
  EXPECT_EQ(state_of("t"), "planning");
  EXPECT_EQ(db_.scalar("SELECT summary||'|'||body_json FROM agent_steps WHERE task_id='t'"),
            R"(加载可信 scope、预算与安全检查点|{"from":"queued","to":"planning"})");
  EXPECT_EQ(db_.scalar("SELECT state FROM agent_checkpoints WHERE task_id='t'"), "planning");

  db_.add_task("q", "paused", "paused", 1);
  // Moving to the state the task already has is refused as well, here paused to paused.
  EXPECT_EQ(refusal([&] { agent::agent_state(db_.store(), "paused", "paused", "again"); }),
            "INVALID_TRANSITION 任务当前状态不允许此操作");
  EXPECT_EQ(refusal([&] { agent::agent_state(db_.store(), "nobody", "failed", "x"); }), "NOT_FOUND 任务不存在");
}

TEST_F(TaskOperationsTest, ElapsedChargesOnlyRunningTasks) {
  db_.add_task("p", "run", "running", 1);
  // The turn count is set to 3 so that the round in the step can be recognised as coming from the
  // usage.
  db_.exec("UPDATE agent_tasks SET elapsed_ms=1000,usage_json=json_set(usage_json,'$.modelTurns',3) WHERE id='run'");
  agent::agent_elapsed(db_.store(), "run", 250);
  // 1000 already spent plus 250 charged.
  EXPECT_EQ(db_.scalar("SELECT elapsed_ms FROM agent_tasks WHERE id='run'"), "1250");
  EXPECT_EQ(db_.scalar("SELECT body_json||'|'||summary FROM agent_steps WHERE task_id='run'"),
            R"({"chargedMs":250,"round":3}|已结算失败/超时等待，未重复执行工具)");
  // Charging time adds a step but, unlike a state move, no checkpoint.
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM agent_checkpoints"), "0");

  // The sum stops at what the signed column holds.
  agent::agent_elapsed(db_.store(), "run", UINT64_MAX);
  // This is 2^63 - 1. A plain unsigned sum of 1250 and UINT64_MAX would wrap to 1249, so the value
  // shows that the addition is capped and does not wrap.
  EXPECT_EQ(db_.scalar("SELECT elapsed_ms FROM agent_tasks WHERE id='run'"), "9223372036854775807");

  db_.add_task("q", "paused", "paused", 1);
  db_.exec("UPDATE agent_tasks SET elapsed_ms=1000 WHERE id='paused'");
  // A paused task is no error here: the call returns normally, and the two checks below show that
  // neither time nor a step was written.
  EXPECT_EQ(refusal([&] { agent::agent_elapsed(db_.store(), "paused", 250); }), "accepted");
  EXPECT_EQ(db_.scalar("SELECT elapsed_ms FROM agent_tasks WHERE id='paused'"), "1000");
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM agent_steps WHERE task_id='paused'"), "0");
}

}  // namespace task_operations_test
