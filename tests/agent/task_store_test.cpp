// The agent task store: the task row, the state machine, model-wait settlement, stale marking,
// draft items and their reordering, and the promotion gate and proposal view the formal write paths call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <set>

#include "agent/drafts.h"
#include "agent/store.h"
#include "base/time.h"
#include "bridges/records/proposals.h"
#include "engine/promotion/promotion.h"
#include "support/project_store.h"

namespace task_store_test {

using namespace halvesta;
using halvesta::testing::ProjectStore;

// The base revision is compared for inequality: against 8, both 7 and 9 go stale. A running task
// on base 1 is left alone, as is a review_ready task of another project.
TEST(MarkStaleTest, OnlyReviewReadyTasksOnAnotherBaseBecomeStaleWithTheirStep) {
  ProjectStore ps;
  ps.add_project("p");
  ps.add_project("other");
  ps.add_task("p", "old", "review_ready", 7);
  ps.add_task("p", "current", "review_ready", 8);
  ps.add_task("p", "ahead", "review_ready", 9);
  ps.add_task("p", "running", "running", 1);
  ps.add_task("other", "elsewhere", "review_ready", 1);
  {
    store::Lease db = ps.store().lease();
    store::Transaction tx(db);
    agent::mark_stale(db, "p", 8);
    tx.commit();
  }
  EXPECT_EQ(ps.scalar("SELECT group_concat(id || ':' || state, ',') FROM (SELECT id,state FROM agent_tasks ORDER BY id)"),
            "ahead:stale,current:review_ready,elsewhere:review_ready,old:stale,running:running");
  EXPECT_EQ(ps.scalar("SELECT reason FROM agent_tasks WHERE id='old'"), "正式项目已更新，草案需重新比较基线");
  // One step each for "old" and "ahead"; the three tasks left alone log nothing.
  EXPECT_EQ(ps.scalar("SELECT COUNT(*) FROM agent_steps"), "2");
  EXPECT_EQ(ps.scalar("SELECT kind || '|' || body_json || '|' || summary FROM agent_steps WHERE task_id='old'"),
            "state|{\"from\":\"review_ready\",\"to\":\"stale\"}|正式项目已更新，草案需重新比较基线");

  // Nothing left to mark writes nothing.
  {
    store::Lease db = ps.store().lease();
    agent::mark_stale(db, "p", 8);
  }
  EXPECT_EQ(ps.scalar("SELECT COUNT(*) FROM agent_steps"), "2");
}

TEST(DraftItemsTest, ReplacedItemsReadBackInPositionOrder) {
  ProjectStore ps;
  ps.add_project("p");
  ps.add_photos("p", {"a", "b", "c"});
  ps.add_task("p", "t", "review_ready", 1);
  ps.exec("INSERT INTO drafts VALUES('d','p','t','draft',1,1,'pending','s','x','x')");
  store::Lease db = ps.store().lease();
  // The items are passed in the order 0, 2, 1, so reading them back as c, b, a proves a sort by
  // position and not by insertion.
  agent::replace_items(db, "d", {{"c", "keep", 0, "first"}, {"a", "reject", 2, ""}, {"b", "undecided", 1, "r"}});
  EXPECT_THAT(agent::items(db, "d"),
              ::testing::ElementsAre(agent::DraftItem{"c", "keep", 0, "first"}, agent::DraftItem{"b", "undecided", 1, "r"},
                                     agent::DraftItem{"a", "reject", 2, ""}));
  // The call replaces the whole set: b and c disappear because they are not in the new list.
  agent::replace_items(db, "d", {{"a", "keep", 0, ""}});
  EXPECT_THAT(agent::items(db, "d"), ::testing::ElementsAre(agent::DraftItem{"a", "keep", 0, ""}));
  EXPECT_TRUE(agent::items(db, "missing").empty());
}

// A completed promotion outranks the rest, then one still under way, and aborted or failed ones
// count for nothing. So completed plus pending is Shared, and pending plus failed is Promoting.
TEST(PromotionGateTest, StateFollowsTheCountingPromotions) {
  struct Case {
    std::vector<std::string> states;
    agent::PromotionState expected;
  } cases[] = {
      {{}, agent::PromotionState::Local},
      {{"aborted", "failed"}, agent::PromotionState::Local},
      {{"verifying"}, agent::PromotionState::Promoting},
      {{"pending", "failed"}, agent::PromotionState::Promoting},
      {{"completed", "pending"}, agent::PromotionState::Shared},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh store for each case keeps the promotions of one case from deciding the next.
    ProjectStore ps;
    ps.add_project("p");
    ps.add_project("q");
    // A completed promotion in project q sits beside each case. If the lookup ignored the project,
    // even the empty case would come out as Shared.
    ps.exec("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
            "VALUES('other','q','me','completed',1,'x','x')");
    int rev = 0;
    for (const auto& s : c.states) {
      // Each promotion gets its own number, which serves both as the id suffix and as
      // from_revision.
      ++rev;
      ps.exec("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
              "VALUES('r" + std::to_string(rev) + "','p','me','" + s + "'," + std::to_string(rev) + ",'x','x')");
    }
    store::Lease db = ps.store().lease();
    // n++ puts the index of the case in a failure message, since the cases have no names.
    SCOPED_TRACE(n++);
    EXPECT_EQ(agent::local_state(db, "p"), c.expected);
  }
  EXPECT_EQ(agent::as_str(agent::PromotionState::Promoting), "local-promoting");
  AppError refusal = agent::authority_mismatch();
  EXPECT_EQ(refusal.code(), "AUTHORITY_MISMATCH");
  EXPECT_FALSE(refusal.retriable());
}

// Operation z is inserted before a, so sorting by operation id would swap the two and fail the
// checks below.
TEST(ProposalViewTest, ReadsOperationsInStoredOrderAndAMissingProposalIsADatabaseError) {
  ProjectStore ps;
  ps.add_project("p");
  ps.add_photos("p", {"a", "b"});
  ps.exec("INSERT INTO proposals(id,project_id,author,title,base_revision,state,approval_nonce,created_at,updated_at) "
          "VALUES('pr','p','me','t',3,'submitted','n','c','u');"
          "INSERT INTO proposal_operations VALUES('pr','z','b','add',0,'why');"
          "INSERT INTO proposal_operations(proposal_id,operation_id,photo_id,op) VALUES('pr','a','a','remove');");
  store::Lease db = ps.store().lease();
  agent::Proposal p = agent::view_tx(db, "pr");
  EXPECT_EQ(p.project_id, "p");
  EXPECT_FALSE(p.task_id);
  // The insert names no revision, so 1 is the value a new proposal starts with; it is separate
  // from the base revision 3.
  EXPECT_EQ(p.revision, 1);
  EXPECT_EQ(p.state, "submitted");
  ASSERT_EQ(p.operations.size(), 2u);
  EXPECT_EQ(p.operations[0].operation_id, "z");
  EXPECT_EQ(p.operations[0].to_index, 0);
  // Index 0 is a real position and has to stay distinct from the absent index of the remove
  // operation below.
  EXPECT_EQ(p.operations[1].op, "remove");
  EXPECT_FALSE(p.operations[1].to_index);
  // The second insert names no reason, and the view gives an empty string for it.
  EXPECT_EQ(p.operations[1].reason, "");
  try {
    agent::view_tx(db, "nope");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "DATABASE");
    // A missing proposal surfaces as the database layer's no-row error and not as NOT_FOUND, so
    // callers cannot tell it by that code.
    EXPECT_EQ(e.message(), "本地数据库操作失败：no rows returned by a query that expected to return at least one row");
  }
}

// ---- the task row, the state machine and model-wait settlement ----

namespace {

using halvesta::testing::kTaskBudgetJson;

// One value of a query on a lease the test already holds.
std::string scalar(store::Lease& db, const std::string& sql) {
  auto st = db.prepare(sql);
  st.require_row();
  // SQL NULL becomes the word NULL, which keeps it apart from an empty string.
  if (st.is_null_at(0)) return "NULL";
  // The column type is checked at run time, so tests can compare counts and texts alike as
  // strings.
  return sqlite3_column_type(st.raw(), 0) == SQLITE_INTEGER ? std::to_string(st.int64_at(0)) : st.text_at(0);
}

// Turns an outcome into one comparable string: the code, a space and the message, or "none" when
// nothing was thrown. An exception that is not an AppError passes through and fails the test.
std::string error_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "none";
}

// Two projects allow two executing tasks at once, one in each, which the store's one-per-project
// rule would otherwise refuse.
class TaskRows : public ::testing::Test {
 protected:
  TaskRows() {
    ps.add_project("p");
    ps.add_project("q");
  }
  // Takes a lease of its own and gives it back on return. Tests that hold a lease call agent::load
  // on it directly.
  agent::Task load(const std::string& id) {
    store::Lease db = ps.store().lease();
    return agent::load(db, id);
  }
  ProjectStore ps;
};

TEST_F(TaskRows, LoadReadsEveryColumnAndSaveWritesTheTenChangeableOnes) {
  // Target counts are fixed at creation (a trigger refuses to change them).
  auto insert = [&](const std::string& id, const std::string& targets) {
    // targets is pasted in as SQL for two columns, target_count and canvas_target_count, so
    // "100,300" fills both and "40,NULL" leaves the second empty.
    ps.exec("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
            "canvas_target_count,state,reason,budget_json,usage_json,created_at,updated_at) VALUES('" + id +
            "','p','g',3,'[\"a\",\"b\"]','[\"b\"]'," + targets + ",'paused','r','" + kTaskBudgetJson + "','" +
            halvesta::testing::kTaskUsageJson + "','c','u')");
  };
  insert("canvas", "100,300");
  ps.exec("UPDATE agent_tasks SET memory_revision=9 WHERE id='canvas'");
  agent::Task t = load("canvas");
  // The canvas count takes precedence when present, giving 300 and not 100. The "plain" row
  // further down has none and falls back to 40.
  EXPECT_EQ(t.targetCount, 300u);
  EXPECT_EQ(t.memoryRevision, 9);
  EXPECT_EQ(t.allowedPhotoIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.selectedPhotoIds, std::vector<std::string>{"b"});
  EXPECT_EQ(t.budget.maxDurationSeconds, 600u);
  // The insert names no provider, elapsed time or final drafts, so these lines check what load
  // gives for columns the row left to their defaults.
  EXPECT_EQ(t.providerId, "mock");
  EXPECT_EQ(t.elapsedMs, 0u);
  EXPECT_TRUE(t.finalDraftIds.empty());
  EXPECT_FALSE(t.pending || t.question || t.answer || t.consentId);

  insert("plain", "40,NULL");
  EXPECT_EQ(load("plain").targetCount, 40u);

  t.state = "completed";
  t.reason = "done";
  t.usage.modelTurns = 2;
  t.elapsedMs = 1234;
  t.question = "q?";
  t.finalDraftIds = {"d1"};
  t.pending = agent::NeedsInputOutcome{"why?"};
  // A copy from before the save, used to show that save writes a new updated_at to the row without
  // touching the one in memory.
  const agent::Task before = t;
  {
    store::Lease db = ps.store().lease();
    store::Transaction tx(db);
    agent::save(db, t);
    t.reason = "second";
    agent::save(db, t);  // the later save holds
    tx.commit();
  }
  EXPECT_EQ(t.updatedAt, before.updatedAt);  // the value keeps what it was loaded with
  agent::Task back = load("canvas");
  EXPECT_NE(back.updatedAt, before.updatedAt);
  // The update time is the one field expected to differ, so it is levelled before the two tasks
  // are compared whole. The comparison includes the reason "second".
  back.updatedAt = t.updatedAt;
  EXPECT_EQ(back, t);
  EXPECT_EQ(ps.scalar("SELECT pending_json || ' ' || final_ids_json || ' ' || usage_json FROM agent_tasks WHERE id='canvas'"),
            R"({"kind":"needs_input","question":"why?"} ["d1"] {"modelTurns":2,"toolCalls":0,"inputEstimate":0,)"
            R"("outputEstimate":0,"cloudImages":0,"costMinorUsd":0})");
  // Clearing an optional must write SQL NULL over the earlier value. Leaving the column out of the
  // update would bring back the old question on the next load.
  t.pending.reset();
  t.question.reset();
  {
    store::Lease db = ps.store().lease();
    agent::save(db, t);
  }
  // Each IS NULL test gives 1 when true, and the two are joined as text, hence "11" and not 2.
  EXPECT_EQ(ps.scalar("SELECT (pending_json IS NULL) || (question IS NULL) FROM agent_tasks WHERE id='canvas'"), "11");

  // A project archived since still gives its tasks.
  ps.exec("UPDATE projects SET deleted_at='2026-02-01T00:00:00+00:00' WHERE id='p'");
  EXPECT_EQ(load("plain").id, "plain");
}

TEST_F(TaskRows, LoadAndSaveFailures) {
  ps.add_task("p", "a", "running", 1);
  ps.add_task("q", "b", "paused", 1);
  ps.add_task("q", "c", "paused", 1);
  // d already occupies project q as its executing task. That is what makes the later move of c to
  // queued collide.
  ps.add_task("q", "d", "running", 1);
  store::Lease db = ps.store().lease();
  EXPECT_EQ(error_of([&] { agent::load(db, "missing"); }), "NOT_FOUND 任务不存在");
  agent::Task ghost = agent::load(db, "b");
  ghost.id = "ghost";
  // Saving a task whose row does not exist raises no error, so a caller cannot use save to find
  // out whether the task is still there.
  EXPECT_EQ(error_of([&] { agent::save(db, ghost); }), "none");  // no row: nothing changes
  agent::Task b = agent::load(db, "b");
  b.state = "sleeping";
  // agent::save itself lets an unknown state through to the database, which refuses it. The first
  // 8 characters are the code DATABASE; the rest of the message is not pinned down.
  EXPECT_EQ(error_of([&] { agent::save(db, b); }).substr(0, 8), "DATABASE");
  agent::Task c = agent::load(db, "c");
  c.state = "queued";  // a second executing task of the project
  EXPECT_EQ(error_of([&] { agent::save(db, c); }).substr(0, 8), "DATABASE");

  // The column is damaged by direct SQL, so the error arises when load parses the JSON and comes
  // out as VALIDATION_ERROR, not DATABASE.
  db.exec(R"(UPDATE agent_tasks SET pending_json='{"kind":"needs_input"}' WHERE id='a')");
  EXPECT_EQ(error_of([&] { agent::load(db, "a"); }), "VALIDATION_ERROR 数据契约不合法：missing field `question`");
  // pending_json is cleared in the same statement, or load could still fail on the earlier damage
  // and hide the one under test.
  db.exec("UPDATE agent_tasks SET pending_json=NULL, allowed_ids_json='{}' WHERE id='a'");
  EXPECT_EQ(error_of([&] { agent::load(db, "a"); }),
            "VALIDATION_ERROR 数据契约不合法：invalid type: map, expected a sequence at line 1, column 2");
}

// completed, failed and cancelled have no row in the table, so no move leads out of them.
// needs_input, paused and interrupted go back to work through queued, not straight to running.
TEST(TaskStateMachine, AllowsExactlyTheTableOfMoves) {
  const std::map<std::string, std::set<std::string>> table = {
      {"queued", {"planning", "paused", "failed", "cancelled", "interrupted"}},
      {"planning", {"running", "paused", "failed", "cancelled", "interrupted"}},
      {"running", {"needs_input", "review_ready", "completed", "paused", "failed", "cancelled", "interrupted"}},
      {"needs_input", {"queued", "cancelled"}},
      {"paused", {"queued", "cancelled"}},
      {"interrupted", {"queued", "cancelled"}},
      {"review_ready", {"stale", "completed", "cancelled"}},
      {"stale", {"completed", "cancelled"}},
  };
  int pairs = 0, moves = 0;
  // The full cross product is tried, self-moves included, so a move added to the code without a
  // table row fails here.
  for (std::string_view from : agent::kTaskStates)
    for (std::string_view to : agent::kTaskStates) {
      ++pairs;
      const auto row = table.find(std::string(from));
      const bool expected = row != table.end() && row->second.contains(std::string(to));
      moves += expected;
      EXPECT_EQ(agent::allowed(from, to), expected) << from << " -> " << to;
    }
  // 11 states give 11 x 11 = 121 pairs. A state added to kTaskStates changes this count and forces
  // a look at the table.
  EXPECT_EQ(pairs, 121);
  // The rows hold 5 + 5 + 7 + 2 + 2 + 2 + 3 + 2 = 28 moves. The total is taken from the test's own
  // table, so it guards the table against accidental edits.
  EXPECT_EQ(moves, 28);
  EXPECT_FALSE(agent::allowed("unknown", "queued"));
}

TEST_F(TaskRows, TransitionSavesAndLogsOrRefusesWithoutWriting) {
  ps.add_task("p", "t", "running", 1);
  store::Lease db = ps.store().lease();
  agent::Task t = agent::load(db, "t");
  t.elapsedMs = 77;  // saved with the move, as it stands in memory
  agent::transition(db, t, "paused", "用户暂停；已完成操作保留");
  // One transition updates the state and the reason together, and the step's summary below is the
  // same text as the reason.
  EXPECT_EQ(scalar(db, "SELECT state || '|' || reason || '|' || elapsed_ms FROM agent_tasks WHERE id='t'"),
            "paused|用户暂停；已完成操作保留|77");
  EXPECT_EQ(scalar(db, "SELECT kind || '|' || body_json || '|' || summary FROM agent_steps"),
            R"(state|{"from":"running","to":"paused"}|用户暂停；已完成操作保留)");
  // From paused the table allows queued and cancelled, so these three are refused: the same state
  // again, a jump past the queue, and a state reached from review_ready.
  for (const char* to : {"paused", "running", "stale"}) {
    agent::Task before = t;
    EXPECT_EQ(error_of([&] { agent::transition(db, t, to, "x"); }), "INVALID_TRANSITION 任务当前状态不允许此操作");
    // The task in memory must be untouched too, or a later save would write a state the machine
    // had refused.
    EXPECT_EQ(t, before);
  }
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_steps"), "1");
  agent::transition(db, t, "queued", "");  // an empty summary is accepted
  EXPECT_EQ(scalar(db, "SELECT summary FROM agent_steps ORDER BY id DESC LIMIT 1"), "");
  // The step log refuses deletes as well as updates, so a test cannot tidy up steps between cases
  // and has to roll back or use a new store.
  EXPECT_EQ(error_of([&] { db.exec("DELETE FROM agent_steps"); }).rfind("DATABASE", 0), 0u);
  EXPECT_NE(error_of([&] { db.exec("UPDATE agent_steps SET summary='x'"); }).find("steps are append-only"),
            std::string::npos);
}

// Pins the present moment so that the charged waits come out as exact milliseconds.
class FixedClock final : public base::Clock {
 public:
  // The parse result is dereferenced without a check, so the text has to be a valid RFC 3339 time.
  explicit FixedClock(std::string_view at) : at_(*base::parse_rfc3339(at)) {}
  base::SysTime now() const override { return at_; }

 private:
  base::SysTime at_;
};

// The charge is the time since the round was sent, cut to what the budget has left and no lower
// than 0. With 3600 s allowed and 3,580,000 ms used, a 90 s wait is charged 20,000 ms. A task
// already at 4,000,000 ms is charged 0 and keeps its total, yet the settlement step is still
// written so the round counts as settled.
TEST_F(TaskRows, SettlementChargesOneUnansweredRoundWithinTheBudget) {
  const FixedClock clock("2026-03-01T10:01:30+00:00");  // 90 s after the round was sent
  const std::string sent = R"({"round":3,"startedAt":"2026-03-01T10:00:00+00:00"})";
  // In the "future" case 12:00+01:00 is 11:00 UTC, after the clock's 10:01:30, so the charge is 0
  // and not negative. Without an attempt the wait runs from updated_at, 08:30:00: 5,490,000 ms,
  // cut to the budget's 3,600,000.
  struct Case {
    const char* name;
    std::string state;
    std::uint32_t turns;
    bool pending;
    std::int64_t output;  // the turn-3 row's output estimate; -1 for no row
    bool settled;         // a "model_wait_settled" step for round 3 exists
    std::string attempt;  // the "model_attempt" body, none when empty
    std::uint64_t elapsed;
    std::string expected;  // the settlement step's body, or "" for none
    std::uint64_t elapsed_after;
  } cases[] = {
      // name, state, turns, pending, turn-3 output (-1: no row), settled, attempt, elapsed, step, elapsed after
      {"charged", "running", 3, false, 0, false, sent, 10'000, R"({"chargedMs":90000,"round":3})", 100'000},
      {"capped", "running", 3, false, 0, false, sent, 3'580'000, R"({"chargedMs":20000,"round":3})", 3'600'000},
      {"over budget", "running", 3, false, 0, false, sent, 4'000'000, R"({"chargedMs":0,"round":3})", 4'000'000},
      {"future", "running", 3, false, 0, false, R"({"round":3,"startedAt":"2026-03-01T12:00:00+01:00"})", 10'000,
       R"({"chargedMs":0,"round":3})", 10'000},
      {"no attempt: updatedAt, capped", "running", 3, false, 0, false, "", 0, R"({"chargedMs":3600000,"round":3})",
       3'600'000},
      {"paused", "paused", 3, false, 0, false, sent, 10'000, "", 10'000},
      {"queued", "queued", 3, false, 0, false, sent, 10'000, "", 10'000},
      {"needs input", "needs_input", 3, false, 0, false, sent, 10'000, "", 10'000},
      {"pending outcome", "running", 3, true, 0, false, sent, 10'000, "", 10'000},
      {"no round", "running", 0, false, 0, false, sent, 10'000, "", 10'000},
      {"answered", "running", 3, false, 12, false, sent, 10'000, "", 10'000},
      {"no reservation", "running", 3, false, -1, false, sent, 10'000, "", 10'000},
      {"already settled", "running", 3, false, 0, true, sent, 10'000, "", 10'000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(n++);
    // The row is added as paused and stays so once the transaction is rolled back, so later cases
    // can add theirs to the same project.
    ps.add_task("p", id, "paused", 1);
    store::Lease db = ps.store().lease();
    store::Transaction tx(db);
    // A task as the run loop leaves it; the budget allows 3600 s.
    db.prepare("UPDATE agent_tasks SET budget_json=replace(budget_json,'\"maxDurationSeconds\":600',"
               "'\"maxDurationSeconds\":3600'),updated_at='2026-03-01T08:30:00+00:00' WHERE id=?")
        .bind(1, id)
        .run();
    agent::Task t = agent::load(db, id);
    // State, turns and elapsed time are set on the value alone. settle_waiting judges the task it
    // is handed, and its save then carries these fields to the row.
    t.state = c.state;
    t.usage.modelTurns = c.turns;
    t.elapsedMs = c.elapsed;
    if (c.pending) t.pending = agent::NoActionOutcome{"r"};
    // The name turn-3 ties the usage row to modelTurns 3. An output of 0 marks a round reserved
    // but not answered; 12 means an answer came, and no row means nothing was reserved. Neither of
    // those two is charged.
    if (c.output >= 0)
      db.prepare("INSERT INTO model_usage VALUES(?,'turn-3',10,?,0,0)").bind(1, id).bind(2, c.output).run();
    if (!c.attempt.empty()) agent::step(db, id, "model_attempt", json::parse(c.attempt), "发起一轮模型请求");
    // A settlement step for the same round blocks a second charge, so settling again after a retry
    // cannot bill the wait twice.
    if (c.settled) agent::step(db, id, "model_wait_settled", json::Value{{"chargedMs", 5}, {"round", 3}}, "s");
    // The count stands in for the highest step id, which works while ids run from 1 without gaps.
    // The query below then skips the settlement planted for the "already settled" case.
    const std::int64_t steps_before = std::stoll(scalar(db, "SELECT COUNT(*) FROM agent_steps"));
    agent::settle_waiting(db, t, "暂停/取消前结算未完成等待", clock);
    // Settling charges time but does not move the task; pausing or cancelling is a separate step
    // for the caller.
    EXPECT_EQ(t.state, c.state);
    EXPECT_EQ(t.elapsedMs, c.elapsed_after);
    auto st = db.prepare("SELECT body_json,summary FROM agent_steps WHERE task_id=? AND id>? AND kind='model_wait_settled'");
    st.bind(1, id).bind(2, steps_before);
    if (c.expected.empty()) {
      EXPECT_FALSE(st.step());
      // The old update time shows that the task row was not saved at all, not merely that the
      // elapsed time stayed equal.
      EXPECT_EQ(scalar(db, "SELECT updated_at FROM agent_tasks WHERE id='" + id + "'"), "2026-03-01T08:30:00+00:00");
    } else {
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.text_at(0), c.expected);
      EXPECT_EQ(st.text_at(1), "暂停/取消前结算未完成等待");
      EXPECT_EQ(scalar(db, "SELECT elapsed_ms FROM agent_tasks WHERE id='" + id + "'"), std::to_string(c.elapsed_after));
    }
    // Rolled back: each case's task is the project's one executing task.
  }
}

TEST_F(TaskRows, ASendTimeThatIsNotATimeCannotBeSettled) {
  ps.add_task("p", "t", "running", 1);
  store::Lease db = ps.store().lease();
  agent::Task t = agent::load(db, "t");
  // With the turn count, the zero-output row and the attempt for round 1 in place, the other
  // conditions for a charge are met. The unreadable start time is then what stops it.
  t.usage.modelTurns = 1;
  db.exec("INSERT INTO model_usage VALUES('t','turn-1',10,0,0,0)");
  agent::step(db, "t", "model_attempt", json::Value{{"round", 1}, {"startedAt", "yesterday"}}, "s");
  const agent::Task before = t;
  EXPECT_EQ(error_of([&] { agent::settle_waiting(db, t, "s"); }), "RECOVERY_ERROR 尝试时间无效，不能重用预算");
  // The error comes before any change to the task, and the one step in the log is the attempt
  // planted above. Falling back to updatedAt is for a missing attempt, not for an unreadable one.
  EXPECT_EQ(t, before);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_steps"), "1");
}

TEST(DraftReorder, KeepsActionsAndRationalesAndNeedsEveryPhoto) {
  // The positions are renumbered from the new order: C moves from 2 to 0, A from 0 to 1 and B from
  // 1 to 2, while action and rationale travel with the photo.
  const std::vector<agent::DraftItem> current = {{"A", "keep", 0, "a"}, {"B", "reject", 1, "b"}, {"C", "keep", 2, "c"}};
  EXPECT_EQ(agent::reorder(current, {"C", "A", "B"}),
            (std::vector<agent::DraftItem>{{"C", "keep", 0, "c"}, {"A", "keep", 1, "a"}, {"B", "reject", 2, "b"}}));
  // The lists are one short, one with an unknown photo, one with a duplicate and one too long.
  // {"C", "A", "A"} has the right length and known ids, so checking those two things alone would
  // let B drop out of the draft.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"C", "A"}, {"C", "A", "D"}, {"C", "A", "A"}, {"C", "A", "B", "D"}})
    EXPECT_EQ(error_of([&] { agent::reorder(current, bad); }), "VALIDATION_ERROR 编辑草案顺序须包含全部条目");
}

}  // namespace

}  // namespace task_store_test
