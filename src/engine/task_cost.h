#pragma once
// A task's cost as the page shows it: the limit in force beside the budget, what was billed apart
// from what is held for a request still in flight, the next round's smallest estimate against
// what is left, and whether the budget admits another round (else which limit stops it and what
// would let the task go on).
#include "agent/types.h"
#include "store/db.h"

namespace halvesta::agent::engine {

// Read inside the caller's transaction.
TaskCost task_cost(store::Lease& db, const Task& task);

}  // namespace halvesta::agent::engine
