#pragma once
// A task's memory trace: which hypotheses a model round or a memory query read, how they stood,
// and which confirmation stood behind a confirmed one; and each stored entry resolved against the
// memory as it is now. Reads only, on the caller's connection.
#include <cstdint>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::memory_trace {

// The ascending distinct evidence ids an entry refers to (its first 100 references).
std::vector<std::int64_t> evidence_ids(const json::Value& entry);

// The trace of a retrieval list: at most 10 entries, each with its "confirmation".
json::Value capture(store::Lease& db, const json::Value& items);

// One stored entry as shown now.
json::Value resolve(store::Lease& db, const Task& task, const json::Value& entry);

}  // namespace halvesta::agent::memory_trace
