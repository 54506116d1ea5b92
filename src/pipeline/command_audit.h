#pragma once
// The audit trail every formal change leaves: the per-project history row, the receipt aliases and
// the system events of changes made outside the GUI command pipeline. The database operations run on
// the caller's open transaction and never commit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "pipeline/commands_generated.h"
#include "store/db.h"
#include "store/domain.h"
#include "store/json_text.h"

namespace halvesta::pipeline {

// The `event_type` of the history row of each kind ("project" for both project text kinds).
std::string_view legacy_kind(const GuiCommand& command);

// One row of the project's history in `decision_events`.
struct LegacyEvent {
  std::string project_id;
  std::string event_type;
  std::string actor;  // "user" or "system"
  std::string next_json;
  std::string context_json;
  std::optional<std::string> photo_id;
  std::optional<std::string> previous_json;
  std::optional<std::string> reason;
};
// Inserts the row with a new id and the time of writing.
void legacy_event(store::Lease& db, const LegacyEvent& row);

// Records the request's `commandId` and `idempotencyKey` as aliases of the audit row; a value
// already bound keeps its first row.
void bind_aliases(store::Lease& db, const GuiCommandRequest& request, std::string_view event_id);

// The guarded revision raise of writers outside the GUI command pipeline: moves the active project
// from `expected` to `expected + 1`, else fails with `revision_conflict`.
void raise_revision(store::Lease& db, std::string_view project_id, std::int64_t expected, const std::string& now);
// "REVISION_CONFLICT": the project changed since the caller read it.
AppError revision_conflict();

// The audit trace of a change made outside the GUI command pipeline (import, relink, accepting a
// changed original, sidecar judgements): one `command_events` row with a synthetic request, one
// history row, and the stale marking of agent tasks. The caller has already raised the project
// from `revision` to `revision + 1` in the same transaction. `source` is "system_import" for
// imports (a system event) and "gui_direct" for the others.
void internal_event(store::Lease& db, std::string_view project_id, std::string_view command_type,
                    const json::Value& before, const json::Value& after, std::string_view source,
                    const std::optional<std::string>& photo_id, std::int64_t revision);

// The ids of a command's operations in their order, as the ledger's calls take them (`id` names
// the operation's id member).
template <class Operation>
std::vector<std::string_view> operation_ids(const std::vector<Operation>& operations,
                                            std::string Operation::*id) {
  std::vector<std::string_view> ids;
  ids.reserve(operations.size());
  for (const Operation& op : operations) ids.push_back(op.*id);
  return ids;
}

// The ledger of a formal command pipeline with idempotent replays: its audit table (columns
// `command_id`, `idempotency_key`, `request_json`, `receipt_json`) and its table of the operation
// ids already used (`op_id`, `command_id`). Each pipeline owns its two tables and its refusal; the
// operations run on the caller's open transaction.
class CommandLedger {
 public:
  // `events` and `operation_ids` are the pipeline's own table names, never outside input.
  CommandLedger(std::string_view events, std::string_view operation_ids, AppError (*collision)());

  // The stored receipt text when the one audit row under `command_id` or `idempotency_key` holds
  // exactly `request_text` (a replay); none when neither id is recorded; otherwise the collision.
  std::optional<std::string> replay(store::Lease& db, std::string_view command_id, std::string_view idempotency_key,
                                    std::string_view request_text) const;
  // Refuses with the collision when an earlier command used one of `op_ids`.
  void require_unused(store::Lease& db, const std::vector<std::string_view>& op_ids) const;
  // Records `op_ids` as used by `command_id`.
  void record_used(store::Lease& db, std::string_view command_id, const std::vector<std::string_view>& op_ids) const;

 private:
  std::string replay_sql_;
  std::string used_sql_;
  std::string record_sql_;
  AppError (*collision_)();
};

}  // namespace halvesta::pipeline
