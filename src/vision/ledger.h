#pragma once
// The vision ledger of a task: the at-most-once reservation of an image request, the replay of a
// repeated call, the record of an unconfirmed transport, settlement against the reported cost, the
// checks that a reserved hosted request still acts for the same task (`validate`,
// `before_dispatch`), the withdrawal of a cancelled task's queued request and the later query of an
// unanswered one. Every ledger write runs in a transaction begun with "BEGIN IMMEDIATE"; network
// calls run between transactions.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "policy/pricing.h"
#include "providers/hosted_jobs.h"
#include "providers/openai.h"
#include "store/db.h"
#include "vision/records.h"

namespace halvesta::agent::vision {

// Proves that resuming, querying or settling the reserved request still acts for the same task,
// account, model, context, photos and consent. The consent must still be the task's consent in
// force for the same recipient; its quota is not asked again (the reservation already spent it).
void validate(store::Lease& db, const Task& task, const ToolCall& call, const VisionReceipt& receipt);

// Nothing (no earlier vision step of the call id), the stored result of a completed request, or
// the refusal of a repeated call.
std::optional<VisionPrefetch> replay(const store::Store& store, const Task& task, const ToolCall& call);

struct ReservationInputs {
  std::string task_id;
  ToolCall call;
  std::uint32_t images = 0;
  std::uint32_t estimate = 0;
  std::uint32_t ceiling = 50;
  policy::RateCard card = policy::RateCard::LegacyConservative;
  // The hosted request; none for a request sent straight to the photographer's own endpoint, which
  // has no hosted job to look up later.
  std::optional<VisionReceipt> receipt;
};
// Spends the quota, books images and estimate, appends "vision_reserved" and a checkpoint in one
// transaction; returns the milliseconds left of the task's duration budget.
std::uint64_t reserve(const store::Store& store, const ReservationInputs& in);

// Records "vision_transport_unconfirmed" and returns "AI_RESULT_UNKNOWN" (or the database error).
AppError transport_failed(const store::Store& store, const std::string& task_id, const std::string& call_id,
                          const AppError& failure, std::uint64_t elapsed_ms);

// Closes the call's reservation once: the reported cost replaces the estimate, the wait is charged,
// "vision_settled" is appended ("completed" with `prefetch`, else "failed"). A result whose receipt
// no longer validates is settled "failed" with the reported cost and the validation error thrown.
void settle(std::optional<std::uint32_t> reported, const store::Store& store, const std::string& task_id,
            const ToolCall& call, const std::optional<VisionPrefetch>& prefetch, std::uint64_t elapsed_ms);

// Run by the hosted transport right before posting: the open hosted reservation must be this
// request of this call and still validate.
void before_dispatch(const store::Store& store, const std::string& task_id, const std::string& request_id,
                     const ToolCall& call);

// The withdrawal of a cancelled task's open hosted request (with or without queued recovery: the
// service may hold either), recorded once per request id as "vision_cancel_result"
// {"requestId","state"}.
void cancel_for_task(const store::Store& store, const providers::OpenAiProvider& bound, const std::string& task_id,
                     const providers::hosted_jobs::Timing& timing = providers::hosted_jobs::system_timing());

// The engine's check of the task's checkpoint bindings before a query contacts the service (the
// context builder sits above this layer); set by the engine, none in tests that do not need it.
using ContextCheck = std::function<void(const store::Store&, const std::string& task_id)>;
ContextCheck& context_check();

// "query_vision_result": asks the hosted service about a paused or interrupted task's open request
// without sending images again; settles a found result or records the job's state.
VisionRecoveryView query(const store::Store& store, const providers::OpenAiProvider& provider,
                         const std::string& project_id, const std::string& task_id,
                         const providers::hosted_jobs::Timing& timing = providers::hosted_jobs::system_timing());

}  // namespace halvesta::agent::vision
