#pragma once
// The stored conversation context of a chat task, as checkpoints pin it.
#include <optional>
#include <string_view>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::tamsel_chat {

// The body of the task's first "conversation_context" message, parsed; none when the task is not a
// conversation. A body that does not parse as a JSON object is `contract_error`.
std::optional<json::Value> load(store::Lease& db, std::string_view task_id);

// JSON null without a conversation context, else the fingerprint of the context (a JSON text).
json::Value binding(store::Lease& db, std::string_view task_id);

// Appends `text` to the task's conversation as an assistant message.
void assistant(store::Lease& db, std::string_view task_id, std::string_view text);

}  // namespace halvesta::agent::tamsel_chat
