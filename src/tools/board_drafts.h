#pragma once
// Draft boards of an agent task: the boards a canvas task writes instead of a person's board.
// "create_board_draft" makes one (a copy of the task's frozen canvas selection when it has one,
// every copy tied to its source node in the immutable origin tables), "place_photos_on_board"
// adds photo nodes, "get_board" shows the frozen source or an own draft. These writes go straight
// into the canvas tables, not through the canvas command pipeline: no operation log, audit row or
// operation id; the board revision rises through the node triggers only. All run on the engine's
// open transaction and never commit, roll back or open a savepoint.
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/json.h"
#include "canvas/canvas.h"
#include "store/db.h"

namespace halvesta::agent::canvas_edit {

// "create_board_draft", "place_photos_on_board" and "get_board"; any other name fails
// "PERMISSION_DENIED" "未知画布工具 <name>".
json::Value execute_canvas_tool(store::Lease& db, const Task& task, std::string_view name, const json::Value& args);

// The ownership rule of every board write of a task: exactly one board with this id, the task's
// project, state "draft" and the task as owner; else "PERMISSION_DENIED" "只能编辑当前任务拥有的画布草案"
// (a missing board, another project's, a person's and another task's draft alike).
void require_task_board(store::Lease& db, const Task& task, std::string_view board_id);

// One node as the model sees it: {"asset_id","can_inspect","children","content","height","id",
// "locked","photo_id","source_node_id","type","width","x","y","z"}; content and children as their
// stored JSON texts, a coordinate that is not finite as null.
json::Value canvas_node_view(const canvas::CanvasNode& node, const std::optional<std::string>& photo_id,
                             const std::optional<std::string>& source_node_id);

// A new draft board of the task: state "draft", the task its owner, its `board_draft_tasks` row;
// `now` is both times.
void insert_task_board(store::Lease& db, const Task& task, const std::string& id, const std::string& title,
                       const std::string& now);
// The statement that copies nodes onto a draft board, as visible or hidden rows, and one copy
// through it: the node's fields under a new id and board, the child list given, `now` both times.
store::Statement prepare_node_copy(store::Lease& db, bool visible);
void copy_node(store::Statement& insert, const std::string& id, const std::string& board_id,
               const canvas::CanvasNode& node, const std::optional<std::string>& children, const std::string& now);

// The next z-order of a board: one above its highest node, hidden nodes included; 1 when empty.
std::int64_t next_z_order(store::Lease& db, std::string_view board_id);

}  // namespace halvesta::agent::canvas_edit
