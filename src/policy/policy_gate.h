#pragma once
// The trusted gate between the model and the project: whether one tool call may touch what it
// names, whether one more model round fits the task's budget, and how many output tokens that
// round may ask for. Stateless.
#include <cstdint>

#include "agent/types.h"
#include "store/db.h"

namespace halvesta::agent::policy {

class PolicyGate {
 public:
  // Registry check, grant, project, detail permission, named photos, draft ownership, in this
  // order; the first failure is thrown. Reads through the caller's transaction.
  static void validate_scope(store::Lease& db, const Task& task, const ToolCall& call);
  // The first limit one more round of `input_tokens` would cross ("BUDGET_EXCEEDED", stage "model").
  static void model_budget(const Task& task, std::uint32_t input_tokens, std::uint32_t cost_ceiling, bool deepseek_card);
  // The largest output size whose estimated cost fits what is left of the cost budget.
  static std::uint32_t output_limit(const Task& task, std::uint32_t input_tokens, std::uint32_t cost_ceiling,
                                    bool deepseek_card);
};

}  // namespace halvesta::agent::policy
