#pragma once
// The layered context of one model round, rebuilt from the database before every round and around
// every tool call: the task re-checked against its latest checkpoint (bindings, scope, execution
// version, model identity), then the layers the model reads, its protocol and its tools.
#include <cstdint>

#include "base/json.h"
#include "providers/provider.h"
#include "store/db.h"

namespace halvesta::agent::engine {

using providers::ModelTurnRequest;

class ContextBuilder {
 public:
  // One read transaction; writes nothing. Every refusal of the checkpoint comparison is
  // "RECOVERY_ERROR" with a message asking to delegate again.
  static ModelTurnRequest build(const store::Store& store, std::string_view task_id);
  // The same build inside the caller's open transaction.
  static ModelTurnRequest build_in(store::Lease& db, std::string_view task_id);
  // {"history","humanEvidence","observations","systemPrompt","task"}: shares of the larger of
  // `max_context_tokens` and 1024, rounded half away from zero.
  static json::Value layer_budgets(std::uint32_t max_context_tokens);
  // The byte length of {"layers","protocol","tool_specs","prompt_version"} written compactly.
  static std::uint32_t input_estimate(const ModelTurnRequest& request);
};

}  // namespace halvesta::agent::engine
