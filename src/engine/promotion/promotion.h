#pragma once
// The promotion gate: whether a project is still written locally, being promoted into the shared
// workspace, or shared; and the two writers of the promotion rows that decide it.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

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

// Starts a promotion of the project for the cloud user `initiator` in its own "BEGIN IMMEDIATE"
// transaction: a "pending" row freezing the project's current revision. Refuses an archived
// project ("NOT_FOUND" "项目已归档"), one that is not local and one with an active row
// ("INVALID_TRANSITION"). Answers {"from_revision", "promotion_id", "state"}.
json::Value begin(const store::Store& store, std::string_view project_id, std::string_view initiator);

// The checked state change of one promotion row in its own "BEGIN IMMEDIATE" transaction:
// pending→uploading, uploading→verifying, verifying→completed (a non-empty receipt required), any
// active state→aborted or failed; anything else "INVALID_TRANSITION". `$.last_transition` records
// the change; the rest of `detail_json` stays. Answers {"from_revision", "project_id",
// "promotion_id", "state"}.
json::Value advance(const store::Store& store, std::string_view promotion_id, std::string_view target,
                    const std::optional<std::string>& receipt);

}  // namespace halvesta::agent
