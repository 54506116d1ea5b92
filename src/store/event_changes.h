#pragma once
// What chosen history events changed in the photos' decisions (status, rating, note, book mark),
// read from the edit states each event keeps before and after it, so that the history can say what
// every entry did while reading only the entries it shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::store {

// Events asked for at once, at most.
inline constexpr std::size_t kMaxEventChanges = 200;

// One member of one photo, before and after an event: "status", "rating", "note" or "bookMark".
struct DecisionChange {
  std::string photoId;
  std::string member;
  json::Value before;
  json::Value after;
};

struct EventChanges {
  std::string eventId;
  // The photos' changes in the order of the later state (ascending photo id), members in the
  // order above; none when the event keeps no edit states (an import, a relink, a sidecar).
  std::optional<std::vector<DecisionChange>> changes;
  // How many photos the event changed where its record counts them without their states (a batch
  // of sidecar judgements).
  std::optional<std::int64_t> photoCount;
};

// The decision changes between two stored edit-state texts; none when either is not an edit state.
// Only the stretch of the photos' arrays where the texts differ is read.
std::optional<std::vector<DecisionChange>> decision_changes(std::string_view before, std::string_view after);

// The changes of each listed event of the project, in the order asked, on the caller's open
// transaction. Fails with "INVALID_INPUT" for more than `kMaxEventChanges` ids and "NOT_FOUND"
// for an id that is not one of the project's events.
std::vector<EventChanges> event_changes(Lease& db, std::string_view project_id, const std::vector<std::string>& event_ids);

// The reply text: [{eventId, changes: [{photoId, member, before, after}] or null, photoCount}].
std::string event_changes_text(const std::vector<EventChanges>& events);

}  // namespace halvesta::store
