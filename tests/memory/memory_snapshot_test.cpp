// The memory scope of a task as it is now: the effective cross-project switch, the source
// projects, the scope snapshot and the check that a task's bound scope still holds.
#include <gtest/gtest.h>

#include "agent/store.h"
#include "memory/scope/memory_snapshot.h"
#include "store/json_text.h"
#include "support/project_store.h"

namespace memory_snapshot_test {

using namespace halvesta;
using namespace halvesta::agent;
using halvesta::testing::ProjectStore;

namespace {

// Each test starts with projects p and q and a running task t in p. The helpers write settings,
// journal and step rows directly, so a test controls exactly what the scope functions read back,
// and the database is the only thing that carries state from one step to the next.
class MemorySnapshotTest : public ::testing::Test {
 protected:
  MemorySnapshotTest() {
    db_.add_project("p");
    db_.add_project("q");
    db_.add_task("p", "t", "running", 1);
  }
  // The counter supplies the last digit of the date, so each change gets a new time. With a fixed
  // 0 before it, the date stays well formed only up to nine changes per test; the switch table
  // test below makes seven.
  void switch_row(int on) {
    db_.exec("INSERT OR REPLACE INTO memory_scope_settings VALUES('local'," + std::to_string(on) +
             ",'2026-01-0" + std::to_string(++changes_) + "T00:00:00+00:00')");
  }
  // The text in enabled is spliced in as a bare JSON literal, so pass true or false without
  // quotes. The row is filed under q, while the tests also ask about p, because the switch is not
  // a setting of one project.
  void switch_journal(const char* enabled) {
    db_.exec("INSERT INTO memory_commands VALUES('s" + std::to_string(++changes_) +
             "','q','f','{\"type\":\"SetCrossProjectMemory\",\"enabled\":" + enabled +
             "}',1,'{}','2026-01-01T00:00:00+00:00')");
  }
  // Stores the binding as a step of task t, which is where validate looks for it. Only t can be
  // bound this way.
  void bind(const memory_scope::Binding& b) {
    db_.exec("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('t','author_memory_binding','" +
             store::encode(memory_scope::value(b)) + "','绑定','2026-01-01T00:00:00+00:00')");
  }
  // Turns the outcome into one comparable string, the error code and message or "accepted". It
  // takes its own lease, and the tests end theirs before calling it. Exceptions other than
  // AppError pass through and fail the test.
  std::string refusal(const std::function<void(store::Lease&)>& work) {
    store::Lease db = db_.store().lease();
    try {
      work(db);
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return "accepted";
  }
  ProjectStore db_;
  int changes_ = 0;
};

}  // namespace

TEST_F(MemorySnapshotTest, TheSwitchNeedsBothTheRowAndTheJournal) {
  // Of the five combinations only row 1 with a journaled true switches on. A row of 1 whose
  // journal says false stays off, so neither source can grant access alone.
  struct Case {
    int row;  // -1: no row
    const char* journal;  // nullptr: none
    bool on;
  } cases[] = {{-1, nullptr, false}, {1, nullptr, false}, {0, "true", false}, {1, "false", false}, {1, "true", true}};
  for (const Case& c : cases) {
    db_.exec("DELETE FROM memory_scope_settings; DELETE FROM memory_commands;");
    if (c.row >= 0) switch_row(c.row);
    if (c.journal) switch_journal(c.journal);
    store::Lease db = db_.store().lease();
    const memory_scope::Settings s = memory_scope::settings(db);
    EXPECT_EQ(s.crossProjectEnabled, c.on) << c.row << " " << (c.journal ? c.journal : "none");
    // The time comes from the row alone and is filled in even where the effective switch is off.
    EXPECT_EQ(s.updatedAt.empty(), c.row < 0);
    // The epoch counts journaled changes whichever way they went: a journaled false also gives 1,
    // and a row without a journal entry gives 0.
    EXPECT_EQ(memory_scope::grant_epoch(db), c.journal ? 1 : 0);
  }
}

TEST_F(MemorySnapshotTest, SnapshotOfALocalMockTaskWithoutMemory) {
  store::Lease db = db_.store().lease();
  const memory_scope::Binding b = memory_scope::snapshot(db, "p", "mock");
  EXPECT_EQ(b.version, 1);
  EXPECT_FALSE(b.crossProject);
  // Spells out everything the fingerprint covers. Adding, renaming or dropping a key here would
  // make bindings that are already stored stop matching.
  EXPECT_EQ(b.fingerprint,
            store::fingerprint(json::parse(R"({"epoch":0,"grant":{"crossProjectEnabled":false,"updatedAt":""},)"
                                           R"("provider":"mock","sources":[],"targetLocal":true})")));
  // A task without a stored binding may go on while the switch was never changed.
  EXPECT_FALSE(memory_scope::validate(db, "t", "p", "mock"));
}

TEST_F(MemorySnapshotTest, CrossProjectOnlyForLocalMockTasks) {
  switch_row(1);
  switch_journal("true");
  store::Lease db = db_.store().lease();
  EXPECT_TRUE(memory_scope::may_use_author(db, "p", "mock"));
  EXPECT_TRUE(memory_scope::snapshot(db, "p", "mock").crossProject);
  // The project itself is not among its own sources.
  EXPECT_EQ(memory_scope::sources(db, "p"), std::vector<std::string>{"q"});
  EXPECT_FALSE(memory_scope::may_use_author(db, "p", "openai"));
  EXPECT_FALSE(memory_scope::snapshot(db, "p", "openai").crossProject);
  // A promotion that is still pending is enough: p loses cross-project use and its list of sources
  // at once, with the switch still on.
  db.exec("INSERT INTO v2_promotions VALUES('v','p','u','pending',1,'{}','x','x')");
  EXPECT_FALSE(memory_scope::may_use_author(db, "p", "mock"));
  EXPECT_TRUE(memory_scope::sources(db, "p").empty());
}

TEST_F(MemorySnapshotTest, BoundScopeHoldsUntilItChanges) {
  switch_row(1);
  switch_journal("true");
  // Declared outside the block so that the lease ends before bind writes through the store.
  memory_scope::Binding bound;
  {
    store::Lease db = db_.store().lease();
    bound = memory_scope::snapshot(db, "p", "mock");
  }
  bind(bound);
  EXPECT_EQ(refusal([](store::Lease& db) { EXPECT_TRUE(memory_scope::validate(db, "t", "p", "mock")); }), "accepted");
  // New evidence at the top of a source project changes a cross-project scope.
  db_.exec("INSERT INTO preference_evidence(project_id,kind,detail_json,dedup_key,created_at) VALUES('q','note','{}','k','x')");
  // The result is ignored here because a changed scope is reported by throwing, not by returning
  // false.
  EXPECT_EQ(refusal([](store::Lease& db) { memory_scope::validate(db, "t", "p", "mock"); }),
            "MEMORY_SCOPE_CHANGED 作者记忆授权或来源已变化，请基于当前记忆重新委托");
  // A task without a stored binding meets a switch that was changed.
  db_.add_task("q", "old", "paused", 1);
  EXPECT_EQ(refusal([](store::Lease& db) { memory_scope::validate(db, "old", "q", "mock"); }),
            "MEMORY_SCOPE_CHANGED 作者记忆授权或来源已变化，请基于当前记忆重新委托");
}

TEST_F(MemorySnapshotTest, AtMostOneHundredSourceProjects) {
  // With q these make exactly 100, the largest number allowed. If the deleted or the promoted
  // project below were counted, the total would be 101 and the call would throw.
  for (int i = 0; i < 99; ++i) db_.add_project("s" + std::to_string(100 + i));
  // Deleted and promoted projects are no sources.
  db_.add_project("deleted");
  db_.exec("UPDATE projects SET deleted_at='x' WHERE id='deleted'");
  db_.add_project("shared");
  db_.exec("INSERT INTO v2_promotions VALUES('v','shared','u','completed',1,'{}','x','x')");
  {
    store::Lease db = db_.store().lease();
    const std::vector<std::string> ids = memory_scope::sources(db, "p");
    EXPECT_EQ(ids.size(), 100u);  // q and the 99
    EXPECT_EQ(ids.front(), "q");
  }
  // The 101st source makes the whole call fail; the list is not cut to 100.
  db_.add_project("z");
  EXPECT_EQ(refusal([](store::Lease& db) { memory_scope::sources(db, "p"); }),
            "MEMORY_SCOPE_LIMIT 本地来源项目超过 100 个；请关闭跨项目记忆后重新委托");
}

TEST_F(MemorySnapshotTest, RevisionCountsChangedJournalRowsOfTheProject) {
  db_.exec(
      "INSERT INTO memory_commands VALUES('a','p','f','{}',1,'{}','x'),('b','p','f','{}',0,'{}','x'),"
      "('c','q','f','{}',1,'{}','x'),('d','p','f','{}',1,'{}','x')");
  store::Lease db = db_.store().lease();
  // Rows a and d count. Row b is marked unchanged and c belongs to q. A project without rows gives
  // 0, not an error.
  EXPECT_EQ(memory_scope::revision(db, "p"), 2);
  EXPECT_EQ(memory_scope::revision(db, "none"), 0);
}

}  // namespace memory_snapshot_test
