#pragma once
// Before a task starts: whether it can finish within its limits, by the estimate the engine itself
// uses. The start is written as "agent_request" writes it and rolled back, so that the first
// round's request is built as the run would build it; the photos of the task's scope are then
// listed once by the list tool, as a model reads them, and the next request built again. Each round
// of that smallest road meets the model round's own gates (output limit, budget, reservation) on
// its request alone, one request byte counted as one token, nothing billed before it: a road that
// does not fit cannot finish whatever the service bills; one that fits may still stop on what the
// earlier rounds were billed.
#include "agent/types.h"
#include "engine/engine.h"

#include "engine/start_estimate.records.h"

namespace halvesta::agent::engine {

json::Ordered text(const StartEstimate& estimate);

// Writes nothing. The refusals of the start itself ("TASK_BUSY", scope, schema) are thrown as
// "agent_request" would answer them.
StartEstimate estimate_start(const AgentEngine& engine, const AgentRequest& request);

}  // namespace halvesta::agent::engine
