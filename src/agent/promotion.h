#pragma once
// The promotion gate: whether a project is still written locally, being promoted into the shared
// workspace, or shared.
#include <string_view>

#include "store/db.h"

namespace halvesta::agent {

enum class PromotionState { Local, Promoting, Shared };

// "local", "local-promoting" or "shared".
std::string_view as_str(PromotionState state);

// Reads the project's pending, uploading, verifying and completed promotions on the caller's
// transaction: none is local, any completed one shared, otherwise promoting.
PromotionState local_state(store::Lease& db, std::string_view project_id);

// The refusal of every local writer on a project that is not local (not retriable).
AppError authority_mismatch();

// Throws `authority_mismatch` unless the project is local, on the caller's transaction.
void require_local(store::Lease& db, std::string_view project_id);

}  // namespace halvesta::agent
