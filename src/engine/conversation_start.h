#pragma once
// What only a conversation adds to the start of a task, on the request handler's transaction: its
// share of the grant (detail photos, the extended tools it may use) and, once the grant is stored,
// the detail-inspection permission step, the board, recovery, focus and board-photo checks and the
// conversation context with the history of earlier conversations.
#include <optional>

#include "agent/types.h"
#include "policy/binding/model_binding.h"
#include "policy/task_scope.h"
#include "store/db.h"

namespace halvesta::agent::engine::conversation_start {

// Detail photos (at most 4, distinct, inside the scope: "inspect_photo_detail" right after the
// default tools), then the extended tools without "inspect_photo_detail", without
// "fork_creative_draft" when the task cannot write boards and without the three account-only tools
// when the task is not bound to an account. Runs before the canvas parts.
void add_to_grant(store::Lease& db, policy::TaskGrant& grant, const Task& task, const StartConversation& start,
                  bool canvas);

// After the grant row: the permission step, "共享项目的画布请在协作页面查看" for a board named without
// canvas access, the recovery and focus checks, every photo on the frozen board part inside the
// scope, the stored context, then the continuation of an earlier draft with its review frozen.
void bind(store::Lease& db, const policy::TaskGrant& grant, const Task& task,
          const std::optional<model_binding::ModelIdentity>& identity, const StartConversation& start, bool canvas);

}  // namespace halvesta::agent::engine::conversation_start
