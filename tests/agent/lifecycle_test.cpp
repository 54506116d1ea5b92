// Start-up recovery of tasks left executing, and the engine as start-up builds it.
#include <gtest/gtest.h>

#include "agent/engine.h"
#include "agent/lifecycle.h"
#include "support/project_store.h"

using namespace halvesta;
using halvesta::testing::ProjectStore;

// Four projects are needed because the store refuses a second executing task in one project. p4
// can hold two tasks, since paused and completed do not count as executing, and both must come
// through unchanged.
TEST(RecoverTest, ExecutingTasksBecomeInterruptedWithTheirStateStep) {
  ProjectStore ps;
  for (const char* p : {"p1", "p2", "p3", "p4"}) ps.add_project(p);
  ps.add_task("p1", "queued", "queued", 1);
  ps.add_task("p2", "planning", "planning", 1);
  ps.add_task("p3", "running", "running", 1);
  ps.add_task("p4", "paused", "paused", 1);
  ps.add_task("p4", "done", "completed", 1);
  agent::recover(ps.store());
  // The inner SELECT sorts by id before group_concat joins the rows, so the expected string lists
  // the tasks alphabetically and not in the order they were added.
  EXPECT_EQ(ps.scalar("SELECT group_concat(id || ':' || state, ',') FROM (SELECT id,state FROM agent_tasks ORDER BY id)"),
            "done:completed,paused:paused,planning:interrupted,queued:interrupted,running:interrupted");
  EXPECT_EQ(ps.scalar("SELECT COUNT(*) FROM agent_tasks WHERE state='interrupted' AND reason='" +
                      std::string(agent::kInterruptedReason) + "'"),
            "3");
  EXPECT_EQ(ps.scalar("SELECT group_concat(task_id || '=' || body_json || '|' || summary, ',') FROM "
                      "(SELECT * FROM agent_steps WHERE kind='state' ORDER BY task_id)"),
            "planning={\"from\":\"planning\",\"to\":\"interrupted\"}|应用中断；请明确恢复，已完成调用可回放,"
            "queued={\"from\":\"queued\",\"to\":\"interrupted\"}|应用中断；请明确恢复，已完成调用可回放,"
            "running={\"from\":\"running\",\"to\":\"interrupted\"}|应用中断；请明确恢复，已完成调用可回放");
  // A second start finds nothing executing.
  agent::recover(ps.store());
  // The count covers the whole step table: three from the first start and none from the second,
  // because interrupted tasks are no longer picked up.
  EXPECT_EQ(ps.scalar_int("SELECT COUNT(*) FROM agent_steps"), 3);
}

TEST(RecoverTest, AFailureChangesNoTask) {
  ProjectStore ps;
  ps.add_project("p1");
  ps.add_project("p2");
  ps.add_task("p1", "a", "running", 1);
  ps.add_task("p2", "b", "queued", 1);
  // Steps cannot be written: the first transition fails and nothing of this start is kept.
  ps.exec("CREATE TRIGGER no_steps BEFORE INSERT ON agent_steps BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  // ADD_FAILURE records the failure without throwing, so a recover that returns normally still
  // fails the test and does not reach the catch.
  try {
    agent::recover(ps.store());
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "DATABASE");
  }
  // Both tasks keep their state, so a task update cannot outlive the step that should have gone
  // with it.
  EXPECT_EQ(ps.scalar("SELECT group_concat(state, ',') FROM (SELECT state FROM agent_tasks ORDER BY id)"), "running,queued");
}

TEST(EngineTest, TheStartUpEngineReportsTheHostedProvider) {
  ProjectStore ps;
  auto engine = agent::AgentEngine::hosted(ps.store(), cloud::CloudAuth::create(cloud::kOfficialOrigin, "app.id"));
  agent::AiConfig config = engine.ai_config();
  EXPECT_EQ(config.provider_id, "openai");
  EXPECT_TRUE(config.ready);
  EXPECT_EQ(config.key_source, "halvesta");

  std::vector<std::string> notified;
  engine.notify("p0");  // the default notifier does nothing
  engine.set_update_notifier([&notified](const std::string& id) { notified.push_back(id); });
  // The copy is made after the notifier is set. The list ends as just p1, which shows that the
  // copy reaches the same callback and that p0, sent earlier, was not kept for later delivery.
  agent::AgentEngine copy = engine;  // background runs share the notifier
  copy.notify("p1");
  EXPECT_EQ(notified, std::vector<std::string>{"p1"});
}
