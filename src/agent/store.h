#pragma once
// The agent task store: the step log, the stale marking of tasks after a formal project edit, the
// reading of a selection draft's items and the ownership check of a row an agent write refers to.
// Every operation runs on the caller's open transaction and never commits.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent {

// Appends one entry to `agent_steps`: the body as canonical JSON text, the current time.
void step(store::Lease& db, std::string_view task_id, std::string_view kind, const json::Value& body,
          std::string_view summary);

// Moves one task from state `from` to `to` with `reason`, recording the move as a "state" step
// {from, to} with the reason as its summary.
void transition(store::Lease& db, std::string_view task_id, std::string_view from, std::string_view to,
                std::string_view reason);

// Moves every "review_ready" task of the project whose base revision differs from `revision` to
// "stale", recording the move as a "state" step like every transition of a task.
void mark_stale(store::Lease& db, std::string_view project_id, std::int64_t revision);

// One entry of a selection draft.
struct DraftItem {
  std::string photo_id;
  std::string proposed_action;  // "keep", "reject" or "undecided"
  std::int64_t position = 0;
  std::string rationale;
  bool operator==(const DraftItem&) const = default;
};

// The draft's items in ascending position.
std::vector<DraftItem> items(store::Lease& db, std::string_view draft_id);

// Whether the row `id` of `table` (a fixed table name with `id` and `project_id` columns, never
// outside input) belongs to the project.
bool owned_by_project(store::Lease& db, const char* table, std::string_view id, std::string_view project_id);

}  // namespace halvesta::agent
