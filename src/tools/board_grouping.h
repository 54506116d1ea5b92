#pragma once
// Grouping nodes of a task's draft board, and turning photos into a sequence draft whose visual
// evidence is recorded at once. Both run on the engine's open transaction.
#include <string_view>

#include "agent/recheck.h"
#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::canvas_edit {

// "group_nodes" and "create_sequence_draft"; any other name fails "PERMISSION_DENIED"
// "未知扩展工具 <name>". `dispatch` is the tool dispatcher the sequence draft's re-check evaluates
// with.
json::Value execute_canvas_tool_extended(store::Lease& db, const Task& task, std::string_view name,
                                         const json::Value& args, const recheck::Dispatch& dispatch);

}  // namespace halvesta::agent::canvas_edit
