#pragma once
// A newly delegated task that continues an earlier draft: the continuation record naming the draft
// and the snapshot it was chosen at, and the human review of that draft frozen at this moment (a
// board draft's comparison, decisions, discussion and observations; a selection draft's items,
// conversation, decisions and observations). Written once, in the transaction that creates the
// task; nothing here commits.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::context {

// The review bridges above this layer that a freeze calls, wired at start-up. Observations travel
// as JSON arrays of their objects, a frozen selection context as its JSON object.
struct ReviewBridges {
  // The frozen observations of the new task: the inherited ones kept within its scope plus the
  // parent task's vision receipts.
  std::function<json::Value(store::Lease&, const Task&, const std::optional<std::string>& parent_task_id,
                            const json::Value& inherited)>
      collect_observations;
  // The observations of the parent task's own frozen selection review when `draft_id` is its
  // child of that review's parent; null otherwise.
  std::function<json::Value(store::Lease&, std::string_view parent_task_id, std::string_view draft_id)>
      linked_selection_observations;
  // The first page the model reads of a frozen selection context.
  std::function<json::Value(const json::Value& context, std::size_t offset, std::size_t limit)> selection_preview;
};
void set_review_bridges(ReviewBridges bridges);
// "NOT_IMPLEMENTED" when start-up wired none.
const ReviewBridges& review_bridges();

// Binds `task` (its row just inserted) to `reference`: the parent snapshot's refusals as they are;
// "RECOVERY_ERROR" "方案来源记录不一致" (two lineage steps of the draft in its task) or
// "方案来源与修订依据不一致" (an inherited review whose snapshot differs); "VALIDATION_ERROR"
// "修订依据较多，请缩小修改范围" for a frozen board review over 2 MiB; the selection freeze's own.
// The continuation record is the last message written.
void bind_continuation(store::Lease& db, const Task& task, const DraftReference& reference);

}  // namespace halvesta::agent::context
