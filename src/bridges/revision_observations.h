#pragma once
// What a parent task saw of its photos, frozen when the revision of its draft is delegated:
// `collect` gathers one observation per photo of the new task's scope from the parent's vision
// receipts (and from the observations inherited from the draft's own earlier revision) and stamps
// each with the photo's state at delegation; `project` shows one page of a frozen list against the
// photos as they are now. Both read only, on the caller's open transaction, and never commit.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "base/record.h"
#include "store/db.h"

#include "bridges/revision_observations.records.h"
#include "bridges/revision_observations.declarations.h"

namespace halvesta::agent::revision_observations {

// The JSON object (keys ascending); the two optional members left out when none.
json::Value to_json(const RevisionObservation& observation);
// The object form (unknown or repeated keys refused; the optional members absent or null,
// `matchedAtDelegation` absent reading false) or the array of the values in field order.
// Failures are `contract_error`.
RevisionObservation from_json(const json::Ordered& value);
std::vector<RevisionObservation> list_from_json(const json::Ordered& value);

// The frozen list of a new task (`task`: its id, project and photo scope) at delegation, in
// ascending photo id order. "VALIDATION_ERROR" "这份方案的观察记录较多，请缩小修改范围" when the
// parent's vision receipts are more than 1000, 8 MiB in all or 2 MiB one.
std::vector<RevisionObservation> collect(const std::vector<RevisionObservation>& inherited, store::Lease& db,
                                         const Task& task, const std::optional<std::string>& parent_task_id);

// The page items of `observations` from `offset`, at most `limit`: each record with
// `currentPixelVersion`, `currentHashMatches`, `photoName` and `thumbnailPath` as the photo is now.
std::vector<json::Value> project(store::Lease& db, std::string_view project_id,
                                 const std::vector<RevisionObservation>& observations, std::size_t offset,
                                 std::size_t limit);

// The same page for a frozen list given as its stored JSON array (the form the board revision
// context keeps): a JSON array of page items; a list that does not read is `contract_error`.
// A plain function for the layers below to reach through a hook wired at start-up.
json::Value project_json(store::Lease& db, std::string_view project_id, const json::Value& observations,
                         std::size_t offset, std::size_t limit);

}  // namespace halvesta::agent::revision_observations
