#pragma once
// The grant row of a task, as checkpoints pin it. Tasks delegated without a grant row have none.
#include <optional>
#include <string_view>

#include "agent/types.h"
#include "store/db.h"

namespace halvesta::agent::task_scope {

// The task's stored grant, parsed; none without a grant row. A text that does not parse is
// `contract_error`.
std::optional<json::Value> stored(store::Lease& db, std::string_view task_id);

// JSON null for a task without a grant row, else the fingerprint of its grant (a JSON text).
json::Value binding(store::Lease& db, const Task& task);

}  // namespace halvesta::agent::task_scope
