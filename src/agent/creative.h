#pragma once
// The creative continuation of a task and its creative binding, as checkpoints pin them, and the
// prompt extension that conversations allowed to read earlier creative work run under.
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "store/db.h"

namespace halvesta::agent::creative {

// JSON null without a "creative_continuation" message, else its body parsed (`contract_error`
// when it does not parse).
json::Value continuation(store::Lease& db, std::string_view task_id);

// The prompt extension (version "2.5") and its digest taken as a JSON string.
std::string_view prompt_extension();
std::string prompt_extension_sha256();

// The digest of the built-in knowledge material, which lives above this layer: start-up hands it
// over once. A creative binding asked for before that is refused ("NOT_IMPLEMENTED").
void set_knowledge_sha256(std::string digest);

// JSON null when the task's grant does not list the tool "read_creative_context" (the default
// grant of a task without a grant row never does); else {"continuation": the task's continuation
// or null, "knowledgeSha256", "promptSha256": of the extension, "version": 1}.
json::Value binding(store::Lease& db, const Task& task);

}  // namespace halvesta::agent::creative
