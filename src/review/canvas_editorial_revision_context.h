#pragma once
// The frozen review of a board draft handed to the task that revises it: the review state of
// every change of the parent revision, the photo observations it rested on and the audit position
// up to which its discussion counts. `saved` loads a task's frozen review and proves it is the one
// its delegation recorded; `linked` ties a child draft to it through the lineage step; the page
// shows it beside the child draft; `preview` is the compact form a model reads. Only reads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

#include "review/canvas_editorial_revision_context.records.h"

namespace halvesta::review {

json::Ordered to_json(const RevisionDecision& decision);
json::Ordered to_json(const FrozenRevisionContext& context);

// Strict readers (every key required, unknown keys refused); throw json::JsonError.
RevisionDecision read_revision_decision(const json::Value& value);
FrozenRevisionContext read_frozen_revision_context(const json::Value& value);

// The photo side of a frozen review, owned by the agent's observation bridge above this layer and
// wired at start-up.
class RevisionObservationPages {
 public:
  virtual ~RevisionObservationPages() = default;
  // One frozen observation as its JSON object; json::JsonError when it is not one.
  virtual json::Value read(const json::Value& observation) const = 0;
  // The page items (each observation with its current photo state) for positions offset to
  // offset + limit - 1, on the caller's transaction.
  virtual std::vector<json::Value> project(store::Lease& tx, std::string_view project_id,
                                           const std::vector<json::Value>& observations, std::uint64_t offset,
                                           std::uint64_t limit) const = 0;
};
// Wires the process's observation pages (nullptr: none). Unwired, a frozen observation must be a
// JSON object and a page that holds observations is refused "NOT_IMPLEMENTED".
void set_revision_observation_pages(const RevisionObservationPages* pages);

// The task's frozen board review, or none when its continuation names none. "RECOVERY_ERROR"
// "修订依据记录不完整" (named but not stored) or "修订依据与原委托不一致" (fingerprint, parent or
// cursor differ); the contract error for a body that does not read.
std::optional<FrozenRevisionContext> saved(store::Lease& tx, std::string_view task_id);

// The frozen review of the task that belongs to the child draft `draft_id`, or none. "RECOVERY_ERROR"
// "方案来源记录不一致" (two lineage steps) or "方案来源与修订依据不一致" (parent snapshot differs).
std::optional<FrozenRevisionContext> linked(store::Lease& tx, std::string_view task_id, std::string_view draft_id);

// The model's compact view at `offset`, at most `limit` of each list.
json::Value preview(const FrozenRevisionContext& context, std::uint64_t offset, std::uint64_t limit);

inline constexpr std::uint64_t kRevisionContextPageSize = 30;

// "canvas_editorial_revision_context": JSON text of the page, or "null" when the draft is not a
// revision with a frozen review. "VALIDATION_ERROR" "页码无效" for an offset above 5000;
// "NOT_FOUND" "这份方案不存在" for a draft without owning task in the project.
std::string editorial_revision_context(const store::Store& store, std::string_view project_id,
                                       std::string_view draft_id, std::optional<std::uint64_t> offset);

}  // namespace halvesta::review
