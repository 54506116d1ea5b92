#pragma once
// A scripted model for driving agent tasks from tests and scripts: a JSON file, read afresh every
// round, maps a task's trimmed goal (or "*") to the list of its rounds. Round n of a task takes
// element n, n being the model rounds the task had begun before:
//   {"outcome": ModelOutcome, "usage"?: ModelTokenUsage, "delayMs"?: milliseconds, "heldUntil"?: path}
//   {"error": {"code", "message", "retriable"}, "delayMs"?, "heldUntil"?}
// ("heldUntil": the round answers once that file exists, waiting at most ten minutes.)
//   {"crash": true}  (a failure that is not an AppError)
// Each round may be logged to a file as one JSON line {"taskId","index","request"}.
#include <filesystem>
#include <optional>

#include "providers/provider.h"

namespace halvesta::agent::engine {

inline constexpr const char* kScriptVariable = "CORVALEN_AI_SCRIPT";
inline constexpr const char* kScriptLogVariable = "CORVALEN_AI_SCRIPT_LOG";

class ScriptedModel : public providers::ModelProvider {
 public:
  explicit ScriptedModel(std::filesystem::path script, std::optional<std::filesystem::path> log = std::nullopt)
      : script_(std::move(script)), log_(std::move(log)) {}
  // The model of "CORVALEN_AI_SCRIPT" (and its log), none when the variable is not set.
  static std::optional<providers::SharedProvider> from_env();

  ModelOutcome generate(const providers::ModelTurnRequest& request) const override;
  providers::MeteredOutcome generate_metered(const providers::ModelTurnRequest& request) const override;

 private:
  std::filesystem::path script_;
  std::optional<std::filesystem::path> log_;
};

}  // namespace halvesta::agent::engine
