#pragma once
// The request entry of the agent engine and the reply of "agent_request": one small envelope for
// success and for every engine error, so that the interface handles both as data.
#include <functional>
#include <optional>
#include <string_view>

#include "agent/types.h"
#include "base/json.h"
#include "engine/engine.h"
#include "engine/lifecycle.h"

namespace halvesta::agent::engine {

// What a request came to: the task once the lifecycle committed, and the error that ended the
// request. Both are set only for a cancellation whose withdrawal failed after it committed.
struct RequestOutcome {
  std::optional<Task> task;
  std::optional<AppError> error;
};

// The request entry. On the hosted engine: a copy of the provider bound to the signed-in account
// (its failure ends the request before anything is read or written), the hosted account's options
// for the kinds that reach the model (starts, ResumeTask, SubmitFeedback; the queued-recovery flag
// is a StartConversation's `allowQueuedRecovery`), the bound identity, the lifecycle, and for a
// CancelTask the withdrawal of a queued hosted image analysis. Otherwise a StartConversation on a
// direct OpenAI-style provider without a native one is bound to the engine's identity, and every
// other request runs with none. A new task runs under the identity's provider, else the native
// provider, else "openai" with a cloud provider, else the mock.
RequestOutcome request_entry(const AgentEngine& engine, const AgentRequest& request, bool canvas_access);
// The pieces of the entry: the identity a request is bound to (hosted: the signed-in account's
// copy with the observation model; a StartConversation on a direct OpenAI-style provider without a
// native one: the engine's identity; else none), the provider a new task runs under, and the
// creator of its task.
std::optional<model_binding::ModelIdentity> request_identity(const AgentEngine& engine, const AgentRequest& request);
std::string start_provider(const AgentEngine& engine, const std::optional<model_binding::ModelIdentity>& identity);
TaskCreator task_creator(std::string provider);
// The entry's task, or its error thrown.
Task request_with_canvas_access(const AgentEngine& engine, const AgentRequest& request, bool canvas_access);

// "agent_request" after its argument was read: the entry with canvas access; `announce` (the
// "agent:task:updated" event, whose failure is ignored) once the lifecycle committed, before the
// reply; a task that came back "queued" handed to the engine's background run (unless an error
// ended the request); then the envelope.
json::Value answer_request(const AgentEngine& engine, const AgentRequest& request, const std::function<void()>& announce);

// The same goal delegated again in one step after a task failed (a model error after its retries),
// with the failed task's selection (so its scope), target and budget, and no consent (a task-mode
// consent belongs to the task it was given to): a "StartTask" for a selection task; a
// "StartConversation" for a conversation, with its focus photos, owner, recovery flag and the board
// it started from. Only a task of the project the model failed is taken: a failed one, or one paused
// on its budget right after its latest round's model call failed; a canvas task that is not a
// conversation is sent again from its board.
AgentRequest retry_request(const AgentEngine& engine, const std::string& project_id, const std::string& task_id,
                           const std::string& request_id);

// {"data": {"taskId"}, "error": null, "ok": true, "requestId", "revision": null}.
json::Value success_envelope(std::string_view request_id, const Task& task);
// {"data": null, "error": {"code","message","retryable"}, "ok": false, "requestId", "revision": the
// error's current revision or null}; the error's details are not passed on.
json::Value failure_envelope(std::string_view request_id, const AppError& error);

}  // namespace halvesta::agent::engine
