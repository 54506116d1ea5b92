#pragma once
// Shared helpers of the formal write paths: request fingerprints, the compact JSON text of stored
// values and records, the error value of a JSON failure, and the audit trail every formal change
// leaves: the per-project history row, the receipt aliases, the system events of changes made
// outside the GUI command pipeline, and the read of that history. The database operations run on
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

namespace halvesta::pipeline {

// SHA-256, as 64 lower-case hex digits, of the canonical text of `value` (members sorted at every
// level). A record is fingerprinted through its JSON value. Values read from JSON text always
// succeed; one built in memory holding a non-finite float or invalid UTF-8 fails with
// `serialization`.
std::string fingerprint(const json::Value& value);

// The error value of a JSON reading or writing failure: "VALIDATION_ERROR" with the failure's own
// text, not retriable.
AppError serialization(const json::JsonError& failure);

// Compact JSON text: canonical for a JSON value (lists included: pass them as a `json::Value`);
// for a record, its declared-order form as built member by member. Writer failures become
// `serialization`.
std::string encode(const json::Value& value);
std::string encode(const json::Ordered& record);
// The canonical text of a value built in insertion order (members sorted while writing): the same
// text as `encode` of that value, without converting it first.
std::string encode_canonical(const json::Ordered& value);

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

// The project's decision events whose row id is at most `cursor`, newest `created_at` first and,
// among equal times, the later row first; on the caller's open transaction. INT64_MAX gives the
// whole history.
std::vector<store::DecisionEvent> events_through(store::Lease& db, std::string_view project_id, std::int64_t cursor,
                                                store::EventTexts texts = store::EventTexts::Full);

}  // namespace halvesta::pipeline
