#pragma once
// The creative continuation of a task and its creative binding, as checkpoints pin them.
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "store/db.h"

namespace halvesta::agent::creative {

// JSON null without a "creative_continuation" message, else its body parsed (`contract_error`
// when it does not parse).
json::Value continuation(store::Lease& db, std::string_view task_id);

// JSON null when the task's grant does not list the tool "read_creative_context" (the default
// grant of a task without a grant row never does).
json::Value binding(store::Lease& db, const Task& task);

// The task's references drawn from its knowledge receipts: none until the creative context is built.
std::vector<json::Value> references(store::Lease& db, std::string_view task_id);

// The entity objects a knowledge tool's result names (photobooks, photographers, the two compared
// series); empty for other tools or shapes.
std::vector<json::Value> knowledge_entities(std::string_view tool, const json::Value& result);

}  // namespace halvesta::agent::creative
