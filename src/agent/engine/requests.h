#pragma once
// The reply of "agent_request": one small envelope for success and for every engine error, so
// that the interface handles both as data.
#include <string_view>

#include "agent/types.h"
#include "base/json.h"

namespace halvesta::agent::engine {

// {"data": {"taskId"}, "error": null, "ok": true, "requestId", "revision": null}.
json::Value success_envelope(std::string_view request_id, const Task& task);
// {"data": null, "error": {"code","message","retryable"}, "ok": false, "requestId", "revision": the
// error's current revision or null}; the error's details are not passed on.
json::Value failure_envelope(std::string_view request_id, const AppError& error);

}  // namespace halvesta::agent::engine
