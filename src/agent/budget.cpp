/*
 * Checks whether a task's next image request still fits its budget and turns a refusal into an
 * error with structured details. The checks throw what `exceeded` builds, which stores a
 * BudgetIssue as JSON in the error details; `issue` reads it back when record_budget_stop writes
 * the step and pauses the task. One table supplies both the JSON name and the user message of a
 * kind, so writing, parsing and display agree.
 */
#include "agent/budget.h"

#include <algorithm>
#include <array>
#include <limits>

#include "agent/store.h"

namespace halvesta::agent::budget {
namespace {

struct KindRow {
  LimitKind kind;
  std::string_view name;
  std::string_view message;
};

constexpr std::string_view kMoreSteps = "这次分析需要更多步骤。已保留进度，可以继续分析。";
constexpr std::string_view kTooMuch = "这次分析的内容过多。已保留进度，请缩小照片范围后重新开始。";

// Rows must stand in the order of LimitKind, because `row` uses the enum value as the index and
// does not compare `kind`. A new kind needs its row at the matching position.
constexpr std::array<KindRow, 7> kKinds{{
    {LimitKind::Images, "images", "这次分析可用的照片次数不足。已保留进度，请调整照片范围后重新开始。"},
    {LimitKind::Cost, "cost", "这次分析的可用额度不足。已保留进度，请缩小照片范围后重新开始。"},
    {LimitKind::Steps, "steps", kMoreSteps},
    {LimitKind::Time, "time", "这次分析已达到等待时间。已保留进度，可以延长时间后继续。"},
    {LimitKind::Rounds, "rounds", kMoreSteps},
    {LimitKind::Context, "context", kTooMuch},
    {LimitKind::Tokens, "tokens", kTooMuch},
}};

const KindRow& row(LimitKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}
std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t p = std::uint64_t{a} * b;
  return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(p);
}

}  // namespace

std::string_view name(LimitKind kind) { return row(kind).name; }
std::string_view message(LimitKind kind) { return row(kind).message; }

std::optional<LimitKind> parse_kind(std::string_view text) {
  for (const KindRow& r : kKinds)
    if (r.name == text) return r.kind;
  return std::nullopt;
}

json::Value value(const BudgetIssue& i) {
  return {{"kind", name(i.kind)}, {"used", i.used},   {"requested", i.requested}, {"limit", i.limit},
          {"stage", i.stage},     {"requestNotSent", i.requestNotSent}};
}

BudgetIssue read_issue(const json::Value& v) {
  json::expect_object(v, "struct BudgetIssue");
  BudgetIssue i;
  const std::string& kind = json::get_string(json::required_member(v, "kind"));
  const std::optional<LimitKind> k = parse_kind(kind);
  if (!k) throw json::JsonError("unknown variant `" + kind + "`");
  i.kind = *k;
  i.used = json::get_uint64(json::required_member(v, "used"));
  i.requested = json::get_uint64(json::required_member(v, "requested"));
  i.limit = json::get_uint64(json::required_member(v, "limit"));
  i.stage = json::get_string(json::required_member(v, "stage"));
  i.requestNotSent = json::get_bool(json::required_member(v, "requestNotSent"));
  return i;
}

AppError exceeded(LimitKind kind, std::uint64_t used, std::uint64_t requested, std::uint64_t limit,
                  std::string_view stage) {
  const BudgetIssue i{kind, used, requested, limit, std::string(stage), true};
  AppError e("BUDGET_EXCEEDED", std::string(message(kind)));
  e.with_details(json::Value{{"budgetIssue", value(i)}});
  return e;
}

// Details that hold a damaged issue count as no issue, so record_budget_stop still pauses the task
// but writes no step.
std::optional<BudgetIssue> issue(const AppError& error) {
  const std::optional<json::Value>& d = error.details();
  if (!d || !d->is_object() || !d->contains("budgetIssue")) return std::nullopt;
  try {
    return read_issue((*d)["budgetIssue"]);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

void vision_limits(const Task& task, std::uint32_t images, std::uint32_t cost, std::uint32_t cost_cap) {
  const Budget& b = task.budget;
  const Usage& u = task.usage;
  const std::uint64_t time_limit = std::uint64_t{b.maxDurationSeconds} * 1000;
  // A request needs at least one more millisecond: with a 60 second limit, 59999 ms elapsed passes
  // and 60000 stops. The test for the maximum keeps the addition from wrapping to 0, which would
  // pass.
  const std::uint64_t next = task.elapsedMs == std::numeric_limits<std::uint64_t>::max() ? task.elapsedMs
                                                                                          : task.elapsedMs + 1;
  if (next > time_limit) throw exceeded(LimitKind::Time, task.elapsedMs, 1, time_limit, "vision");
  if (u.toolCalls >= b.maxToolCalls) throw exceeded(LimitKind::Steps, u.toolCalls, 1, b.maxToolCalls, "vision");
  if (std::uint64_t{u.cloudImages} + images > b.maxCloudImages)
    throw exceeded(LimitKind::Images, u.cloudImages, images, b.maxCloudImages, "vision");
  const std::uint32_t cap = std::min(cost_cap, b.maxCostMinorUsd);
  if (std::uint64_t{u.costMinorUsd} + cost > cap) throw exceeded(LimitKind::Cost, u.costMinorUsd, cost, cap, "vision");
}

std::uint32_t vision_output_limit(const Task& task, std::uint32_t images, std::uint32_t input_tokens,
                                  std::uint32_t cost_cap, bool per_million_card) {
  const Budget& b = task.budget;
  const std::uint32_t used = task.usage.costMinorUsd;
  const std::uint32_t cap = std::min(cost_cap, b.maxCostMinorUsd);
  // Usage may already stand above the cap; a plain unsigned subtraction would then wrap to a huge
  // allowance.
  const std::uint32_t remaining = cap > used ? cap - used : 0;
  // Two images give a floor of 2*256+128 = 640 tokens and, further down, a ceiling of 2*384+512 =
  // 1280; both are cut to maxOutputTokens.
  const std::uint32_t floor_raw = sat_add(sat_mul(images, 256), 128);
  const std::uint32_t floor = std::min(floor_raw, b.maxOutputTokens);
  const auto cost = [&](std::uint32_t out) -> std::uint64_t {
    if (per_million_card) {
      // Rounded up: 10000 input and 1000 output tokens give 3000000000 + 1200000000 = 4200000000,
      // charged as 1. Two 32-bit counts cannot overflow this 64-bit sum.
      const std::uint64_t n = std::uint64_t{input_tokens} * 300000 + std::uint64_t{out} * 1200000;
      return n / 10000000000ULL + (n % 10000000000ULL ? 1 : 0);
    }
    // Without the card, each started thousand of tokens costs 1 and each image 1 more: 2000 input
    // tokens, 640 output tokens and 2 images cost 3 + 2 = 5.
    const std::uint32_t sum = sat_add(input_tokens, out);
    return std::uint64_t{sum / 1000 + (sum % 1000 ? 1u : 0u)} + images;
  };
  if (cost(floor) > remaining) throw exceeded(LimitKind::Cost, used, cost(floor), cap, "vision");
  const std::uint32_t ceiling = std::min(sat_add(sat_mul(images, 384), 512), b.maxOutputTokens);
  if (floor_raw >= ceiling) return floor;
  // Binary search for the largest allowance that fits; cost(lo) fits throughout, and cost never
  // falls as output grows. With 2 images, 2000 input tokens, no card and 5 remaining, it tries 960
  // (cost 5), then 1120 (cost 6, too much), and ends at 1000.
  std::uint32_t lo = floor, hi = ceiling;
  while (lo < hi) {
    // Rounded up so that mid lies above lo; rounding down would give mid == lo when hi is lo + 1,
    // and `lo = mid` would loop forever.
    const std::uint32_t mid = lo + (hi - lo + 1) / 2;
    if (cost(mid) > remaining) hi = mid - 1;
    else lo = mid;
  }
  return lo;
}

void record_budget_stop(store::Lease& db, Task& task, const AppError& error) {
  if (const std::optional<BudgetIssue> i = issue(error))
    step(db, task.id, "budget_limit", json::Value{{"issue", value(*i)}, {"reason", error.message()}}, error.message());
  transition(db, task, "paused", error.message());
}

}  // namespace halvesta::agent::budget
