#pragma once
// One run of one agent task: a queued task moves through "planning" to "running", then rounds
// repeat until the task no longer runs. Every round rebuilds its context from the database; a
// model's decision is stored as the task's pending outcome first and carried out in the next
// round, so a stopped run resumes from the stored decision.
#include <string>

#include "engine/engine.h"

namespace halvesta::agent::engine {

// Returns when the task is no longer "running" (or after a stop it recorded itself); throws the
// AppError that ended the run.
void run_inner(const AgentEngine& engine, const std::string& task_id);

}  // namespace halvesta::agent::engine
