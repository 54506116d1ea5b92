#pragma once
// The reply of "agent_request": one small envelope for success and for every engine error, so
// that the interface handles both as data.
#include <string_view>

#include "agent/engine/engine.h"
#include "agent/types.h"
#include "base/json.h"

namespace halvesta::agent::engine {

// The request entry of the engine: the model identity the request is bound to (the signed-in
// account's on the hosted engine, whose binding fails while nobody is signed in), then the request
// handler with that identity. A new task runs under the identity's provider, else the native
// provider, else "openai" with a cloud provider, else the mock. Canvas and conversation starts are
// refused with "NOT_IMPLEMENTED", writing nothing.
Task request_with_canvas_access(const AgentEngine& engine, const AgentRequest& request, bool canvas_access);

// {"data": {"taskId"}, "error": null, "ok": true, "requestId", "revision": null}.
json::Value success_envelope(std::string_view request_id, const Task& task);
// {"data": null, "error": {"code","message","retryable"}, "ok": false, "requestId", "revision": the
// error's current revision or null}; the error's details are not passed on.
json::Value failure_envelope(std::string_view request_id, const AppError& error);

}  // namespace halvesta::agent::engine
