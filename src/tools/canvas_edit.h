#pragma once
// Editing a task's own draft board: moving and hiding nodes, connecting two nodes and adding
// editorial notes. Nothing is deleted (hiding sets `visible` 0), no node of any other board is
// touched, and the board revision rises through the node triggers only.
#include <string_view>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::canvas_edit {

// "move_nodes", "remove_nodes", "create_connector" and "add_editorial_note" on the engine's open
// transaction. The task's grant must list the tool ("PERMISSION_DENIED"
// "此任务没有执行这项操作的授权，请重新选择任务目标") and the board must be the task's own draft; any
// other name fails "PERMISSION_DENIED" "此任务不能执行该操作".
json::Value execute(store::Lease& db, const Task& task, std::string_view name, const json::Value& args);

}  // namespace halvesta::agent::canvas_edit
