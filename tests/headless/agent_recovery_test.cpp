// Start-up recovery of agent tasks through halvesta-headless: rows written into a data root as the
// request handler and the run loop write them, then one start and a second one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/project_store.h"
#include "support/temp_dir.h"

namespace agent_recovery_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

// Writes agent tasks straight into the database, lets the headless program open it, and compares
// the rows afterwards. The first test sends no command, so the changes it sees come from the run
// itself, and it runs the program a second time to show that nothing more changes. The second test
// sends one edit command and checks its effect on a draft and on the tasks around it. Test and
// program share only the database under the home directory, and the test closes its own store
// before it starts a harness.
constexpr const char* kInterrupted = "应用中断；请明确恢复，已完成调用可回放";

class HeadlessRecovery : public ::testing::Test {
 protected:
  TempDir home{"halvesta-recovery"};
  // Has to be the path the program derives from its home directory; with rows stored anywhere else
  // there would be nothing to recover.
  std::filesystem::path database() const {
    return database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  }

  // One task per project, created as the request handler creates it (row, first "state" step,
  // checkpoint); `sql` then adds what its run left behind.
  static void add_task(store::Lease& db, const std::string& id, const std::string& state, const std::string& sql = "") {
    // Every task gets a project of its own, inserted first because the task row refers to it.
    ProjectRow project;
    project.id = "project-" + id;
    insert_project(db, project);
    db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
               "state,reason,budget_json,usage_json,provider_id,created_at,updated_at) VALUES(?,?,'选出最好的三张',1,'[]',"
               "'[]',3,?,'已排队',?,?,'mock','2024-05-01T10:00:00+00:00','2024-05-01T10:00:00+00:00')")
        .bind(1, id)
        .bind(2, project.id)
        .bind(3, state)
        .bind(4, kTaskBudgetJson)
        .bind(5, kTaskUsageJson)
        .run();
    // This body has "to" but no "from". The test depends on that to tell the steps written by
    // recovery from this first one.
    db.prepare("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES(?,'state',"
               "'{\"modelId\":\"metadata-mock-1\",\"promptVersion\":\"m2-mock-2\",\"providerId\":\"mock\",\"to\":\"queued\"}',"
               "'已排队','2024-05-01T10:00:00+00:00')")
        .bind(1, id)
        .run();
    // One checkpoint per task: the first test adds twelve tasks to an empty database, so ids above
    // 12 belong to checkpoints that recovery wrote.
    db.prepare("INSERT INTO agent_checkpoints(task_id,state,context_json,completed_calls_json,budget_json,created_at) "
               "VALUES(?,'queued','{}','[]','{}','2024-05-01T10:00:00+00:00')")
        .bind(1, id)
        .run();
    // Runs last because the extra SQL updates the task row by its id.
    if (!sql.empty()) db.exec(sql);
  }

  // A running task at round `round`: usage raised, reservations of every round, the answered ones
  // with output, and the round's attempt step sent at `started` (none when empty).
  static std::string running(const std::string& id, int round, bool answered, const std::string& started) {
    // The replacement works on the text of the usage JSON and changes nothing unless that text has
    // "modelTurns":0 without spaces. For round 2, unanswered, it becomes "modelTurns":2, turn-1 is
    // stored with output 20 and turn-2 with output 0.
    std::string sql = "UPDATE agent_tasks SET usage_json=replace(usage_json,'\"modelTurns\":0','\"modelTurns\":" +
                      std::to_string(round) + "') WHERE id='" + id + "';";
    // Earlier rounds always count as answered; only the last one depends on the flag.
    for (int r = 1; r <= round; ++r)
      sql += "INSERT INTO model_usage VALUES('" + id + "','turn-" + std::to_string(r) + "',100," +
             (r < round || answered ? "20" : "0") + ",0,0);";
    // The send time is written twice, as startedAt in the body and as the created_at of the step.
    if (!started.empty())
      sql += "INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('" + id +
             "','model_attempt','{\"round\":" + std::to_string(round) + ",\"startedAt\":\"" + started +
             "\"}','发起一轮模型请求','" + started + "');";
    return sql;
  }

  // Input is closed without a command being sent. The ASSERT only leaves this function, so after a
  // bad exit the test goes on and errors keeps its previous text; otherwise each run replaces it.
  void start() {
    HarnessProcess h(home.path());
    h.close_input();
    h.rest();
    ASSERT_EQ(h.wait_exit(), 0) << h.error_output();
    errors = h.error_output();
  }

  // Gives the first column of the first row as text, integers in decimal, which is why counts are
  // compared with strings such as "8". The query must return a row. An aggregate such as
  // group_concat over no rows gives SQL NULL, which is reported as "NULL" and so cannot pass for
  // an empty string.
  std::string scalar(const std::string& sql) {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    auto st = db.prepare(sql);
    st.require_row();
    if (st.is_null_at(0)) return "NULL";
    return sqlite3_column_type(st.raw(), 0) == SQLITE_INTEGER ? std::to_string(st.int64_at(0)) : st.text_at(0);
  }

  std::string errors;
};

TEST_F(HeadlessRecovery, OneStartInterruptsEveryExecutingTaskAndASecondChangesNothing) {
  std::filesystem::create_directories(database().parent_path() / "cache");
  {
    // The block ends before start(), so the test's connection is closed by then.
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    add_task(db, "queued", "queued");
    add_task(db, "planning", "planning");
    // Round 2 was sent in 2024 and has no output. The time since then is far beyond the budget, so
    // the whole 600000 ms is charged.
    add_task(db, "waiting", "running", running("waiting", 2, false, "2024-05-01T10:01:00+00:00"));
    // Same as "waiting" except that round 2 has output, so no wait is left to charge.
    add_task(db, "answered", "running", running("answered", 2, true, "2024-05-01T10:01:00+00:00"));
    // The reservation has no output, but the outcome is already kept in pending_json; the test
    // expects no charge and no settled step.
    add_task(db, "pending", "running",
             running("pending", 1, false, "2024-05-01T10:01:00+00:00") +
                 "UPDATE agent_tasks SET pending_json='{\"kind\":\"no_action\",\"reason\":\"无事\"}' WHERE id='pending';");
    add_task(db, "unsent", "running", running("unsent", 1, false, ""));  // no attempt: its updatedAt counts
    add_task(db, "future", "running", running("future", 1, false, "2200-01-01T00:00:00+00:00"));
    // With 550000 ms already used, only 600000 - 550000 = 50000 ms can still be charged.
    add_task(db, "partly", "running",
             running("partly", 1, false, "2024-05-01T10:01:00+00:00") +
                 "UPDATE agent_tasks SET elapsed_ms=550000 WHERE id='partly';");
    // The unknown member "x" makes the budget unreadable, so this task must end as "failed"
    // instead of "interrupted".
    add_task(db, "unreadable", "running", "UPDATE agent_tasks SET budget_json='{\"maxModelTurns\":8,\"x\":1}' WHERE id='unreadable';");
    // Recovery must leave this task and the next two as they are, since none of the three is
    // executing.
    add_task(db, "paused", "paused");
    add_task(db, "review", "review_ready");
    add_task(db, "done", "completed");
  }
  start();

  // Each entry is id=state=elapsed_ms. The sorted subquery gives group_concat its rows by id, so
  // the text does not depend on the order of insertion.
  EXPECT_EQ(scalar("SELECT group_concat(id || '=' || state || '=' || elapsed_ms, ' ') FROM (SELECT * FROM agent_tasks ORDER BY id)"),
            "answered=interrupted=0 done=completed=0 future=interrupted=0 partly=interrupted=600000 "
            "paused=paused=0 pending=interrupted=0 planning=interrupted=0 queued=interrupted=0 review=review_ready=0 "
            "unreadable=failed=0 unsent=interrupted=600000 waiting=interrupted=600000");
  // Of the twelve tasks three are left alone and one fails, which leaves 8.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_tasks WHERE state='interrupted' AND reason='" + std::string(kInterrupted) + "'"),
            "8");
  // The unanswered rounds are settled once, capped at the 600 s budget; a send time in the future
  // charges nothing but still settles the round.
  EXPECT_EQ(scalar("SELECT group_concat(task_id || body_json, ' ') FROM (SELECT * FROM agent_steps WHERE "
                   "kind='model_wait_settled' AND summary='中断恢复：未确认等待已保守计入时长预算' ORDER BY task_id)"),
            R"(future{"chargedMs":0,"round":1} partly{"chargedMs":50000,"round":1} )"
            R"(unsent{"chargedMs":600000,"round":1} waiting{"chargedMs":600000,"round":2})");
  // Counted without the summary filter, so a settled step with any other wording would show up
  // here.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_steps WHERE kind='model_wait_settled'"), "4");
  // Nine steps are expected, eight interruptions and one failure. Each "from" has to be the state
  // the task had before the start, so "queued" and "planning" are not reported as running.
  EXPECT_EQ(scalar("SELECT group_concat(task_id || body_json, ' ') FROM (SELECT * FROM agent_steps WHERE kind='state' "
                   "AND json_extract(body_json,'$.from') IS NOT NULL ORDER BY task_id)"),
            R"(answered{"from":"running","to":"interrupted"} future{"from":"running","to":"interrupted"} )"
            R"(partly{"from":"running","to":"interrupted"} pending{"from":"running","to":"interrupted"} )"
            R"(planning{"from":"planning","to":"interrupted"} queued{"from":"queued","to":"interrupted"} )"
            R"(unreadable{"from":"running","to":"failed"} unsent{"from":"running","to":"interrupted"} )"
            R"(waiting{"from":"running","to":"interrupted"})");
  // One new checkpoint per recovered task, with its interrupted state and charged time.
  EXPECT_EQ(scalar("SELECT group_concat(task_id || ':' || state || ':' || json_extract(budget_json,'$.elapsedMs'), ' ') "
                   "FROM (SELECT * FROM agent_checkpoints WHERE id>12 ORDER BY task_id)"),
            "answered:interrupted:0 future:interrupted:0 partly:interrupted:600000 pending:interrupted:0 "
            "planning:interrupted:0 queued:interrupted:0 unsent:interrupted:600000 waiting:interrupted:600000");
  // The parser's message is kept whole in the reason, with the offending member and the accepted
  // names.
  EXPECT_EQ(scalar("SELECT reason FROM agent_tasks WHERE id='unreadable'"),
            "VALIDATION_ERROR：数据契约不合法：unknown field `x`, expected one of `maxModelTurns`, `maxToolCalls`, "
            "`maxDurationSeconds`, `maxCloudImages`, `maxCostMinorUsd`, `maxContextTokens`, `maxTotalTokens`, "
            "`maxOutputTokens`");
  // The failure is also written to the error output under the task's id, while the other tasks are
  // recovered and the exit code stays 0.
  EXPECT_NE(errors.find("agent task unreadable "), std::string::npos) << errors;

  // A fingerprint of all tasks with the number of steps and checkpoints. As updated_at is part of
  // it, even a rewrite with equal values but a new time would show. In SQL a NULL operand makes
  // the whole || result NULL and group_concat skips it, so each column used here must be set for
  // its task to count.
  const std::string after = scalar(
      "SELECT (SELECT group_concat(id || state || reason || elapsed_ms || updated_at) FROM agent_tasks) || "
      "(SELECT COUNT(*) FROM agent_steps) || ' ' || (SELECT COUNT(*) FROM agent_checkpoints)");
  start();
  EXPECT_EQ(scalar("SELECT (SELECT group_concat(id || state || reason || elapsed_ms || updated_at) FROM agent_tasks) || "
                   "(SELECT COUNT(*) FROM agent_steps) || ' ' || (SELECT COUNT(*) FROM agent_checkpoints)"),
            after);
}

// A formal edit that raises the revision (3 to 4): UpdateDraft reorders a draft and marks the
// review-ready tasks on a base revision other than 4 stale; tasks in other states stay.
TEST_F(HeadlessRecovery, AFormalEditReordersTheDraftAndMarksOtherBasesStale) {
  std::filesystem::create_directories(database().parent_path() / "cache");
  {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    ProjectRow project;
    project.id = "p";
    // Must equal expectedProjectRevision in the request below; the edit then raises it to 4.
    project.revision = 3;
    insert_project(db, project);
    int index = 0;
    for (const char* id : {"A", "B", "C"}) {
      PhotoRow photo;
      photo.id = id;
      photo.project_id = "p";
      photo.import_index = ++index;
      insert_photo(db, photo);
    }
    // One task for each case: "drafter" owns the draft and has base 3, "behind" has base 2,
    // "level" already has the new revision 4, and "asking" has an old base but is not
    // review-ready. No first "state" step is written for them, so every step found later comes
    // from the harness run.
    for (const auto& [id, state, base] : {std::tuple{"drafter", "review_ready", 3}, std::tuple{"behind", "review_ready", 2},
                                          std::tuple{"level", "review_ready", 4}, std::tuple{"asking", "needs_input", 2}})
      db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,"
                 "target_count,state,reason,budget_json,usage_json,created_at,updated_at) VALUES(?,'p','g',?,'[]','[]',3,"
                 "?,'r',?,?,'2024-05-01T10:00:00+00:00','2024-05-01T10:00:00+00:00')")
          .bind(1, id)
          .bind(2, base)
          .bind(3, state)
          .bind(4, kTaskBudgetJson)
          .bind(5, kTaskUsageJson)
          .run();
    // The draft's revision column is not named and takes the table's default, which has to match
    // expectedDraftRevision 1 in the request.
    db.exec("INSERT INTO drafts(id,project_id,task_id,title,base_revision,state,summary,created_at,updated_at) VALUES"
            "('d','p','drafter','精选',3,'pending','s','2024-05-01T10:00:00+00:00','2024-05-01T10:00:00+00:00');"
            "INSERT INTO draft_items VALUES('d','A','keep',0,'开篇'),('d','B','reject',1,'模糊'),('d','C','keep',2,'收尾')");
  }
  {
    HarnessProcess h(home.path());
    // Nested braces become an object when every element is a pair starting with a string, and an
    // array otherwise, so the three photo ids form an array. They name all items of the draft in
    // their new order.
    const json::Value line = {
        {"id", 1},
        {"cmd", "execute_gui_command"},
        {"args",
         {{"request",
           {{"commandId", "cmd-1"},
            {"projectId", "p"},
            {"expectedProjectRevision", 3},
            {"causationId", nullptr},
            {"idempotencyKey", "key-1"},
            {"command", {{"type", "UpdateDraft"}, {"draftId", "d"}, {"expectedDraftRevision", 1},
                         {"orderedPhotoIds", {"C", "A", "B"}}}}}}}}};
    h.send(json::canonical(line));
    const json::Value reply = h.reply_to(1);
    // EXPECT lets the test go on to close the input and wait for the process even when the reply
    // is wrong.
    EXPECT_EQ(reply["resolve"]["ok"], true) << reply.dump();
    EXPECT_EQ(reply["resolve"]["revision"], 4) << reply.dump();
    h.close_input();
    h.rest();
    ASSERT_EQ(h.wait_exit(), 0) << h.error_output();
  }
  // Positions are numbered again from 0 while action and rationale move with their photo: C goes
  // from 2 to 0, A from 0 to 1 and B from 1 to 2.
  EXPECT_EQ(scalar("SELECT group_concat(photo_id || ':' || proposed_action || ':' || position || ':' || rationale, ' ') "
                   "FROM (SELECT * FROM draft_items WHERE draft_id='d' ORDER BY position)"),
            "C:keep:0:收尾 A:keep:1:开篇 B:reject:2:模糊");
  // Even the task that owns the edited draft becomes stale, because its base 3 is no longer the
  // project's revision.
  EXPECT_EQ(scalar("SELECT group_concat(id || '=' || state, ' ') FROM (SELECT * FROM agent_tasks ORDER BY id)"),
            "asking=needs_input behind=stale drafter=stale level=review_ready");
  // The query has no filter, so exactly two steps exist and nothing was logged for "level" or
  // "asking".
  EXPECT_EQ(scalar("SELECT group_concat(task_id || body_json || summary, ' ') FROM (SELECT * FROM agent_steps ORDER BY task_id)"),
            R"(behind{"from":"review_ready","to":"stale"}正式项目已更新，草案需重新比较基线 )"
            R"(drafter{"from":"review_ready","to":"stale"}正式项目已更新，草案需重新比较基线)");
  EXPECT_EQ(scalar("SELECT reason FROM agent_tasks WHERE id='behind'"), "正式项目已更新，草案需重新比较基线");
}

}  // namespace

}  // namespace agent_recovery_test
