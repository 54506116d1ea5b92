#include "engine/start_estimate.h"

#include <algorithm>
#include <limits>

#include "agent/budget.h"
#include "agent/projection/checkpoint.h"
#include "agent/store.h"
#include "base/record.h"
#include "engine/context.h"
#include "engine/prompts.h"
#include "engine/requests.h"
#include "policy/policy_gate.h"
#include "tools/tools.h"

#include "engine/start_estimate.declarations.h"

namespace halvesta::agent::engine {
namespace {

using json::Value;

constexpr std::uint32_t kPage = 100;  // the list tool's largest page
constexpr std::size_t kBatch = 16;    // the most calls of one model turn

std::uint32_t u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// One model turn of list calls, written as the run writes a model turn and its tool receipts.
void list_turn(store::Lease& db, Task& task, std::uint32_t& from, std::uint32_t photos, std::uint32_t& calls) {
  ToolCallsOutcome turn;
  do {
    Value args = {{"project_id", task.projectId},
                  {"status", nullptr},
                  {"limit", kPage},
                  {"cursor", from == 0 ? Value(nullptr) : Value(std::to_string(from))}};
    turn.calls.push_back(ToolCall{"estimate-list-" + std::to_string(from), "list_photos", std::move(args)});
    from += kPage;
  } while (from < photos && turn.calls.size() < kBatch);
  calls = static_cast<std::uint32_t>(turn.calls.size());
  Value body = value(ModelOutcome(turn));
  body["executionVersion"] = {{"promptVersion", prompt_version(task.providerId)}, {"providerId", task.providerId}};
  step(db, task.id, "model", body, "模型回合已保存；下一步由工具观察决定");
  for (const ToolCall& call : turn.calls) {
    ToolResult result{call.callId, true, tools::execute(db, task, call), std::nullopt, {}, 0, 0};
    step(db, task.id, "tool", Value{{"call", value(call)}, {"name", call.name}, {"result", value(result)}}, "工具已完成");
  }
  checkpoint(db, task);
}

// The smallest road's requests: the first round's, then the one after each turn of list calls,
// then the draft's round and the finishing round, each at least the size of the last.
struct Road {
  std::uint32_t photos = 0;
  std::vector<std::uint32_t> inputs;
  std::vector<std::uint32_t> calls;  // the tool calls each round's answer makes
  std::uint32_t selection_bytes = 0;  // what the photos' ids take in the first request
};

Road build_road(const AgentEngine& engine, const AgentRequest& request) {
  const std::optional<model_binding::ModelIdentity> identity = request_identity(engine, request);
  store::Lease db = engine.store().lease();
  store::Transaction tx(db);  // never committed
  Task task = write_request(db, request, identity, true, task_creator(start_provider(engine, identity)));
  Road road;
  road.photos = u32(task.allowedPhotoIds.size());
  ModelTurnRequest first = ContextBuilder::build_in(db, task.id);
  road.inputs.push_back(ContextBuilder::input_estimate(first));
  road.selection_bytes = u32(json::write(first.layers["gui"]).size());
  std::uint32_t from = 0;
  do {
    std::uint32_t calls = 0;
    list_turn(db, task, from, road.photos, calls);
    road.calls.push_back(calls);
    road.inputs.push_back(ContextBuilder::input_estimate(ContextBuilder::build_in(db, task.id)));
  } while (from < road.photos);
  road.calls.push_back(1);  // the draft
  road.inputs.push_back(road.inputs.back());
  road.calls.push_back(1);  // the finish
  return road;
}

struct Walk {
  std::vector<RoundEstimate> rounds;
  std::optional<std::string> blockedBy;
  std::optional<std::uint32_t> blockedRound;
};

// The model round's gates on each request of the road by itself: the rounds and tool calls before
// it count, what they were billed does not (the service tells that only once it answered), so a
// refusal here is one the task meets whatever the service bills.
Walk walk(Task task, const std::vector<std::uint32_t>& inputs, const std::vector<std::uint32_t>& calls,
          std::uint32_t ceiling, policy::RateCard card) {
  const bool deepseek = card == policy::RateCard::DeepSeekFlashPeak;
  Walk w;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    RoundEstimate r{static_cast<std::uint32_t>(i + 1), inputs[i], 0};
    try {
      Task asked = task;
      asked.budget.maxOutputTokens = policy::PolicyGate::output_limit(task, inputs[i], ceiling, deepseek);
      policy::PolicyGate::model_budget(asked, inputs[i], ceiling, deepseek);
      r.reservedMinorUsd = policy::pricing::reservation(card, asked, inputs[i]);
    } catch (const AppError& e) {
      if (e.code() != "BUDGET_EXCEEDED") throw;
      const std::optional<budget::BudgetIssue> issue = budget::issue(e);
      w.blockedBy = issue ? std::string(budget::name(issue->kind)) : std::string("cost");
      w.blockedRound = r.round;
      w.rounds.push_back(r);
      return w;
    }
    w.rounds.push_back(r);
    task.usage.modelTurns += 1;
    task.usage.toolCalls += calls[i];
  }
  return w;
}

// The road of `n` of the road's photos: the first request without the other photos' ids, the later
// ones without their ids and listings either.
std::vector<std::uint32_t> scaled(const Road& road, std::uint32_t n) {
  if (road.photos == 0) return road.inputs;
  const std::uint64_t dropped = road.photos - n;
  const std::uint64_t ids = std::uint64_t{road.selection_bytes} * dropped / road.photos;
  const std::uint64_t listed = road.inputs.back() > road.inputs.front() ? road.inputs.back() - road.inputs.front() : 0;
  const std::uint64_t listings = listed * dropped / road.photos;
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < road.inputs.size(); ++i) {
    const std::uint64_t less = ids + (i == 0 ? 0 : listings);
    out.push_back(road.inputs[i] > less ? u32(road.inputs[i] - less) : 0);
  }
  return out;
}

}  // namespace

json::Ordered text(const StartEstimate& estimate) { return record::ordered(estimate); }

StartEstimate estimate_start(const AgentEngine& engine, const AgentRequest& request) {
  const auto* start = std::get_if<StartConversation>(&request.command);
  const auto* plain = std::get_if<StartTask>(&request.command);
  const auto* canvas = std::get_if<StartCanvasTask>(&request.command);
  if (!start && !plain && !canvas) throw AppError("VALIDATION_ERROR", "只能估算新任务");
  const bool quality = engine.quality_first();  // a lease of its own, before the road's
  const Road road = build_road(engine, request);
  Task task;
  task.providerId = start_provider(engine, request_identity(engine, request));
  task.budget = start ? start->budget : plain ? plain->budget : canvas->budget;
  const policy::RateCard card = engine.round_card(task.providerId);
  const std::uint32_t ceiling = policy::ai_settings::cost_ceiling(quality);
  const Walk now = walk(task, road.inputs, road.calls, ceiling, card);
  StartEstimate e;
  e.photos = road.photos;
  e.rounds = now.rounds;
  e.maxContextTokens = task.budget.maxContextTokens;
  e.ceilingMinorUsd = ceiling;
  e.limitMinorUsd = std::min(ceiling, task.budget.maxCostMinorUsd);
  e.fits = !now.blockedBy;
  e.blockedBy = now.blockedBy;
  e.blockedRound = now.blockedRound;
  e.fitsWithQualityFirst =
      !walk(task, road.inputs, road.calls, policy::ai_settings::kQualityFirstCostCeiling, card).blockedBy;
  // The most photos that fit: the road shrinks with the photos left out.
  std::uint32_t lo = 0, hi = road.photos;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo + 1) / 2;
    if (walk(task, scaled(road, mid), road.calls, ceiling, card).blockedBy) hi = mid - 1;
    else lo = mid;
  }
  e.fittingPhotos = lo;
  return e;
}

}  // namespace halvesta::agent::engine
