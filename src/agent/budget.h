#pragma once
// The vocabulary of a budget stop: the seven limit kinds with their messages, the issue record,
// the one error every budget gate returns, the checks made before an image request, and the
// persisted stop (a "budget_limit" step and the move to "paused").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "store/db.h"

namespace halvesta::agent::budget {

enum class LimitKind { Images, Cost, Steps, Time, Rounds, Context, Tokens };

std::string_view name(LimitKind kind);
// The kind of a JSON name; none for any other text.
std::optional<LimitKind> parse_kind(std::string_view name);
// The user message of a stop of this kind.
std::string_view message(LimitKind kind);

struct BudgetIssue {
  LimitKind kind = LimitKind::Images;
  std::uint64_t used = 0;
  std::uint64_t requested = 0;
  std::uint64_t limit = 0;
  std::string stage;  // "model", "model_response", "tool" or "vision"
  bool requestNotSent = true;
  bool operator==(const BudgetIssue&) const = default;
};

// The value form {"kind","limit","requestNotSent","requested","stage","used"}.
json::Value value(const BudgetIssue& issue);
// All six members required, unknown ones ignored; throws json::JsonError.
BudgetIssue read_issue(const json::Value& v);

// "BUDGET_EXCEEDED" with the kind's message, not retriable, details {"budgetIssue": issue} with
// `requestNotSent` true.
AppError exceeded(LimitKind kind, std::uint64_t used, std::uint64_t requested, std::uint64_t limit,
                  std::string_view stage);
// The issue an `exceeded` error carries; none for any other error.
std::optional<BudgetIssue> issue(const AppError& error);

inline constexpr std::uint32_t kNoCostCap = 0xFFFFFFFFu;

// The limits one image request of `images` images costing `cost` would cross, in the order time,
// steps, images, cost (cost capped by `cost_cap`); stage "vision".
void vision_limits(const Task& task, std::uint32_t images, std::uint32_t cost, std::uint32_t cost_cap = kNoCostCap);

// The output-token allowance of one image request, or the "cost" stop when not even the smallest
// allowance fits. `per_million_card` prices by the per-million-token card.
std::uint32_t vision_output_limit(const Task& task, std::uint32_t images, std::uint32_t input_tokens,
                                  std::uint32_t cost_cap, bool per_million_card);

// Records the stop of `error` (a "budget_limit" step when it carries an issue) and pauses the task
// with the error's message. Neither commits nor writes a checkpoint.
void record_budget_stop(store::Lease& db, Task& task, const AppError& error);

}  // namespace halvesta::agent::budget
