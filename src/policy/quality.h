#pragma once
// Ratings of models from blind evaluations: the task-type vocabulary, the command that stores one
// rating, and the reading of a provider's ratings for route selection.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::policy {

enum class TaskType { Index, VisionObserve, AgentOrchestrate, Curation, MemoryExtract, ReviewSummary };

std::string_view name(TaskType type);
// The type of exactly this name, else "VALIDATION_ERROR" "未知任务类型：<text>".
TaskType parse_task_type(std::string_view text);

struct QualityEvaluation {
  std::string providerId;
  std::string modelId;
  TaskType taskType = TaskType::Curation;
  std::string scoreVersion;
  double score = 0;  // the mean of the five scores
  std::uint32_t sampleCount = 0;
  bool hardFail = false;
};

struct QualityScore {
  std::string providerId;
  std::string modelId;
  std::string taskType;
  std::string scoreVersion;
  std::vector<std::int64_t> scores;  // intent, narrative, rationale, fact, review
  std::uint32_t sampleCount = 0;
  bool hardFail = false;
  std::string rationale;
};

namespace quality {

// "import_quality_score": checks in order (task type, scores 1–5, sample count, rationale) and
// inserts one row; {"ok": true}.
json::Ordered import_quality_score(const store::Store& store, const QualityScore& score);

// The provider's evaluations, oldest first.
std::vector<QualityEvaluation> evaluations(store::Lease& db, std::string_view provider_id);

}  // namespace quality
}  // namespace halvesta::agent::policy
