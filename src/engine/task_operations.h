#pragma once
// The engine's small state operations, each one "BEGIN IMMEDIATE" transaction of its own that
// loads the task, makes its change and commits: used between the engine's larger transactions
// (at the start of a run, after a failed or timed-out model call, after a run ended with an error).
#include <cstdint>
#include <string_view>

#include "store/db.h"
#include "store/domain.h"

namespace halvesta::agent {

// Moves the task to `state` with `reason` through the task store's transition, then writes a
// checkpoint. A move the state machine refuses fails with its "INVALID_TRANSITION".
void agent_state(const store::Store& store, std::string_view task_id, std::string_view state,
                 std::string_view reason);

// For a running task: adds `charged_ms` to its elapsed time (saturating), appends
// "model_wait_settled" {chargedMs, round: the usage's modelTurns} and saves it. Any other task is
// left unchanged. No checkpoint. With `failure` (the round's model call failed) it also appends
// "model_call_failed" {code, message, round}, which the projection tells the photographer.
void agent_elapsed(const store::Store& store, std::string_view task_id, std::uint64_t charged_ms,
                   const AppError* failure = nullptr);

// For a running task: records the budget stop of `error` ("budget_limit" step, the move to
// "paused"), then writes a checkpoint. Any other task is left unchanged.
void agent_budget_stop(const store::Store& store, std::string_view task_id, const AppError& error);

}  // namespace halvesta::agent
