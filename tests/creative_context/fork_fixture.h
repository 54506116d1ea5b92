#pragma once
// Two conversation tasks of "proj-1" that may read each other's drafts: the earlier "t0" (completed)
// and the current "t1" (running), both with photos p1..p4 in scope; selection drafts and boards
// written as the tools write them.
#include <string>
#include <vector>

#include "bridges/continuation_bridges.h"
#include "context_fixture.h"
#include "creative_context/parent_snapshot.h"
#include "store/json_text.h"

namespace halvesta::testing {

class ForkTest : public ContextTest {
 protected:
  ForkTest() {
    agent::continuation_bridges::wire();
    for (const char* id : {"t0", "t1"}) {
      add_task(id, {"p1", "p2", "p3", "p4"});
      converse(id, "owner-1");
    }
    db_.exec("UPDATE agent_tasks SET state='running' WHERE id='t1'");
    store::Lease db = db_.store().lease();
    for (const char* photo : {"p1", "p2", "p3"})
      insert_asset(db, std::string("as-") + photo, "proj-1", std::string(64, photo[1]), {photo});
  }

  void selection(const std::string& id, const std::string& owner, std::int64_t revision,
                 const std::vector<std::string>& photos) {
    store::Lease db = db_.store().lease();
    db.prepare("INSERT INTO drafts(id,project_id,task_id,title,base_revision,revision,state,summary,created_at,updated_at) "
               "VALUES(?,'proj-1',?,'挑选',3,?,'pending','先挑三张','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')")
        .bind(1, id)
        .bind(2, owner)
        .bind(3, revision)
        .run();
    std::int64_t position = 0;
    for (const std::string& photo : photos)
      db.prepare("INSERT INTO draft_items VALUES(?,?,'keep',?,'清楚')").bind(1, id).bind(2, photo).bind(3, position++).run();
  }
  // A board of "proj-1"; with `owner`, a draft of that task with its ownership row.
  void board(const std::string& id, const std::optional<std::string>& owner = std::nullopt,
             const std::string& state = "draft") {
    store::Lease db = db_.store().lease();
    insert_board(db, {.id = id, .project_id = "proj-1", .state = state, .owning_task_id = owner});
    if (owner)
      db.prepare("INSERT INTO board_draft_tasks VALUES(?,?,'2026-01-01T00:00:00+00:00')").bind(1, id).bind(2, *owner).run();
  }
  void node(NodeRow row) {
    store::Lease db = db_.store().lease();
    insert_node(db, row);
  }
  std::int64_t revision(const std::string& board) {
    return db_.scalar_int("SELECT revision FROM boards WHERE id='" + board + "'");
  }
  json::Value snapshot(const agent::DraftReference& ref, const std::string& task_id = "t1") {
    const agent::Task t = task(task_id);
    store::Lease db = db_.store().lease();
    return agent::context::parent_snapshot(db, t, ref);
  }
  // "CODE message" of a failing call, or "answered".
  template <class F>
  static std::string refusal(F&& call) {
    try {
      call();
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return "answered";
  }
};

}  // namespace halvesta::testing
