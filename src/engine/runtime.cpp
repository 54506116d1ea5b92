/*
 * Drives one queued agent task until it stops running, fails or needs the user. The loop rebuilds
 * the context from the store before each step, then either carries out the pending outcome of the
 * last answer or asks the model for a new one. A model round reserves its tokens and cost in a
 * committed transaction, makes the call with no transaction open, and settles the reservation
 * against the answer in a second transaction. Because the task can be paused or cancelled in
 * between, each transaction loads it again and refuses to go on unless it is still running.
 */
#include "engine/runtime.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "agent/budget.h"
#include "agent/projection/checkpoint.h"
#include "agent/store.h"
#include "base/text.h"
#include "base/time.h"
#include "engine/context.h"
#include "engine/execution.h"
#include "engine/model_wait.h"
#include "engine/prompts.h"
#include "engine/task_operations.h"
#include "memory/memory_trace.h"
#include "memory/scope/memory_snapshot.h"
#include "policy/binding/model_binding.h"
#include "policy/consent.h"
#include "policy/policy_gate.h"
#include "policy/pricing.h"
#include "policy/quality.h"
#include "store/json_text.h"

namespace halvesta::agent::engine {
namespace {

using json::Value;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Adds in 64 bits and stops at the 32-bit maximum: 4294967290 plus 10 gives 4294967295, where
// plain 32-bit addition would wrap round to 4 and make a spent budget look almost unused.
std::uint32_t add32(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(a + b, kMax32)); }
// Subtracts without going below zero: 3 minus 5 gives 0 instead of wrapping to a huge unsigned
// number.
std::uint32_t sub0(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

AppError stopped() { return AppError("CANCELLED", "任务已停止"); }

// The task of a write transaction: loaded again, and still running.
Task running_task(store::Lease& db, const std::string& task_id, AppError refusal = stopped()) {
  Task task = load(db, task_id);
  if (task.state != "running") throw refusal;
  return task;
}

// What lasts from round to round within one run. The task is left out because it is read again
// from the store each time. `retries` counts failed calls in a row, and a settled answer sets it
// back to zero.
struct Run {
  const AgentEngine& engine;
  std::string task_id;
  std::vector<policy::QualityEvaluation> evaluations;
  int retries = 0;
};

// "Bind the model identity" of a round of an "openai" task.
void bind_identity(Run& run, ModelTurnRequest& ctx) {
  if (!run.engine.cloud_provider()) throw AppError("MODEL_CAPABILITY_MISSING", "云端提供方不可用");
  const model_binding::ModelIdentity identity = run.engine.model_binding();
  {
    store::Lease db = run.engine.store().lease();
    store::Transaction tx(db);
    Task task = running_task(db, run.task_id);
    const bool bound = model_binding::ensure(db, task, identity);
    // The consent is checked again in each round, as the service or model may have changed since
    // it was given. It must exist, belong to the task's project and name the provider of the
    // current identity. A mismatch throws before the commit and before the model is called.
    if (task.consentId) {
      const auto row = policy::consent::by_id(db, *task.consentId);
      if (!row || row->project_id != task.projectId || row->provider != model_binding::consent_provider(identity))
        throw AppError("CONSENT_TARGET_CHANGED", "图像授权对应的服务或模型已变化，请刷新服务信息并重新授权；未上传");
    }
    // Written in the same transaction as the binding, so the two are committed together or not at
    // all.
    if (bound) checkpoint(db, task);
    tx.commit();
  }
  Value& execution = ctx.layers["execution"];
  execution["hostedAccountId"] = identity.accountId ? Value(*identity.accountId) : Value(nullptr);
  execution["modelId"] = run.engine.cloud_provider()->model();
  // Without a separate observation model the curation model is reported in both places.
  execution["observationModelId"] = identity.observation ? identity.observation->modelId : identity.modelId;
  execution["modelQuality"] = "unmeasured";
}

// Records a budget refusal met outside a transaction; the run then ends with the result of that.
void budget_stop(Run& run, const AppError& error) { agent_budget_stop(run.engine.store(), run.task_id, error); }

// Outcomes that are not tool batches pass untouched. A batch needs 1 to 16 calls with distinct
// ids: calls a, b, a leave two ids in the set against three calls, so the batch is refused.
void check_batch(const ModelOutcome& outcome) {
  const auto* batch = std::get_if<ToolCallsOutcome>(&outcome);
  if (!batch) return;
  std::set<std::string> ids;
  for (const ToolCall& c : batch->calls) ids.insert(c.callId);
  if (batch->calls.empty() || batch->calls.size() > 16 || ids.size() != batch->calls.size())
    throw AppError("VALIDATION_ERROR", "模型工具批次无效");
}

// The settlement of a response; true to go on with the next round.
bool settle(Run& run, std::uint32_t round, std::uint32_t input, std::uint32_t cost_limit,
            const providers::MeteredOutcome& response, std::uint64_t elapsed) {
  store::Lease db = run.engine.store().lease();
  store::Transaction tx(db);
  // A task paused or cancelled while the call ran (by the photographer, or by a change of its memory)
  // drops the answer unwritten; the attempt's reservation stays in its usage and `model_usage`.
  Task task = running_task(db, run.task_id, AppError("CANCELLED", "任务已停止，丢弃未提交的模型结果"));
  const std::string outcome_text = store::encode(text(response.outcome));
  // When the provider reports no usage, the input keeps its estimate and the output is counted as
  // the byte length of the encoded outcome: 900 bytes count as 900 tokens.
  const std::uint32_t in_tokens = response.usage ? response.usage->inputTokens : input;
  const std::uint32_t out_tokens =
      response.usage ? response.usage->outputTokens : static_cast<std::uint32_t>(std::min<std::size_t>(outcome_text.size(), kMax32));
  // Must be formed exactly as in `model_round`, since it finds the `model_usage` row inserted
  // there.
  const std::string request_id = "turn-" + std::to_string(round);
  // The answer is measured against the limit its attempt was sent with, which may be tighter than
  // the task's budget. The budget's own limit stands in when the attempt step is absent or does
  // not record one.
  std::int64_t recorded_limit = task.budget.maxOutputTokens;
  {
    auto st = db.prepare(
        "SELECT COALESCE(json_extract(body_json,'$.maxOutputTokens'),?) FROM agent_steps WHERE task_id=? AND "
        "kind='model_attempt' AND json_extract(body_json,'$.round')=? ORDER BY id DESC LIMIT 1");
    st.bind(1, static_cast<std::int64_t>(task.budget.maxOutputTokens)).bind(2, task.id).bind(3, static_cast<std::int64_t>(round));
    if (st.step()) recorded_limit = st.int64_at(0);
  }
  if (recorded_limit < 128 || recorded_limit > task.budget.maxOutputTokens)
    throw AppError("RECOVERY_ERROR", "模型请求输出上限记录无效");
  // Used when the attempt recorded no rate card. A recorded name that cannot be parsed is an
  // error, so a cost is never estimated under a guessed card.
  policy::RateCard card = policy::RateCard::LegacyConservative;
  {
    auto st = db.prepare(
        "SELECT json_extract(body_json,'$.rateCard') FROM agent_steps WHERE task_id=? AND kind='model_attempt' AND "
        "json_extract(body_json,'$.round')=? ORDER BY id DESC LIMIT 1");
    st.bind(1, task.id).bind(2, static_cast<std::int64_t>(round));
    if (st.step() && !st.is_null_at(0)) {
      const auto named = policy::parse_rate_card(st.text_at(0));
      if (!named) throw AppError("RECOVERY_ERROR", "费率版本记录无效");
      card = *named;
    }
  }
  // Swaps the reserved cost for the estimated actual one. With a total of 120, of which 50 was
  // reserved for this round, and an actual cost of 30, the total becomes 120 - 50 + 30 = 100.
  // Without reported usage the actual equals the reservation and the total does not move.
  if (task.providerId == "openai") {
    auto st = db.prepare("SELECT cost_minor_usd FROM model_usage WHERE task_id=? AND request_id=?");
    st.bind(1, task.id).bind(2, request_id);
    st.require_row();
    const std::int64_t reserved = st.int64_at(0);
    if (reserved < 0 || reserved > kMax32) throw AppError("RECOVERY_ERROR", "模型预留费用无效");
    std::uint64_t actual = static_cast<std::uint64_t>(reserved);
    if (response.usage) actual = policy::pricing::estimate(task.providerId, card, in_tokens, out_tokens);
    task.usage.costMinorUsd = add32(sub0(task.usage.costMinorUsd, static_cast<std::uint32_t>(reserved)), actual);
    db.prepare("UPDATE model_usage SET cost_minor_usd=? WHERE task_id=? AND request_id=?")
        .bind_all(static_cast<std::int64_t>(actual), task.id, request_id)
        .run();
  }
  // The attempt already added its input estimate, so that is taken out before the final count goes
  // in: a total of 5000 with 1200 estimated and 900 reported becomes 4700. The output was entered
  // as 0 and is simply added.
  task.usage.inputEstimate = add32(sub0(task.usage.inputEstimate, input), in_tokens);
  task.usage.outputEstimate = add32(task.usage.outputEstimate, out_tokens);
  db.prepare("UPDATE model_usage SET input_estimate=?,output_estimate=? WHERE task_id=? AND request_id=?")
      .bind_all(static_cast<std::int64_t>(in_tokens), static_cast<std::int64_t>(out_tokens), task.id, request_id)
      .run();
  if (response.usage)
    step(db, task.id, "model_usage_reported", Value(providers::text(*response.usage)),
         "提供方报告的实际 token；费用按记录的预算费率估算，非账单");
  task.elapsedMs += elapsed;
  // If the memory the task relies on is no longer valid, the answer is dropped but the usage is
  // kept: the pause is committed together with the counts above, and then the error ends the run.
  // A database error is rethrown with nothing committed.
  try {
    memory_scope::validate(db, task.id, task.projectId, task.providerId);
  } catch (const AppError& e) {
    if (e.code() == "DATABASE") throw;
    transition(db, task, "paused", e.message());
    checkpoint(db, task);
    tx.commit();
    throw;
  }
  // The first limit found broken is the one recorded. Cost and tokens may reach their limit
  // exactly, but time may not: with 60 seconds allowed, 60000 ms already stops the task.
  std::optional<AppError> stop;
  const std::uint64_t time_limit = static_cast<std::uint64_t>(task.budget.maxDurationSeconds) * 1000;
  if (out_tokens > recorded_limit)
    stop = budget::exceeded(budget::LimitKind::Tokens, 0, out_tokens, recorded_limit, "model_response");
  else if (task.usage.costMinorUsd > cost_limit)
    stop = budget::exceeded(budget::LimitKind::Cost, task.usage.costMinorUsd, 0, cost_limit, "model_response");
  else if (task.elapsedMs >= time_limit)
    stop = budget::exceeded(budget::LimitKind::Time, task.elapsedMs, 1, time_limit, "model_response");
  else if (add32(task.usage.inputEstimate, task.usage.outputEstimate) > task.budget.maxTotalTokens)
    stop = budget::exceeded(budget::LimitKind::Tokens, add32(task.usage.inputEstimate, task.usage.outputEstimate), 0,
                            task.budget.maxTotalTokens, "model_response");
  if (stop) {
    budget::BudgetIssue issue = *budget::issue(*stop);
    // The answer has already arrived, so the issue must not claim that the request was never sent.
    // The error is rebuilt to carry the corrected details.
    issue.requestNotSent = false;
    AppError sent(stop->code(), stop->message());
    sent.with_details(Value{{"budgetIssue", budget::value(issue)}});
    budget::record_budget_stop(db, task, sent);
    checkpoint(db, task);
    tx.commit();
    run.retries = 0;
    // The answer is not stored as pending. Returning true makes the loop load the task again, and
    // its recorded state decides whether the run ends.
    return true;
  }
  // Throws before the commit when the batch is invalid, so the settlement is not kept and the
  // attempt's reservation stands.
  check_batch(response.outcome);
  // A pending outcome sends the next pass of the loop to `carry_out` instead of to another model
  // call.
  task.pending = response.outcome;
  Value body = value(response.outcome);
  body["executionVersion"] = {{"promptVersion", prompt_version(task.providerId)}, {"providerId", task.providerId}};
  step(db, task.id, "model", body, "模型回合已保存；下一步由工具观察决定");
  save(db, task);
  checkpoint(db, task);
  tx.commit();
  run.retries = 0;
  return true;
}

// One model round; true to go on with the next round, false to end the run with success.
bool model_round(Run& run, ModelTurnRequest& ctx) {
  providers::SharedProvider provider;
  try {
    provider = run.engine.provider_for(ctx.task, run.evaluations);
  } catch (const AppError& e) {
    // Only a budget refusal is recorded as a stop; other errors end the run by being thrown.
    if (e.code() != "BUDGET_EXCEEDED") throw;
    budget_stop(run, e);
    return false;
  }
  const Task& t = ctx.task;
  const std::uint32_t ceiling = policy::ai_settings::cost_ceiling(run.engine.quality_first());
  // The lower of the engine's ceiling and the user's budget applies: with 300 and 500 the limit is
  // 300, and after 120 spent the model is told that 180 remain.
  const std::uint32_t cost_limit = std::min(ceiling, t.budget.maxCostMinorUsd);
  Value& execution = ctx.layers["execution"];
  execution["effectiveMaxCostMinorUsd"] = cost_limit;
  execution["remainingCostMinorUsd"] = sub0(cost_limit, t.usage.costMinorUsd);
  execution["configuredMaxOutputTokens"] = t.budget.maxOutputTokens;
  const policy::RateCard card = run.engine.round_card(t.providerId);
  const bool deepseek = card == policy::RateCard::DeepSeekFlashPeak;
  execution["rateCard"] = policy::name(card);
  // This one estimate feeds the output limit, the budget checks and the reservation, and it is
  // what settlement later takes back out.
  const std::uint32_t input = ContextBuilder::input_estimate(ctx);
  std::uint32_t limit = 0;
  try {
    limit = policy::PolicyGate::output_limit(ctx.task, input, ceiling, deepseek);
    // Tightens only this round's copy of the task. The stored budget keeps its value, which is why
    // the execution layer shows the configured limit and the effective one separately.
    ctx.task.budget.maxOutputTokens = limit;
    execution["limits"]["maxOutputTokens"] = limit;
    policy::PolicyGate::model_budget(ctx.task, input, ceiling, deepseek);
  } catch (const AppError& e) {
    budget_stop(run, e);
    return false;
  }

  std::uint32_t round = 0;
  Task attempt_task;
  std::optional<AppError> refused;  // a budget stop found by the attempt, recorded after its rollback
  {
    store::Lease db = run.engine.store().lease();
    store::Transaction tx(db);
    // The context was read before this transaction began, so state, memory scope and budget are
    // checked again on the fresh row.
    Task task = running_task(db, run.task_id);
    memory_scope::validate(db, task.id, task.projectId, task.providerId);
    if (limit < 128 || limit > task.budget.maxOutputTokens)
      throw AppError("VALIDATION_ERROR", "本轮输出上限不能扩大任务预算");
    // The copy carries the tighter output limit for the check and the reservation. Setting it on
    // `task` would make the `save` below shrink the stored budget for good.
    Task copy = task;
    copy.budget.maxOutputTokens = limit;
    try {
      policy::PolicyGate::model_budget(copy, input, ceiling, deepseek);
    } catch (const AppError& e) {
      if (e.code() != "BUDGET_EXCEEDED") throw;
      // Only remembered here; it is recorded once this block has closed its transaction and lease,
      // because `budget_stop` works from the store by itself.
      refused = e;
    }
    if (!refused) {
      // The raised count is also the round's number, so the first round is 1 and its usage row is
      // "turn-1".
      task.usage.modelTurns += 1;
      round = task.usage.modelTurns;
      task.usage.inputEstimate = add32(task.usage.inputEstimate, input);
      // Charged before the call is made, so a call that times out or an application that stops
      // midway still counts against the budget.
      const std::uint32_t reserved = policy::pricing::reservation(card, copy, input);
      task.usage.costMinorUsd = add32(task.usage.costMinorUsd, reserved);
      // The values go in by position and depend on the table's column order. The bound 0 is the
      // output estimate, filled in at settlement.
      db.prepare("INSERT INTO model_usage VALUES(?,?,?,?,0,?)")
          .bind_all(task.id, "turn-" + std::to_string(round), static_cast<std::int64_t>(input), 0,
                    static_cast<std::int64_t>(reserved))
          .run();
      const auto identity = model_binding::load(db, task.id);
      const bool openai = task.providerId == "openai";
      const Value* placed = json::optional_member(ctx.layers["human_evidence"], "hypotheses");
      // Settlement reads `maxOutputTokens`, `rateCard` and `round` back from this step by these
      // names, so renaming one here means changing its queries too.
      step(db, task.id, "model_attempt",
           Value{{"maxOutputTokens", limit},
                 {"memoryReads", memory_trace::capture(db, placed ? *placed : Value(nullptr))},
                 {"modelId", identity ? Value(identity->modelId) : Value(nullptr)},
                 {"modelRole", openai ? "curation" : "mock"},
                 {"promptVersion", prompt_version(task.providerId)},
                 {"provider", task.providerId},
                 {"rateCard", policy::name(card)},
                 {"reservedCostMinorUsd", reserved},
                 {"round", round},
                 {"startedAt", base::format_rfc3339(base::current_clock().now())}},
           "发起一轮模型请求");
      save(db, task);
      // Commits before the call, so no write transaction stays open while the model is awaited.
      tx.commit();
      attempt_task = task;
    }
  }
  if (refused) {
    budget_stop(run, *refused);
    return false;
  }

  const std::uint64_t wait = round_wait_ms(attempt_task);
  const auto started = Clock::now();
  // The call runs on a thread of its own so that the run can stop waiting for it at the time-out;
  // a late answer is dropped.
  auto call = std::make_shared<std::packaged_task<providers::MeteredOutcome()>>(
      [provider, request = ctx] { return provider->generate_metered(request); });
  // The thread holds its own reference to the packaged task, and the lambda owns copies of the
  // provider and the request, so nothing refers to this function's locals after a time-out. A
  // future from `std::async` would not do, since its destructor can block until the call ends. An
  // exception from the call is kept in the future and thrown by `get`.
  std::future<providers::MeteredOutcome> answer = call->get_future();
  std::thread([call] { (*call)(); }).detach();
  const bool answered = answer.wait_for(std::chrono::milliseconds(wait)) == std::future_status::ready;
  const std::uint64_t elapsed =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  // A round that ends unanswered (its time-out passed, or the call failed) keeps what its attempt
  // committed: the raised round count and input estimate, the reserved cost and its `model_usage`
  // row. Only its wait is charged.
  if (!answered) {
    agent_elapsed(run.engine.store(), run.task_id, elapsed);
    agent_state(run.engine.store(), run.task_id, "paused", std::string(kModelWaitReason));
    return false;
  }
  providers::MeteredOutcome response;
  try {
    response = answer.get();
  } catch (const AppError& e) {
    agent_elapsed(run.engine.store(), run.task_id, elapsed, &e);
    // Two retries in a row are allowed, after waits of 50 << 1 = 100 ms and 50 << 2 = 200 ms; a
    // third failure is thrown. Each retry is a new attempt with its own round number and
    // reservation.
    if (e.retriable() && run.retries < 2) {
      ++run.retries;
      std::this_thread::sleep_for(std::chrono::milliseconds(50 << run.retries));
      return true;  // a whole new round
    }
    throw;
  }
  return settle(run, round, input, cost_limit, response, elapsed);
}

}  // namespace

void run_inner(const AgentEngine& engine, const std::string& task_id) {
  Run run{engine, task_id, {}, 0};
  ModelTurnRequest start = ContextBuilder::build(engine.store(), task_id);
  try {
    store::Lease db = engine.store().lease();
    run.evaluations = policy::quality::evaluations(db, start.task.providerId);
  } catch (const AppError&) {
    // Missing evaluations do not stop the run; provider selection then works with an empty list.
    run.evaluations.clear();
  }
  // Keeps a task that is already running, paused or finished from being run again by a repeated
  // dispatch.
  if (start.task.state != "queued") throw AppError("CANCELLED", "任务未排队");
  agent_state(engine.store(), task_id, "planning", "加载可信 scope、预算与安全检查点");
  agent_state(engine.store(), task_id, "running", "提供方 " + start.task.providerId + " 执行中；图像仅在明确授权后上传");
  for (;;) {
    // Rebuilt on each pass, so a pause, a cancellation or a tool result stored since the last one
    // is seen before more work starts.
    ModelTurnRequest ctx = ContextBuilder::build(engine.store(), task_id);
    // Comes before the state check so that the change that ends the run is notified as well.
    engine.notify(ctx.task.projectId);
    if (ctx.task.state != "running") return;
    if (ctx.task.providerId == "openai") bind_identity(run, ctx);
    const bool again = ctx.task.pending ? carry_out(engine, ctx) : model_round(run, ctx);
    if (!again) return;
  }
}

}  // namespace halvesta::agent::engine
