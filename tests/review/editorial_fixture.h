#pragma once
// Editorial review rows written straight into the store as the canvas pipeline writes them: the
// audit row of a canvas command (its canonical request text) and the "editorial_merge" log row of
// an adopted merge or a revert; and an agent draft board with its owning task.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "canvas/canvas_commands.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/canvas_rows.h"
#include "support/project_store.h"

namespace halvesta::testing::editorial {

inline std::string uuid() { return base::uuid_v4(); }

// The audit row of a one-operation command on `board`; the operation's id.
inline std::string record_command(store::Lease& db, const std::string& project, const std::string& board,
                                  canvas::CanvasAction action, const std::string& command_id = uuid(),
                                  const std::string& op_id = uuid(),
                                  const std::string& created_at = "2026-01-02T10:00:00+00:00") {
  canvas::CanvasCommandRequest r;
  r.commandId = command_id;
  r.idempotencyKey = uuid();
  r.projectId = project;
  r.boardId = board;
  r.baseRevision = 1;
  r.operations.push_back({op_id, std::move(action)});
  db.prepare(
        "INSERT INTO canvas_command_events(command_id,idempotency_key,project_id,board_id,actor,base_revision,"
        "revision,request_json,receipt_json,created_at) VALUES(?,?,?,?,'human',1,1,?,'{}',?)")
      .bind(1, r.commandId)
      .bind(2, r.idempotencyKey)
      .bind(3, project)
      .bind(4, board)
      .bind(5, store::encode(canvas::to_json(r)))
      .bind(6, created_at)
      .run();
  return op_id;
}

// An "editorial_merge" log row stamped with its command id; its rowid.
inline std::int64_t log_merge(store::Lease& db, const std::string& project, const std::string& board,
                              const std::string& command_id, const std::string& op_data, bool undone = false,
                              const std::string& created_at = "2026-01-02T10:00:00+00:00") {
  db.prepare(
        "INSERT INTO canvas_op_log(id,project_id,board_id,op_type,op_data,undo_data,undone,created_at,command_group) "
        "VALUES(?,?,?,'editorial_merge',?,?,?,?,?)")
      .bind(1, uuid())
      .bind(2, project)
      .bind(3, board)
      .bind(4, op_data)
      .bind(5, op_data)
      .bind(6, undone ? 1 : 0)
      .bind(7, created_at)
      .bind(8, command_id)
      .run();
  return db.last_insert_rowid();
}

// An adopted merge of `draft` into `board`: its audit row and its log row.
inline std::string adopt(store::Lease& db, const std::string& project, const std::string& board,
                         const std::string& draft, const std::string& op_data) {
  const std::string command = uuid();
  canvas::ApplyEditorialChanges apply;
  apply.selection.draftId = draft;
  apply.selection.draftRevision = 1;
  apply.selection.targetBoardId = board;
  apply.selection.expectedTargetRevision = 1;
  apply.selection.selectedChangeIds = {"c1"};
  apply.simulationId = std::string(64, 'a');
  record_command(db, project, board, apply, command);
  log_merge(db, project, board, command, op_data);
  return command;
}

// A revert of `merge`: its audit row and its log row.
inline std::string revert(store::Lease& db, const std::string& project, const std::string& board,
                          const std::string& merge, bool undone = false) {
  const std::string command = uuid();
  record_command(db, project, board, canvas::RevertEditorialChanges{merge, std::string(64, 'b')}, command);
  log_merge(db, project, board, command,
            R"({"draftId":"d","draftRevision":1,"changes":[],"revertsCommandId":")" + merge +
                R"(","patches":[],"annotationPatches":[]})",
            undone);
  return command;
}

// A draft board of `project` made by `task` (in `state`), at `revision`.
inline void draft_board(ProjectStore& s, const std::string& project, const std::string& board,
                        const std::string& task, const std::string& state = "review_ready",
                        std::int64_t revision = 1) {
  s.add_task(project, task, state, 1);
  store::Lease db = s.store().lease();
  BoardRow row;
  row.id = board;
  row.project_id = project;
  row.owning_task_id = task;
  insert_board(db, row);
  db.prepare("INSERT INTO board_draft_tasks(board_id,task_id,created_at) VALUES(?,?,'2026-01-01T00:00:00+00:00')")
      .bind(1, board)
      .bind(2, task)
      .run();
  db.prepare("UPDATE boards SET revision=? WHERE id=?").bind(1, revision).bind(2, board).run();
}

}  // namespace halvesta::testing::editorial
