#pragma once
// The one interface through which the agent reaches a language model. Implementations are
// immutable after construction and shared between tasks; each round is built again from its
// request.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "policy/router.h"

namespace halvesta::agent::providers {

// One model round as the engine hands it to a provider (read-only for providers).
struct ModelTurnRequest {
  Task task;
  json::Value layers = json::Value::object();  // "system" and the context layers
  std::vector<ProtocolMessage> protocol;
  json::Value tool_specs = json::Value::array();
  std::string prompt_version;
};

}  // namespace halvesta::agent::providers

#include "providers/provider.records.h"

namespace halvesta::agent::providers {

json::Ordered text(const ModelTokenUsage& usage);

// The task brief every vendor round opens with: goal, project id, task id, target count and the
// number of selected photos, one per line, no line feed at the end.
std::string task_brief(const Task& task);
// The context layers as data for a vendor: a copy of `layers` without its member "system".
json::Value context_data(const json::Value& layers);
// The member `key` of an object; null for anything else or a missing member.
const json::Value& member(const json::Value& value, const char* key);

struct MeteredOutcome {
  ModelOutcome outcome;
  std::optional<ModelTokenUsage> usage;
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  // The provider's own route; by default "PERMISSION_DENIED" "该供应商无原生路由快照".
  virtual policy::Route native_route() const;
  // One round without token accounting.
  virtual ModelOutcome generate(const ModelTurnRequest& request) const = 0;
  // One round with the back-end's token counts; by default `generate` with no usage.
  virtual MeteredOutcome generate_metered(const ModelTurnRequest& request) const;
};

using SharedProvider = std::shared_ptr<const ModelProvider>;

}  // namespace halvesta::agent::providers
