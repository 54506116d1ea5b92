#pragma once
// The project-level commands: the project list and view, tags, and the deep delete of an archived
// project. Tags and deletion are direct writes outside the formal command path: no revision, no
// audit trail, no undo, no event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text_rope.h"
#include "shell/backend.h"
#include "store/domain.h"

namespace halvesta::shell {

// Active projects (`archived` absent or false) or archived ones that are not purged, most recently
// updated first, equal times by id; each view read in its own transaction. The first failure fails
// the whole list.
std::vector<store::Project> list_projects(Backend& backend, std::optional<bool> archived, std::optional<bool> compact);
// The view of an active project.
store::Project get_project(Backend& backend, const std::string& project_id, std::optional<bool> compact);
// The same two replies written once as compact JSON text, straight from the kept views (a full
// view's events from the history rows); a compact view in pieces around the photos' and events'
// texts kept with its view, which the reply holds instead of a copy.
base::TextRope list_projects_text(Backend& backend, std::optional<bool> archived, std::optional<bool> compact);
base::TextRope get_project_text(Backend& backend, const std::string& project_id, std::optional<bool> compact);
// A window of an active project's compact view, for a page that shows the first screen before it
// has read the rest: {revision, photoCount, eventCount, offset, project, counts, photos, events}.
// `photos` and `events` are the view's photos (grid order) and events (newest first) from
// `offset`, at most `limit` of each. The first window (offset 0) carries the project's compact view
// without its photos and events as `project` and the photos' counts per filter of the grid
// ({all, keep, undecided, reject, rated, marked, missing}) as `counts`; later ones carry null for
// both. A window past the end has empty lists. Fails with "INVALID_INPUT" for an offset below 0 or
// a limit outside 1..kMaxWindow, and as "get_project" for the project.
inline constexpr std::int64_t kMaxWindow = 10000;
std::string project_window_text(Backend& backend, const std::string& project_id, std::int64_t offset,
                                std::int64_t limit);
// What the listed events of an active project changed in the photos' decisions (see
// store::event_changes), as the reply text.
std::string event_changes_text(Backend& backend, const std::string& project_id, const std::vector<std::string>& event_ids);
// The list as the project browser shows it (the reply of "list_projects" with "reply": "summary"
// in place of the whole views above): per project, in the same
// order and with the same failures, {id, archived, title, brief, revision, updatedAt, tags,
// photoCount, keptCount (photos kept), sequenceCount, covers (the first four photos as {id,
// thumbnailPath})}, from the kept views and without checking the originals again.
std::string list_project_summaries_text(Backend& backend, std::optional<bool> archived);

// The tags as stored: each trimmed of Unicode white space, 1 to 24 characters (scalar values)
// long, the first of equal texts kept, at most 12. Fails with "VALIDATION_ERROR".
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);
// Replaces the tags of an active project and moves it to the top of the list: {ok: true, tags}.
json::Value set_project_tags(Backend& backend, const std::string& project_id, const std::vector<std::string>& tags);

// Purges an archived project (see store::delete_project).
void delete_project(Backend& backend, const std::string& project_id);

}  // namespace halvesta::shell
