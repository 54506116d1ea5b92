#pragma once
// The per-board operation log (`canvas_op_log`): every undoable change a canvas command makes
// appends one row, and undo and redo take back or repeat one whole command group of rows. All
// of it runs inside the caller's open write transaction and never commits: a failure leaves the
// caller to roll back, so no half-restored group ever stays.
#include <string>
#include <string_view>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::canvas {

// Appends a live row (its `command_group` NULL until the pipeline stamps it) with the compact
// canonical text of `op_data` and `undo_data`, after discarding the board's redo stack: every
// undone row of the board becomes discarded.
void log_canvas_op(store::Lease& tx, std::string_view project_id, std::string_view board_id,
                   std::string_view op_type, const json::Value& op_data, const json::Value& undo_data);

// Undoes (`redo` false: the group of the newest live or redone row, newest row first) or redoes
// (`redo` true: the group of the oldest undone row whose redo was not thrown away, oldest first)
// one group of the board. False when there is nothing to undo or redo. Fails with "CONFLICT"
// "无法恢复此操作" for stored data that is not JSON, "CONFLICT" "节点已变化或锁定，无法恢复此操作"
// for a guarded write that changes no row or a malformed entry, and as `apply_history` does.
bool restore_history_group(store::Lease& tx, std::string_view board_id, bool redo);

// Reverses or repeats one row. "NOT_IMPLEMENTED" "此历史操作尚不支持恢复" for an op type without
// a restore rule (also "editorial_merge" while no merge restorer is wired).
void apply_history(store::Lease& tx, std::string_view board_id, std::string_view op_type,
                   const json::Value& undo_data, bool redo);

// Restoring an adopted merge belongs to the review subsystem, above this one: start-up wires its
// implementation here. It gets the row's whole merge record and the direction.
class MergeRestorer {
 public:
  virtual ~MergeRestorer() = default;
  virtual void restore_merge(store::Lease& tx, std::string_view board_id, const json::Value& merge_record,
                             bool redo) const = 0;
};
// Wires the process's merge restorer (nullptr: none). It must outlive every canvas command.
void set_merge_restorer(const MergeRestorer* restorer);

}  // namespace halvesta::canvas
