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
#include "policy/task_scope.h"
#include "tools/tools.h"

#include "engine/start_estimate.declarations.h"

namespace halvesta::agent::engine {
namespace {

using json::Value;

constexpr std::uint32_t kPage = 100;          // the list tool's largest page
constexpr std::size_t kBatch = 16;            // the most calls of one model turn
constexpr std::uint32_t kAnswerTokens = 128;  // a round's answer, at its smallest

std::uint32_t u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// One model turn of these calls, written as the run writes a model turn and its tool receipts.
void read_turn(store::Lease& db, Task& task, const std::vector<ToolCall>& calls) {
  Value body = value(ModelOutcome(ToolCallsOutcome{calls}));
  body["executionVersion"] = {{"promptVersion", prompt_version(task.providerId)}, {"providerId", task.providerId}};
  step(db, task.id, "model", body, "模型回合已保存；下一步由工具观察决定");
  for (const ToolCall& call : calls) {
    ToolResult result;
    try {
      result = ToolResult{call.callId, true, tools::execute(db, task, call), std::nullopt, {}, 0, 0};
    } catch (const AppError& e) {
      result = failure(call.callId, e);  // the model would read the refusal as its receipt
    }
    step(db, task.id, "tool", Value{{"call", value(call)}, {"name", call.name}, {"result", value(result)}}, "工具已完成");
  }
  checkpoint(db, task);
}

// The list calls of one turn from page `from` on: pages of the list tool, at most 16.
std::vector<ToolCall> list_calls(const Task& task, std::uint32_t& from, std::uint32_t photos) {
  std::vector<ToolCall> calls;
  do {
    Value args = {{"project_id", task.projectId},
                  {"status", nullptr},
                  {"limit", kPage},
                  {"cursor", from == 0 ? Value(nullptr) : Value(std::to_string(from))}};
    calls.push_back(ToolCall{"estimate-list-" + std::to_string(from), "list_photos", std::move(args)});
    from += kPage;
  } while (from < photos && calls.size() < kBatch);
  return calls;
}

// The smallest road's requests: the first round's, then the one after each turn that reads the
// task's photos (its photo list, or the board it was handed), then the draft's round and the
// finishing round, each at least the size of the last.
struct Road {
  std::string provider;  // the provider the task would run under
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
  road.provider = task.providerId;
  road.photos = u32(task.allowedPhotoIds.size());
  ModelTurnRequest first = ContextBuilder::build_in(db, task.id);
  road.inputs.push_back(ContextBuilder::input_estimate(first));
  road.selection_bytes = u32(json::write(first.layers["gui"]).size());
  // A task handed a board reads that board; any other reads its photo list.
  const policy::TaskGrant grant = policy::task_scope::load(db, task);
  std::uint32_t from = 0;
  do {
    std::vector<ToolCall> calls;
    if (grant.canvas && grant.source) {
      calls.push_back(ToolCall{"estimate-board", "get_board",
                               Value{{"project_id", task.projectId}, {"board_id", grant.source->boardId}}});
      from = road.photos;
    } else {
      calls = list_calls(task, from, road.photos);
    }
    read_turn(db, task, calls);
    road.calls.push_back(static_cast<std::uint32_t>(calls.size()));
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

// The model round's gates on each request of the road, the rounds and tool calls before it
// counted. `billed`: each earlier round billed as estimated (one token per request byte and the
// smallest answer); else nothing billed, so that a refusal is one the task meets whatever the
// service bills.
Walk walk(Task task, const std::vector<std::uint32_t>& inputs, const std::vector<std::uint32_t>& calls,
          std::uint32_t ceiling, policy::RateCard card, bool billed) {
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
    Usage& u = task.usage;
    u.modelTurns += 1;
    u.toolCalls += calls[i];
    if (billed) {
      u.inputEstimate = u32(std::uint64_t{u.inputEstimate} + inputs[i]);
      u.outputEstimate = u32(std::uint64_t{u.outputEstimate} + kAnswerTokens);
      u.costMinorUsd = u32(std::uint64_t{u.costMinorUsd} + policy::pricing::estimate(task.providerId, card, inputs[i], kAnswerTokens));
    }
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
  task.providerId = road.provider;
  task.budget = start ? start->budget : plain ? plain->budget : canvas->budget;
  const policy::RateCard card = engine.round_card(task.providerId);
  const std::uint32_t ceiling = policy::ai_settings::cost_ceiling(quality);
  const Walk alone = walk(task, road.inputs, road.calls, ceiling, card, false);
  const Walk billed = walk(task, road.inputs, road.calls, ceiling, card, true);
  StartEstimate e;
  e.photos = road.photos;
  e.rounds = alone.rounds;
  e.maxContextTokens = task.budget.maxContextTokens;
  e.ceilingMinorUsd = ceiling;
  e.limitMinorUsd = std::min(ceiling, task.budget.maxCostMinorUsd);
  e.fits = !alone.blockedBy;
  e.blockedBy = alone.blockedBy;
  e.blockedRound = alone.blockedRound;
  e.fitsAsEstimated = !billed.blockedBy;
  e.stopsBy = billed.blockedBy;
  e.stopsRound = billed.blockedRound;
  e.fitsWithQualityFirst =
      !walk(task, road.inputs, road.calls, policy::ai_settings::kQualityFirstCostCeiling, card, true).blockedBy;
  // The most photos that fit: the road shrinks with the photos left out.
  std::uint32_t lo = 0, hi = road.photos;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo + 1) / 2;
    if (walk(task, scaled(road, mid), road.calls, ceiling, card, true).blockedBy) hi = mid - 1;
    else lo = mid;
  }
  e.fittingPhotos = lo;
  return e;
}

}  // namespace halvesta::agent::engine
