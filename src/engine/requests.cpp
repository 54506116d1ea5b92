/*
 * Takes an agent request from the interface to a committed task and an envelope in reply. The
 * entry settles which account and model identity the request is bound to, runs the lifecycle with
 * a creator for new tasks, and returns task and error side by side instead of throwing engine
 * errors. The reply path then announces the committed change, hands a queued task to the
 * background run and builds the envelope. A separate path turns a task the model failed into a
 * fresh request that the caller can send through the same entry.
 */
#include "engine/requests.h"

#include "engine/lifecycle.h"
#include "engine/task_start.h"
#include "agent/projection/activity.h"
#include "agent/store.h"
#include "engine/model_wait.h"
#include "policy/task_scope.h"
#include "providers/conversation/tamsel_chat.h"
#include "providers/hosted_options.h"

namespace halvesta::agent::engine {
namespace {

// The kinds that lead to a model request check the hosted account's options first; pausing,
// cancelling and closing a task must work whatever the account's state.
bool reaches_model(const TaskCommand& command) {
  // Written as exclusions, so a command kind added later counts as reaching the model until it is
  // named here.
  return !std::holds_alternative<PauseTask>(command) && !std::holds_alternative<CancelTask>(command) &&
         !std::holds_alternative<CloseTask>(command);
}

}  // namespace

// The first match wins: a bound identity decides the provider even when a native one is
// configured.
std::string start_provider(const AgentEngine& engine, const std::optional<model_binding::ModelIdentity>& identity) {
  if (identity) return identity->providerId;
  if (engine.native_provider()) return std::string(engine.native_provider()->provider_id());
  if (engine.cloud_provider()) return "openai";
  return "mock";
}

TaskCreator task_creator(std::string provider) {
  // The closure owns its copy of the provider name, so it does not depend on the caller's string
  // still existing when the lifecycle calls it.
  return [provider = std::move(provider)](store::Lease& db, const AgentRequest& r, std::int64_t base_revision,
                                          const std::optional<model_binding::ModelIdentity>& bound, bool canvas) {
    return start_task(db, r, base_revision, bound, provider, canvas);
  };
}

namespace {

// The identity of a hosted request, of the copy bound to the signed-in account (the observation
// model attached when it differs): the run binds to it as well.
model_binding::ModelIdentity hosted_identity(const AgentEngine& engine, const providers::OpenAiProvider& bound) {
  // Without a separate observation provider the cloud provider observes too. The dereference needs
  // a cloud provider to exist, which both callers check first.
  const providers::OpenAiProvider& observer =
      engine.observation_provider() ? *engine.observation_provider() : *engine.cloud_provider();
  return model_binding::with_observation(bound.identity(), observer.identity());
}

}  // namespace

std::optional<model_binding::ModelIdentity> request_identity(const AgentEngine& engine, const AgentRequest& request) {
  const auto& cloud = engine.cloud_provider();
  if (cloud && cloud->is_hosted()) return hosted_identity(engine, cloud->bind_account());
  if (cloud && std::holds_alternative<StartConversation>(request.command) && !engine.native_provider())
    return engine.model_binding();
  return std::nullopt;
}

namespace {

// The one identity both binds the request and names the provider of a new task, so the two cannot
// disagree.
Task run_lifecycle(const AgentEngine& engine, const AgentRequest& request,
                   const std::optional<model_binding::ModelIdentity>& identity, bool canvas_access) {
  return request_bound_with_canvas(engine.store(), request, identity, canvas_access,
                                   task_creator(start_provider(engine, identity)));
}

}  // namespace

RequestOutcome request_entry(const AgentEngine& engine, const AgentRequest& request, bool canvas_access) {
  RequestOutcome out;
  try {
    const auto& cloud = engine.cloud_provider();
    if (cloud && cloud->is_hosted()) {
      // The options check, the identity and the withdrawal use this one copy, so they concern the
      // same account throughout the request.
      const providers::OpenAiProvider bound = cloud->bind_account();
      if (reaches_model(request.command)) {
        const auto* conversation = std::get_if<StartConversation>(&request.command);
        // For commands other than StartConversation the pointer is null and the flag is passed as
        // false.
        providers::validate_hosted_options(bound, conversation && conversation->allowQueuedRecovery);
      }
      // The task is stored before the withdrawal is tried; if that throws, the outcome still
      // carries the committed cancellation next to the error.
      out.task = run_lifecycle(engine, request, hosted_identity(engine, bound), canvas_access);
      // The cancellation is committed whatever the withdrawal comes to.
      if (std::holds_alternative<CancelTask>(request.command)) engine.withdraw(bound, *out.task);
    } else {
      out.task = run_lifecycle(engine, request, request_identity(engine, request), canvas_access);
    }
  } catch (const AppError& e) {
    // Engine errors become data here; exceptions of other types pass through to the caller.
    out.error = e;
  }
  return out;
}

Task request_with_canvas_access(const AgentEngine& engine, const AgentRequest& request, bool canvas_access) {
  RequestOutcome out = request_entry(engine, request, canvas_access);
  // The error takes precedence, so a cancellation that committed but whose withdrawal failed also
  // throws. Without an error the task is set, which is what the next line relies on.
  if (out.error) throw *out.error;
  return std::move(*out.task);
}

json::Value answer_request(const AgentEngine& engine, const AgentRequest& request, const std::function<void()>& announce) {
  // The announcement below depends on the task rather than on the absence of an error, so a
  // cancellation that committed is announced even when the reply is a failure.
  const RequestOutcome out = request_entry(engine, request, true);
  if (out.task && announce) {
    try {
      announce();
    } catch (...) {
      // The page may be gone; the request is done all the same.
    }
  }
  if (out.error) return failure_envelope(request.requestId, *out.error);
  // Reached only without an error, so the task is present.
  if (out.task->state == "queued") engine.dispatch(out.task->id);
  return success_envelope(request.requestId, *out.task);
}

AgentRequest retry_request(const AgentEngine& engine, const std::string& project_id, const std::string& task_id,
                           const std::string& request_id) {
  Task task;
  std::optional<tamsel_chat::ConversationContext> chat;
  std::optional<CanvasTaskSource> source;
  // A task the model failed: failed outright, or stopped on its budget by the reservations its
  // failed calls hold (which it keeps; the new task starts from nothing).
  bool model_failed = false;
  {
    // The lease lives in this inner block and is given back before the checks and the building of
    // the request.
    store::Lease db = engine.store().lease();
    task = load(db, task_id);
    // A pause alone is not enough: the latest model call must have failed and the pause must carry
    // a budget issue. A task the user simply paused is refused below.
    model_failed = task.state == "failed" ||
                   (task.state == "paused" && model_failure(db, task) && activity::budget_issue(db, task));
    chat = tamsel_chat::load(db, task.id);
    const policy::TaskGrant grant = policy::task_scope::load_for_projection(db, task);
    if (grant.canvas) source = grant.source;
  }
  // Tested before the state, so a task of another project is refused in the same way whether or
  // not it failed.
  if (task.projectId != project_id) throw AppError("PERMISSION_DENIED", "任务不属于此项目");
  if (!model_failed) throw AppError("INVALID_TRANSITION", "只有失败的任务可以重新委托");
  if (!chat) {
    if (source) throw AppError("INVALID_TRANSITION", "画布任务请在画布上重新发送");
    // The target is cut to the StartTask schema's limit: 250 becomes 100, while 40 stays 40. Sent
    // as 250, the request would fail validation.
    return AgentRequest{request_id, project_id,
                        StartTask{task.goal, task.selectedPhotoIds, std::min<std::uint32_t>(task.targetCount, 100),
                                  task.budget, std::nullopt}};
  }
  // Members not assigned below, among them `consentId`, `detailPhotoIds` and `continuation`, keep
  // their defaults and are not carried over from the failed task.
  StartConversation again;
  again.allowQueuedRecovery = chat->allowQueuedRecovery;
  again.expectedAccountId = chat->owner;
  again.goal = task.goal;
  again.selectedPhotoIds = task.selectedPhotoIds;
  again.focusPhotoIds = chat->focusPhotoIds;
  again.targetCount = task.targetCount;
  again.budget = task.budget;
  again.sourceBoard = source;
  return AgentRequest{request_id, project_id, std::move(again)};
}

json::Value success_envelope(std::string_view request_id, const Task& task) {
  return {{"data", {{"taskId", task.id}}}, {"error", nullptr}, {"ok", true}, {"requestId", request_id},
          {"revision", nullptr}};
}

json::Value failure_envelope(std::string_view request_id, const AppError& error) {
  // Starts as null so that the envelope has its `revision` member even when the error carries
  // none.
  json::Value revision = nullptr;
  if (error.current_revision()) revision = *error.current_revision();
  return {{"data", nullptr},
          {"error", {{"code", error.code()}, {"message", error.message()}, {"retryable", error.retriable()}}},
          {"ok", false},
          {"requestId", request_id},
          {"revision", revision}};
}

}  // namespace halvesta::agent::engine
