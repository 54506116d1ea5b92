#pragma once
// The selection branch of a continuation: everything a reviewer knew of the earlier selection draft
// at delegation (its items with the photos' current hashes and names, the earlier task's
// conversation, the human decisions taken on it, the earlier observations) frozen as the task
// message "selection_review_context".
#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::context {

// Writes the frozen context of `task` for the selection parent `reference` described by `snapshot`
// and adds "selectionContextSha256" and "selectionContextPreview" to `continuation`.
// "RECOVERY_ERROR" "方案来源不完整" (no parent task), "PERMISSION_DENIED" "照片不在本次修改范围内"
// (an item outside the task's scope), "RECOVERY_ERROR" "人工决定记录不完整" (a stored decision of
// another kind) or "人工决定与方案版本不一致" (of another project or a later revision),
// "VALIDATION_ERROR" "这份方案的修改记录较多，请缩小修改范围" for every size limit.
void freeze_selection(store::Lease& db, const Task& task, const DraftReference& reference,
                      const json::Value& snapshot, json::Value& continuation);

}  // namespace halvesta::agent::context
