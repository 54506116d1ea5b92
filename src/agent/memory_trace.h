#pragma once
// The memory reads a task recorded, as the task view lists them.
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::memory_trace {

// At most 10 read records from the first 10 hypotheses of a retrieval result (an empty array when
// it is not an array), each carrying the hypothesis's id as `memoryId`.
json::Value read_trace(const json::Value& hypotheses);

// The read as the task view shows it. Preference memory is not built yet: the read as recorded.
json::Value resolve(store::Lease& db, const json::Value& read);

}  // namespace halvesta::agent::memory_trace
