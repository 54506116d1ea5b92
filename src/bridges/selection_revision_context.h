#pragma once
// The frozen review of a selection draft handed to the task that revises it: `saved` loads a
// task's frozen selection context and proves it is the one its delegation recorded, `linked` ties
// a child draft to it through the draft's lineage step, "selection_revision_context" shows it page
// by page beside the child draft with the current state of each photo, and `preview` is the
// compact form the model receives. The frozen record is never changed after delegation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "bridges/revision_observations.h"
#include "store/db.h"

#include "bridges/selection_revision_context.records.h"

namespace halvesta::agent::selection_revision_context {

// The records in field order, and their strict readers (object or array form; unknown and
// repeated keys refused; `mode` and `undoneAtDelegation` may be absent). Reader failures are
// `contract_error`.
json::Ordered to_json(const SelectionRevisionItem& item);
json::Ordered to_json(const SelectionFeedback& feedback);
json::Ordered to_json(const SelectionReviewEvent& review);
json::Ordered to_json(const FrozenSelectionContext& context);
FrozenSelectionContext read_context(const json::Ordered& value);
SelectionReviewEvent read_review(const json::Ordered& value);

// "VALIDATION_ERROR" "这份方案的修改记录较多，请缩小修改范围".
AppError too_large();

// The task's frozen selection context, checked against its continuation; none when the task
// continues no selection review.
std::optional<FrozenSelectionContext> saved(store::Lease& db, std::string_view task_id);

// The frozen context of `task_id` when `draft_id` is that task's child of a selection parent.
std::optional<FrozenSelectionContext> linked(store::Lease& db, std::string_view task_id, std::string_view draft_id);

// The model's compact view of the frozen review from `offset`, at most `limit` of each list.
json::Value preview(const FrozenSelectionContext& context, std::size_t offset, std::size_t limit);

// "selection_revision_context": one page of 30 of every list, or null when the draft is no
// revision of a selection draft with a frozen review.
json::Ordered selection_revision_context(const store::Store& store, std::string_view project_id,
                                         std::string_view draft_id, std::uint64_t offset);

}  // namespace halvesta::agent::selection_revision_context
