#pragma once
// Before a task starts: whether it can finish within its limits, by the estimate the engine itself
// uses. The start is written as "agent_request" writes it and rolled back, so that the first
// round's request is built as the run would build it; the photos of the task's scope are then
// read once as a model reads them (listed by the list tool, or the board a task was handed read by
// the board tool), and the next request built again. Each round of that smallest road meets the
// model round's own gates (output limit, budget, reservation), one request byte counted as one
// token: once by its request alone, nothing billed before it (a road that does not fit so does not
// fit whatever the service bills; a model that reads the photos over more rounds may send smaller
// requests, as conversation history fitting archives older turns), and once with every earlier round billed as estimated (a
// road that does not fit so stops when the service bills as many tokens as the estimate; a
// service that bills fewer may let it finish).
#include "agent/types.h"
#include "engine/engine.h"

#include "engine/start_estimate.records.h"

namespace halvesta::agent::engine {

json::Ordered text(const StartEstimate& estimate);

// Writes nothing. The refusals of the start itself ("TASK_BUSY", scope, schema) are thrown as
// "agent_request" would answer them.
StartEstimate estimate_start(const AgentEngine& engine, const AgentRequest& request);

}  // namespace halvesta::agent::engine
