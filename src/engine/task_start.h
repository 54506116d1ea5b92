#pragma once
// The start of a task ("StartTask", "StartCanvasTask" or "StartConversation") inside the request
// handler's transaction: canvas access, budget, goal, consent, photo scope and the busy check, then
// the task row and the rows written beside it (first state step, the user's goal, the model
// binding, the grant with its frozen board selection, a conversation's permission step and
// context, the memory-scope binding).
#include <optional>
#include <string>

#include "agent/types.h"
#include "policy/binding/model_binding.h"
#include "store/db.h"

namespace halvesta::agent::engine {

// `provider_id` is the identity's provider when an identity is given, else what the engine's
// configuration offers ("anthropic", "gemini", "openai" or "mock"). `caller_may_write_boards` is
// the caller's canvas-access flag.
Task start_task(store::Lease& db, const AgentRequest& request, std::int64_t base_revision,
                const std::optional<model_binding::ModelIdentity>& identity, const std::string& provider_id,
                bool caller_may_write_boards);

}  // namespace halvesta::agent::engine
