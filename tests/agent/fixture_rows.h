#pragma once
// Rows of the agent tables written as their writers write them: selection drafts with items, tool
// receipts, and the value of a draft evaluation.
#include <string>
#include <vector>

#include "base/json.h"
#include "support/project_store.h"

namespace halvesta::testing {

// A pending draft of the task with its items at positions 0, 1, ...
inline void insert_draft(ProjectStore& db, const std::string& id, const std::string& project, const std::string& task,
                         std::int64_t revision, const std::string& updated_at,
                         const std::vector<std::string>& photos = {}, std::int64_t base_revision = 4,
                         const std::string& created_at = "2026-01-01T00:00:00+00:00") {
  store::Lease lease = db.store().lease();
  lease
      .prepare(
          "INSERT INTO drafts(id,project_id,task_id,title,base_revision,revision,state,summary,created_at,updated_at) "
          "VALUES(?,?,?,'方案',?,?,'pending','摘要',?,?)")
      .bind(1, id)
      .bind(2, project)
      .bind(3, task)
      .bind(4, base_revision)
      .bind(5, revision)
      .bind(6, created_at)
      .bind(7, updated_at)
      .run();
  std::int64_t position = 0;
  for (const std::string& photo : photos)
    lease.prepare("INSERT INTO draft_items VALUES(?,?,'keep',?,'理由')")
        .bind(1, id)
        .bind(2, photo)
        .bind(3, position++)
        .run();
}

// One receipt row as the tool wrapper stores it.
inline void insert_receipt(ProjectStore& db, const std::string& task, const std::string& call_id,
                           const std::string& tool, const std::string& result_json) {
  store::Lease lease = db.store().lease();
  lease.prepare("INSERT INTO tool_calls VALUES(?,?,?,'fp',?)")
      .bind(1, task)
      .bind(2, call_id)
      .bind(3, tool)
      .bind(4, result_json)
      .run();
}

// The evaluation of a draft of one observed photo on the current page tier.
inline json::Value evaluation_value(const std::string& draft, std::int64_t revision) {
  return json::Value{
      {"mode", "structured_local_evaluation"},
      {"draft_id", draft},
      {"draft_revision", revision},
      {"count", 1},
      {"metrics",
       json::Value{{"observed", 1},
                   {"unobserved", 0},
                   {"evidence_contracts", json::Value{{"current_page_tier", 1},
                                                      {"current_detail_tier", 0},
                                                      {"other_prompt_version", 0},
                                                      {"other_tool", 0}}},
                   {"cross_contract_adjacent_pairs", 0}}},
      {"item_facts", json::Value::array()},
      {"omitted_visual_evidence", json::Value::array()},
      {"visual_evidence_policy", "current_pixels_only"}};
}

// The keys of a task view as the projection writes them.
inline std::vector<std::string> task_view_keys() {
  return {"memoryTrace",   "photoJudgments", "queueCancellation", "visionRecovery", "creativeReferences",
          "knowledgeSearches", "draftLineage", "preferenceProposals", "continuation", "inspectedPhotos",
          "conversation",  "messages",     "budgetIssue",   "draftEvidence", "canvasTask",
          "canvasSource",  "boardDrafts",  "id",            "goal",          "baseRevision",
          "state",         "reason",       "budget",        "usage",         "rounds",        "cost",          "modelWait",     "modelFailure",  "elapsedMs",
          "question",      "finalDraftIds", "providerId",   "steps",         "toolNames",     "createdAt"};
}

}  // namespace halvesta::testing
