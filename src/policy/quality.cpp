/*
 * Stores ratings of models and reads them back by provider. Each import adds a row and leaves
 * earlier ratings in place, so a reader that wants the current one depends on the order
 * `evaluations` gives. Task types are stored as the names in `kNames`.
 */
#include "policy/quality.h"

#include <array>

#include "base/text.h"

namespace halvesta::agent::policy {
namespace {
// Indexed by the value of `TaskType`, so the order must follow the enum: position 3 is "curation"
// for `TaskType::Curation`. A new enumerator needs its name at the same position.
constexpr std::array<std::string_view, 6> kNames = {"index",    "vision_observe", "agent_orchestrate",
                                                    "curation", "memory_extract", "review_summary"};
}

std::string_view name(TaskType type) { return kNames[static_cast<std::size_t>(type)]; }

TaskType parse_task_type(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<TaskType>(i);
  throw AppError("VALIDATION_ERROR", "未知任务类型：" + std::string(text));
}

namespace quality {

json::Ordered import_quality_score(const store::Store& store, const QualityScore& s) {
  // The checks come before the lease is taken, so a refused rating does not touch the database.
  const TaskType type = parse_task_type(s.taskType);
  for (std::int64_t score : s.scores)
    if (score < 1 || score > 5) throw AppError("VALIDATION_ERROR", "五维评分须在 1–5 之间");
  if (s.sampleCount < 1) throw AppError("VALIDATION_ERROR", "样本量至少为 1");
  // Trimming serves only this test for a blank text; the rationale is stored as given.
  if (base::trim_unicode(s.rationale).empty()) throw AppError("VALIDATION_ERROR", "评审理由不能为空（可核验性硬要求）");
  store::Lease db = store.lease();
  auto st = db.prepare(
      "INSERT INTO model_quality_scores(provider_id, model_id, task_type, score_version, intent_score, "
      "narrative_score, rationale_score, fact_score, review_score, rationale, sample_count, hard_fail, evaluated_at) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
  st.bind(1, s.providerId).bind(2, s.modelId).bind(3, name(type)).bind(4, s.scoreVersion);
  // Fills parameters 5 to 9, so the order of `scores` must match the five score columns above.
  for (int i = 0; i < 5; ++i) st.bind(5 + i, s.scores[static_cast<std::size_t>(i)]);
  st.bind(10, s.rationale)
      .bind(11, static_cast<std::int64_t>(s.sampleCount))
      .bind(12, static_cast<std::int64_t>(s.hardFail ? 1 : 0))
      .bind(13, store::timestamp());
  st.run();
  json::Ordered ok = json::ordered_object(1);
  ok["ok"] = true;
  return ok;
}

std::vector<QualityEvaluation> evaluations(store::Lease& db, std::string_view provider_id) {
  // Sorting by id as well keeps ratings with the same timestamp in a fixed order, the higher id
  // last.
  auto st = db.prepare(
      "SELECT provider_id, model_id, task_type, score_version, sample_count, hard_fail, (intent_score + "
      "narrative_score + rationale_score + fact_score + review_score) AS total FROM model_quality_scores WHERE "
      "provider_id=? ORDER BY evaluated_at, id");
  st.bind(1, provider_id);
  std::vector<QualityEvaluation> out;
  while (st.step()) {
    QualityEvaluation e;
    e.providerId = st.text("provider_id");
    e.modelId = st.text("model_id");
    try {
      e.taskType = parse_task_type(st.text("task_type"));
    } catch (const AppError&) {
      // A stored name that is not in `kNames` does not make the whole list fail; its row is read
      // as curation.
      e.taskType = TaskType::Curation;
    }
    e.scoreVersion = st.text("score_version");
    e.sampleCount = static_cast<std::uint32_t>(st.int64("sample_count"));
    e.hardFail = st.int64("hard_fail") != 0;
    // Brings the sum of five scores back to the scale of one: a total of 20 becomes 4.0.
    e.score = static_cast<double>(st.int64("total")) / 25.0 * 5.0;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quality
}  // namespace halvesta::agent::policy
