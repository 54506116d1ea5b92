#pragma once
// A project with a source board and an agent task's draft of it, written into the store as the
// board tools write them: the draft board owned by the task, its board_draft_tasks and
// board_draft_origins rows, each copied node with its board_draft_node_origins row whose
// base_json is the source node in the canvas writer's declared field order.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "canvas/canvas.h"
#include "canvas/canvas_commands.h"
#include "review/comparison.h"
#include "review/merge.h"
#include "store/json_text.h"
#include "support/canvas_rows.h"
#include "support/errors.h"
#include "support/project_store.h"

namespace halvesta::testing::review_fixture {

using canvas::CanvasNode;

inline CanvasNode node(std::string id, double x = 0, double y = 0, std::string type = "text") {
  CanvasNode n;
  n.id = std::move(id);
  n.nodeType = std::move(type);
  n.x = x;
  n.y = y;
  n.width = 100;
  n.height = 50;
  n.createdAt = "2026-01-01T10:00:00+00:00";
  n.updatedAt = n.createdAt;
  return n;
}

// The task's draft of `source`, as the board tools write it: every visible source node copied
// under the id "d-" + its id, child lists naming the copies, one origin row each whose
// base_json is the source node in the canvas writer's declared field order.
inline void fork_draft(store::Lease& db, const std::string& project, const std::string& task,
                       const std::string& source, const std::string& draft) {
  BoardRow b;
  b.id = draft;
  b.project_id = project;
  b.owning_task_id = task;
  insert_board(db, b);
  db.prepare("INSERT INTO board_draft_tasks(board_id,task_id,created_at) VALUES(?,?,'2026-01-01T10:00:00+00:00')")
      .bind(1, draft)
      .bind(2, task)
      .run();
  db.prepare(
        "INSERT INTO board_draft_origins(board_id,task_id,source_board_id,source_revision,snapshot_sha256,"
        "created_at) VALUES(?,?,?,(SELECT revision FROM boards WHERE id=?),?,'2026-01-01T10:00:00+00:00')")
      .bind(1, draft)
      .bind(2, task)
      .bind(3, source)
      .bind(4, source)
      .bind(5, std::string(64, 'a'))
      .run();
  store::Statement st = db.prepare("SELECT * FROM canvas_nodes WHERE board_id=? AND visible=1 ORDER BY z_order,id");
  st.bind(1, source);
  for (const CanvasNode& n : canvas::nodes_from(st)) {
    CanvasNode copy = n;
    copy.id = "d-" + n.id;
    copy.boardId = draft;
    if (n.childrenJson) {
      std::vector<std::string> kids = json::get_strings(json::parse(*n.childrenJson));
      for (std::string& k : kids) k = "d-" + k;
      copy.childrenJson = review::ids_text(kids);
    }
    review::write_node(db, draft, copy.id, &copy);
    std::string base;
    canvas::append_json(base, n);
    db.prepare("INSERT INTO board_draft_node_origins(node_id,board_id,source_node_id,base_json) VALUES(?,?,?,?)")
        .bind(1, copy.id)
        .bind(2, draft)
        .bind(3, n.id)
        .bind(4, base)
        .run();
  }
}

class Drafts : public ::testing::Test {
 protected:
  void SetUp() override {
    s.add_project("p");
    s.add_task("p", task, "review_ready", 1);
    store::Lease db = s.store().lease();
    BoardRow b;
    b.id = source;
    b.project_id = "p";
    b.state = "official";
    insert_board(db, b);
  }

  // A node written on the source board.
  void put(CanvasNode n, const std::string& board = "") {
    n.boardId = board.empty() ? source : board;
    store::Lease db = s.store().lease();
    review::write_node(db, n.boardId, n.id, &n);
  }
  CanvasNode source_node(const std::string& id) {
    store::Lease db = s.store().lease();
    store::Statement st = db.prepare("SELECT * FROM canvas_nodes WHERE id=?");
    st.bind(1, id);
    st.require_row();
    return canvas::node_from_row(st);
  }

  // The draft: a copy of every visible source node under the id "d-" + source id.
  void fork() {
    store::Lease db = s.store().lease();
    fork_draft(db, "p", task, source, draft);
  }
  // A new node on the draft (no origin row).
  void add(CanvasNode n) { put(std::move(n), draft); }
  void draft_sql(const std::string& sql) { s.exec(sql); }

  review::CanvasComparison compare() {
    store::Lease db = s.store().lease();
    return review::comparison_tx(db, "p", draft);
  }
  const review::CanvasChange& change(const review::CanvasComparison& c, const std::string& node_id) {
    for (const review::CanvasChange& ch : c.changes)
      if (ch.nodeId == node_id) return ch;
    ADD_FAILURE() << "no change for " << node_id;
    static review::CanvasChange none;
    return none;
  }
  std::int64_t revision(const std::string& board) {
    return s.scalar_int("SELECT revision FROM boards WHERE id='" + board + "'");
  }

  // One canvas command on `board` through the pipeline.
  canvas::CanvasReceipt run(canvas::CanvasAction action, const std::string& board = "") {
    canvas::CanvasCommandRequest r;
    r.commandId = base::uuid_v4();
    r.idempotencyKey = base::uuid_v4();
    r.projectId = "p";
    r.boardId = board.empty() ? source : board;
    r.baseRevision = revision(r.boardId);
    r.operations.push_back({base::uuid_v4(), std::move(action)});
    return canvas::execute_canvas(s.store(), {"p", true}, r);
  }
  // The refusal of a command as "CODE message".
  std::string refused(canvas::CanvasAction action, const std::string& board = "") {
    const store::AppError e = error_of([&] { run(std::move(action), board); });
    return e.code() + " " + e.message();
  }

  canvas::EditorialSelection selection(std::vector<std::string> ids) {
    canvas::EditorialSelection sel;
    sel.draftId = draft;
    sel.draftRevision = revision(draft);
    sel.targetBoardId = source;
    sel.expectedTargetRevision = revision(source);
    sel.selectedChangeIds = std::move(ids);
    return sel;
  }
  review::MergeSimulation simulate(const canvas::EditorialSelection& sel) {
    store::Lease db = s.store().lease();
    return review::simulate_tx(db, "p", sel);
  }
  std::string simulate_error(const canvas::EditorialSelection& sel) {
    const store::AppError e = error_of([&] { simulate(sel); });
    return e.code() + " " + e.message();
  }

  ProjectStore s;
  std::string task = "task-1";
  std::string source = base::uuid_v4();
  std::string draft = base::uuid_v4();
};

}  // namespace halvesta::testing::review_fixture
