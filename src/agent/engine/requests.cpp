/*
 * Settles the model identity and the provider name before the request handler runs, then passes
 * the handler a callback that creates the task on the handler's own lease and base revision. The
 * two envelope builders turn the resulting task, or the error thrown on the way, into replies with
 * the same five members.
 */
#include "agent/engine/requests.h"

#include "agent/engine/lifecycle.h"
#include "agent/engine/task_start.h"

namespace halvesta::agent::engine {

Task request_with_canvas_access(const AgentEngine& engine, const AgentRequest& request, bool canvas_access) {
  std::optional<model_binding::ModelIdentity> identity;
  const auto& cloud = engine.cloud_provider();
  // A hosted provider is bound for every command. Another cloud provider is bound only for a
  // conversation start without a native provider, so a StartTask there goes on without an
  // identity.
  if (cloud && cloud->is_hosted()) {
    identity = cloud->bind_account().identity();
  } else if (cloud && std::holds_alternative<StartConversation>(request.command) && !engine.native_provider()) {
    identity = engine.model_binding();
  }
  std::string provider = "mock";
  if (identity) provider = identity->providerId;
  else if (engine.native_provider()) provider = std::string(engine.native_provider()->provider_id());
  else if (cloud) provider = "openai";
  // The callback holds `provider` by reference, so it must not outlive this call.
  const TaskCreator create = [&provider](store::Lease& db, const AgentRequest& r, std::int64_t base_revision,
                                         const std::optional<model_binding::ModelIdentity>& bound, bool) {
    if (!std::holds_alternative<StartTask>(r.command))
      throw AppError("NOT_IMPLEMENTED", "此版本尚不能开始画布任务或对话");
    return start_task(db, r, base_revision, bound, provider);
  };
  return request_bound_with_canvas(engine.store(), request, identity, canvas_access, create);
}

json::Value success_envelope(std::string_view request_id, const Task& task) {
  return {{"data", {{"taskId", task.id}}}, {"error", nullptr}, {"ok", true}, {"requestId", request_id},
          {"revision", nullptr}};
}

json::Value failure_envelope(std::string_view request_id, const AppError& error) {
  json::Value revision = nullptr;
  if (error.current_revision()) revision = *error.current_revision();
  return {{"data", nullptr},
          {"error", {{"code", error.code()}, {"message", error.message()}, {"retryable", error.retriable()}}},
          {"ok", false},
          {"requestId", request_id},
          {"revision", revision}};
}

}  // namespace halvesta::agent::engine
