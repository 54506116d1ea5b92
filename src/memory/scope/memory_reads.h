#pragma once
// The preference memories a task read: those its model rounds were given (the "memoryReads" of its
// model attempts) and those its retrieval tools returned, one record per memory checked against the
// memory as it stands now. Reads only, on the caller's connection.
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::creative {

// One record per memory id, in ascending id order: {kind "memory", label "creative_memory",
// memoryDisabled, memoryId, memoryStatus, memoryTextVersion ("verified", "changed", "unrecorded"
// or "source_unavailable"), origin, passage (the current statement only when verified),
// retrievals (only when a retrieval returned it), rounds, scope, sourceProjectId,
// visualEvidence false}. Unreadable rows and elements without an integer id are skipped.
std::vector<json::Value> memory_reads(store::Lease& db, std::string_view task_id);

}  // namespace halvesta::agent::creative
