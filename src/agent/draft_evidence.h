#pragma once
// The evidence behind a task's selection drafts, as the agent projection shows it: one summary per
// draft from its newest evaluation receipt. A full pass reads whole receipts within byte budgets
// and lists per-photo rows; a summary pass covers further drafts from values SQLite extracted when
// each receipt was stored (`evaluation_receipts`), without moving large receipts out of the
// database. Only reads, on the caller's transaction.
#include <string>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent {

// At most 50 summaries, in ascending byte order of the draft id, as the canonical text of their
// JSON array (the form the projection writes).
std::string draft_evidence_text(store::Lease& db, const Task& task);
// The same summaries as values.
std::vector<json::Value> draft_evidence(store::Lease& db, const Task& task);

}  // namespace halvesta::agent
