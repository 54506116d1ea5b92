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

}  // namespace halvesta::pipeline
