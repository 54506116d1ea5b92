#pragma once
// Memory suggestions of agent tasks: saving or dismissing one (`confirm`, run by the memory
// commands) and hiding from a task the hypotheses whose stated evidence it may not use.
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::preference_proposal {

// Checks the task, its conversation's owner and the suggestion; with a statement, stores it as one
// explicit-preference evidence row and one confirmed hypothesis unless the same suggestion was
// remembered before. Returns whether memory changed.
bool confirm(store::Lease& db, std::string_view project_id, std::string_view task_id, std::string_view proposal_id,
             const std::optional<std::string>& statement, const std::optional<std::string>& expected_account_id);

// Drops from `list["hypotheses"]` every hypothesis resting on a stated preference of another
// account or one naming a photo outside the task's photos.
void filter_for_task(store::Lease& db, const Task& task, json::Value& list);

}  // namespace halvesta::agent::preference_proposal
