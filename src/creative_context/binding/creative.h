#pragma once
// The creative continuation of a task and its creative binding, as checkpoints pin them, and the
// prompt extension that conversations allowed to read earlier creative work run under.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "store/db.h"

namespace halvesta::agent::creative {

// A `DraftReference` as a value (keys ascending: "id", "kind", "revision"), the form every
// digest, lineage step and continuation record compares.
json::Value reference_value(const DraftReference& reference);
// Reads a reference from the object {"kind","id","revision"} (no other key) or the array
// [kind, id, revision]; anything else is `contract_error` with the reader's text.
DraftReference read_reference(const json::Value& value);

// JSON null without a "creative_continuation" message, else its body parsed (`contract_error`
// when it does not parse). The record {parentTaskId, reference, snapshotSha256, and the review
// digests and previews of the frozen context} is written once, when the task is created.
json::Value continuation(store::Lease& db, std::string_view task_id);

// The prompt extension (version "2.5") and its digest taken as a JSON string.
std::string_view prompt_extension();
std::string prompt_extension_sha256();

// The digest of the built-in knowledge material, which lives above this layer: start-up hands it
// over once. A creative binding asked for before that is refused ("NOT_IMPLEMENTED").
void set_knowledge_sha256(std::string digest);

// The checks that a task's frozen review contexts still match its continuation record; they live
// in the review subsystems above this layer, so start-up hands them over. Unwired, none is made.
void set_frozen_context_check(std::function<void(store::Lease&, std::string_view task_id)> check);

// JSON null when the task's grant does not list the tool "read_creative_context" (the default
// grant of a task without a grant row never does); else {"continuation": the task's continuation
// or null, "knowledgeSha256", "promptSha256": of the extension, "version": 1}.
json::Value binding(store::Lease& db, const Task& task);

}  // namespace halvesta::agent::creative
