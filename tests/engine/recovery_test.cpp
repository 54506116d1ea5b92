// Start-up recovery of tasks left executing (settlement, interruption, checkpoint; a task that
// cannot be recovered fails alone), and the engine as start-up builds it.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/time.h"
#include "engine/engine.h"
#include "engine/recovery.h"
#include "support/project_store.h"

namespace recovery_test {

using namespace halvesta;
using halvesta::testing::ProjectStore;

TEST(RecoverTest, ExecutingTasksBecomeInterruptedWithTheirStateStep) {
  // Three tasks are in states that count as executing. The paused and the completed one are
  // controls that recovery must leave alone.
  ProjectStore ps;
  for (const char* p : {"p1", "p2", "p3", "p4"}) ps.add_project(p);
  ps.add_task("p1", "queued", "queued", 1);
  ps.add_task("p2", "planning", "planning", 1);
  ps.add_task("p3", "running", "running", 1);
  ps.add_task("p4", "paused", "paused", 1);
  ps.add_task("p4", "done", "completed", 1);
  agent::recover(ps.store());
  // The inner ORDER BY fixes the sequence of the concatenated rows, so the text can be compared as
  // a whole.
  EXPECT_EQ(ps.scalar("SELECT group_concat(id || ':' || state, ',') FROM (SELECT id,state FROM agent_tasks ORDER BY id)"),
            "done:completed,paused:paused,planning:interrupted,queued:interrupted,running:interrupted");
  EXPECT_EQ(ps.scalar("SELECT COUNT(*) FROM agent_tasks WHERE state='interrupted' AND reason='" +
                      std::string(agent::kInterruptedReason) + "'"),
            "3");
  // Each interrupted task gets one state step whose "from" keeps the state it was found in. The
  // paused and completed tasks get none.
  EXPECT_EQ(ps.scalar("SELECT group_concat(task_id || '=' || body_json || '|' || summary, ',') FROM "
                      "(SELECT * FROM agent_steps WHERE kind='state' ORDER BY task_id)"),
            "planning={\"from\":\"planning\",\"to\":\"interrupted\"}|应用中断；请明确恢复，已完成调用可回放,"
            "queued={\"from\":\"queued\",\"to\":\"interrupted\"}|应用中断；请明确恢复，已完成调用可回放,"
            "running={\"from\":\"running\",\"to\":\"interrupted\"}|应用中断；请明确恢复，已完成调用可回放");
  // A second start finds nothing executing.
  agent::recover(ps.store());
  // The total is over all step kinds: three transitions from the first start, and nothing added by
  // the second.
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
  try {
    agent::recover(ps.store());
    ADD_FAILURE();
  } catch (const AppError& e) {
    // The database error reaches the caller, unlike bad data in a single task, which only marks
    // that task as failed.
    EXPECT_EQ(e.code(), "DATABASE");
  }
  // Both tasks still have their first state, so no state change survives without its step.
  EXPECT_EQ(ps.scalar("SELECT group_concat(state, ',') FROM (SELECT state FROM agent_tasks ORDER BY id)"), "running,queued");
}

// A clock fixed at one reading.
class FixedClock final : public base::Clock {
 public:
  // The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
  explicit FixedClock(std::string_view at) : at_(*base::parse_rfc3339(at)) {}
  base::SysTime now() const override { return at_; }

 private:
  base::SysTime at_;
};

TEST(RecoverTest, AnUnansweredRoundIsChargedThenTheTaskIsInterruptedAndCheckpointed) {
  ProjectStore ps;
  ps.add_project("p1");
  ps.add_project("p2");
  ps.add_task("p1", "run", "running", 1);
  ps.add_task("p2", "wait", "queued", 1);
  // The task has used two turns, and round 2 has an attempt step with a start time but no answer.
  // The replace works on the JSON text and changes nothing unless "modelTurns":0 is stored in
  // exactly that form.
  ps.exec(R"(UPDATE agent_tasks SET usage_json=replace(usage_json,'"modelTurns":0','"modelTurns":2'),elapsed_ms=599000 WHERE id='run';
    INSERT INTO model_usage VALUES('run','turn-1',10,5,0,0),('run','turn-2',10,0,0,0);
    INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES
      ('run','model_attempt','{"round":2,"startedAt":"2026-03-01T10:00:00+00:00"}','发起一轮模型请求','c');)");
  // The clock reads five minutes after startedAt. Adding 300000 ms to the 599000 already used
  // would give 899000, so the charge is cut to the 1000 ms that remain.
  agent::recover(ps.store(), FixedClock("2026-03-01T10:05:00+00:00"));
  // 300 s waited, 1 s of the 600 s budget left.
  EXPECT_EQ(ps.scalar("SELECT state || ' ' || elapsed_ms FROM agent_tasks WHERE id='run'"), "interrupted 600000");
  // Ordering by id shows the sequence of writing: the wait is settled first, then the state
  // changes. The attempt step is left out because the test inserted it itself.
  EXPECT_EQ(ps.scalar("SELECT group_concat(kind || '|' || body_json || '|' || summary, ',') FROM "
                      "(SELECT * FROM agent_steps WHERE task_id='run' AND kind<>'model_attempt' ORDER BY id)"),
            R"(model_wait_settled|{"chargedMs":1000,"round":2}|中断恢复：未确认等待已保守计入时长预算,)"
            R"(state|{"from":"running","to":"interrupted"}|应用中断；请明确恢复，已完成调用可回放)");
  // The checkpoint of "run" holds 600000, the time after settlement, so it is taken once the
  // charge is booked. "wait" had no open round and stays at 0.
  EXPECT_EQ(ps.scalar("SELECT group_concat(task_id || ':' || state || ':' || json_extract(budget_json,'$.elapsedMs'), ',') "
                      "FROM (SELECT * FROM agent_checkpoints ORDER BY task_id)"),
            "run:interrupted:600000,wait:interrupted:0");
  // This one step is the state change; a task without an attempt gets no settlement step.
  EXPECT_EQ(ps.scalar_int("SELECT COUNT(*) FROM agent_steps WHERE task_id='wait'"), 1);
  const std::string before = ps.dump() + ps.scalar("SELECT COUNT(*) FROM agent_checkpoints");
  // The second start is a day later, so charging the same round again or writing another
  // checkpoint would show up in the comparison.
  agent::recover(ps.store(), FixedClock("2026-03-02T10:05:00+00:00"));
  EXPECT_EQ(ps.dump() + ps.scalar("SELECT COUNT(*) FROM agent_checkpoints"), before);
}

TEST(RecoverTest, ATaskThatCannotBeRecoveredFailsAloneAndStartUpGoesOn) {
  ProjectStore ps;
  for (const char* p : {"p1", "p2", "p3"}) ps.add_project(p);
  ps.add_task("p1", "unreadable", "planning", 1);
  ps.add_task("p2", "badtime", "running", 1);
  ps.add_task("p3", "fine", "queued", 1);
  // Two different faults: one budget lacks required fields, and the other task has an open round
  // whose start time "soon" cannot be parsed, so its wait cannot be measured.
  ps.exec(R"(UPDATE agent_tasks SET budget_json='{"maxModelTurns":1}' WHERE id='unreadable';
    UPDATE agent_tasks SET usage_json=replace(usage_json,'"modelTurns":0','"modelTurns":1') WHERE id='badtime';
    INSERT INTO model_usage VALUES('badtime','turn-1',10,0,0,0);
    INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES
      ('badtime','model_attempt','{"round":1,"startedAt":"soon"}','s','c');)");
  ::testing::internal::CaptureStderr();
  agent::recover(ps.store());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The reason of a failed task is the error code and its message, joined by a full-width colon.
  // "fine" gets the ordinary interruption text.
  EXPECT_EQ(ps.scalar("SELECT group_concat(id || '=' || state || '=' || reason, ',') FROM (SELECT * FROM agent_tasks ORDER BY id)"),
            "badtime=failed=RECOVERY_ERROR：尝试时间无效，不能重用预算,"
            "fine=interrupted=应用中断；请明确恢复，已完成调用可回放,"
            "unreadable=failed=VALIDATION_ERROR：数据契约不合法：missing field `maxToolCalls`");
  // Failing a task also leaves a state step, with the state it was in before recovery.
  EXPECT_EQ(ps.scalar("SELECT group_concat(task_id || body_json, ',') FROM (SELECT * FROM agent_steps WHERE kind='state' ORDER BY task_id)"),
            R"(badtime{"from":"running","to":"failed"},fine{"from":"queued","to":"interrupted"},)"
            R"(unreadable{"from":"planning","to":"failed"})");
  // Only the recovered task is checkpointed; each failure is one line naming its task.
  EXPECT_EQ(ps.scalar("SELECT group_concat(task_id) FROM agent_checkpoints"), "fine");
  // Two line breaks for two failed tasks; the task that was recovered normally prints nothing.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("agent task badtime "), std::string::npos) << err;
  EXPECT_NE(err.find("agent task unreadable "), std::string::npos) << err;
}

TEST(EngineTest, TheStartUpEngineReportsTheHostedProvider) {
  ProjectStore ps;
  auto engine = agent::engine::AgentEngine::hosted(ps.store(), cloud::CloudAuth::create(cloud::kOfficialOrigin, "app.id"));
  agent::AiConfig config = engine.ai_config();
  EXPECT_EQ(config.providerId, "openai");
  EXPECT_TRUE(config.ready);
  EXPECT_EQ(config.keySource, "halvesta");

  std::vector<std::string> notified;
  // Must be harmless before a notifier is set. The final comparison also shows that p0 is not kept
  // and delivered later.
  engine.notify("p0");  // the default notifier does nothing
  // The lambda holds a reference to the local vector, so the engine must not notify after this
  // test's scope ends.
  engine.set_update_notifier([&notified](const std::string& id) { notified.push_back(id); });
  // The copy is made after the notifier is set and never gets one of its own, so p1 can only
  // arrive through what it took over from the first engine.
  agent::engine::AgentEngine copy = engine;  // background runs share the notifier
  copy.notify("p1");
  EXPECT_EQ(notified, std::vector<std::string>{"p1"});
}

}  // namespace recovery_test
