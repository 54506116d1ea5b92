#pragma once
// How long a round waits for the model: the time-out the run loop calls the model under, and the
// wait of a task's latest round as the page shows it (still waiting, or ended unanswered).
#include <cstdint>
#include <optional>

#include "agent/types.h"
#include "store/db.h"

namespace halvesta::agent::engine {

// The reason of a task paused because its round's time-out passed before the model answered.
inline constexpr std::string_view kModelWaitReason = "模型等待达到时间上限；未执行未确认工具";

// The time the run waits for the model's answer in a round of `task` (as loaded before the call):
// what is left of its time budget, at least 1 ms.
std::uint64_t round_wait_ms(const Task& task);

// The latest round's wait, read inside the caller's transaction: while the running task waits for
// the answer (waited so far against the round's time-out, which an "openai" task's request
// time-out also bounds), or once the task was paused at that time-out; none otherwise.
std::optional<ModelWait> model_wait(store::Lease& db, const Task& task);

// The failed model call of a paused or failed task's latest round ("model_call_failed"), with the
// count of rounds in a row up to it whose calls failed; none for any other task, or when the
// latest round did not end in a failed call.
std::optional<ModelFailure> model_failure(store::Lease& db, const Task& task);

}  // namespace halvesta::agent::engine
