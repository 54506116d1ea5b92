#include "engine/task_cost.h"

#include <algorithm>
#include <limits>

#include "policy/ai_settings.h"
#include "policy/pricing.h"

namespace halvesta::agent::engine {
namespace {

constexpr std::uint32_t kSmallestOutput = 128;

std::uint32_t clamp_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::int64_t scalar(store::Lease& db, const char* sql, const std::string& task_id) {
  auto st = db.prepare(sql);
  st.bind(1, task_id);
  if (!st.step() || st.is_null_at(0)) return 0;
  return st.int64_at(0);
}

// What is held for requests whose answer has not been settled: every model round reserved and never
// answered (the round in flight, and one that timed out, whose call failed, or whose answer a pause,
// a cancellation or a stop of the application dropped: its reservation stays counted) and every
// image request reserved but not settled.
std::uint32_t held(store::Lease& db, const Task& task) {
  std::int64_t sum = scalar(db,
                            "SELECT COALESCE(SUM(json_extract(r.body_json,'$.cost')),0) FROM agent_steps r WHERE "
                            "r.task_id=?1 AND r.kind='vision_reserved' AND NOT EXISTS(SELECT 1 FROM agent_steps s WHERE "
                            "s.task_id=?1 AND s.kind='vision_settled' AND "
                            "json_extract(s.body_json,'$.callId')=json_extract(r.body_json,'$.callId'))",
                            task.id);
  sum += scalar(db,
                "SELECT COALESCE(SUM(cost_minor_usd),0) FROM model_usage WHERE task_id=? AND request_id LIKE 'turn-%' AND "
                "output_estimate=0",
                task.id);
  return clamp_u32(sum);
}

policy::RateCard last_card(store::Lease& db, const Task& task) {
  auto st = db.prepare(
      "SELECT json_extract(body_json,'$.rateCard') FROM agent_steps WHERE task_id=? AND kind='model_attempt' "
      "ORDER BY id DESC LIMIT 1");
  st.bind(1, task.id);
  if (st.step() && !st.is_null_at(0))
    if (const auto card = policy::parse_rate_card(st.text_at(0))) return *card;
  return policy::RateCard::LegacyConservative;
}

}  // namespace

TaskCost task_cost(store::Lease& db, const Task& task) {
  const bool quality = policy::ai_settings::quality_first(db);
  const Budget& b = task.budget;
  const Usage& u = task.usage;
  TaskCost c;
  c.ceilingMinorUsd = policy::ai_settings::cost_ceiling(quality);
  c.limitMinorUsd = std::min(c.ceilingMinorUsd, b.maxCostMinorUsd);
  c.reservedMinorUsd = std::min(held(db, task), u.costMinorUsd);
  c.billedMinorUsd = u.costMinorUsd - c.reservedMinorUsd;
  c.remainingMinorUsd = c.limitMinorUsd > u.costMinorUsd ? c.limitMinorUsd - u.costMinorUsd : 0;
  // The next round reads at least what the last one read.
  const std::uint32_t last_input = clamp_u32(scalar(db,
                                              "SELECT input_estimate FROM model_usage WHERE task_id=? AND request_id "
                                              "LIKE 'turn-%' AND input_estimate>0 ORDER BY "
                                              "CAST(substr(request_id,6) AS INTEGER) DESC LIMIT 1",
                                              task.id));
  c.nextRoundEstimateMinorUsd = policy::pricing::estimate(task.providerId, last_card(db, task), last_input, kSmallestOutput);
  // A cost stop before a round measured that round: its estimate counts when it is the larger.
  {
    auto st = db.prepare(
        "SELECT json_extract(body_json,'$.issue.requested') FROM agent_steps WHERE task_id=? AND kind='budget_limit' AND "
        "json_extract(body_json,'$.issue.kind')='cost' AND json_extract(body_json,'$.issue.stage')='model' ORDER BY id DESC "
        "LIMIT 1");
    st.bind(1, task.id);
    if (st.step() && !st.is_null_at(0))
      c.nextRoundEstimateMinorUsd = std::max(c.nextRoundEstimateMinorUsd, clamp_u32(st.int64_at(0)));
  }
  const std::uint64_t tokens = std::uint64_t{u.inputEstimate} + u.outputEstimate + last_input + kSmallestOutput;
  const std::uint64_t cost = std::uint64_t{u.costMinorUsd} + c.nextRoundEstimateMinorUsd;
  if (u.modelTurns >= b.maxModelTurns) c.continueBlockedBy = "rounds";
  else if (u.toolCalls >= b.maxToolCalls) c.continueBlockedBy = "steps";
  else if (task.elapsedMs + 1 > std::uint64_t{b.maxDurationSeconds} * 1000) c.continueBlockedBy = "time";
  else if (tokens > b.maxTotalTokens) c.continueBlockedBy = "tokens";
  else if (cost > c.limitMinorUsd) c.continueBlockedBy = "cost";
  c.canContinue = !c.continueBlockedBy;
  if (c.continueBlockedBy == "cost") {
    // The budget can be raised up to the ceiling; past it only quality first raises the ceiling.
    const std::uint32_t quality_limit = std::min(policy::ai_settings::kQualityFirstCostCeiling, b.maxCostMinorUsd);
    if (b.maxCostMinorUsd < c.ceilingMinorUsd) c.continueWith = "raise_budget";
    else if (!quality && cost <= quality_limit) c.continueWith = "quality_first";
    else c.continueWith = "new_task";
  } else if (c.continueBlockedBy) {
    // A resume carries a new budget, whose other limits may be larger.
    c.continueWith = "raise_budget";
  }
  return c;
}

}  // namespace halvesta::agent::engine
