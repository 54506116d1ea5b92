#pragma once
// The start of a selection task ("StartTask") inside the request handler's transaction: budget,
// goal, consent, photo scope and the busy check, then the task row and the rows written beside it
// (first state step, the user's goal, the model binding, the grant, the memory-scope binding).
#include <optional>
#include <string>

#include "agent/model_binding.h"
#include "agent/types.h"
#include "store/db.h"

namespace halvesta::agent::engine {

// `provider_id` is the identity's provider when an identity is given, else what the engine's
// configuration offers ("anthropic", "gemini", "openai" or "mock").
Task start_task(store::Lease& db, const AgentRequest& request, std::int64_t base_revision,
                const std::optional<model_binding::ModelIdentity>& identity, const std::string& provider_id);

}  // namespace halvesta::agent::engine
