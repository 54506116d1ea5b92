#pragma once
// The editable state of a project that formal commands change and that undo, redo and restoring a
// sequence version put back; stored as JSON text (command audit rows, sequence version snapshots).
// Capture, restore and the selection check run on the caller's open transaction and never commit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "store/domain.h"

#include "store/edit_state.records.h"

namespace halvesta::store {

// Members in the order title, brief, archivedAt, photos, sequence, comparisons.
json::Ordered to_json(const EditState& state);
// Reads the stored text: members in any order, unknown members ignored, "archivedAt" null or
// missing, the other five required with their types, a member given twice refused. Throws
// json::JsonError.
EditState read_edit_state(std::string_view text);

// The state `target_text` (a stored text) stands for, read only where it differs from
// `current_text`, the stored text of `current`: when the two differ only inside the photos' array,
// the photos they differ in are read from `target_text` and the rest taken from `current`. None
// when they differ elsewhere or `current_text` is not the text of `current` there (the caller
// reads the whole text then).
std::optional<EditState> state_from_difference(const EditState& current, std::string_view current_text,
                                               std::string_view target_text);
// The same as what differs: the target is `current` with its `replaced` photos from `at` on
// replaced by `with`; or, with `places` (the two hold the same photos in the same places), with
// the photos at `places` (ascending) replaced by `with`, one for one: only the photos that differ.
struct PhotosDifference {
  std::size_t at = 0, replaced = 0;
  std::vector<PhotoDecisionState> with;
  std::optional<std::vector<std::size_t>> places;
};
std::optional<PhotosDifference> photos_difference(const EditState& current, std::string_view current_text,
                                                  std::string_view target_text);

// The photos of a stretch of a stored state's photos' array: whole elements, without the
// brackets. Throws json::JsonError.
std::vector<PhotoDecisionState> read_photo_states(std::string_view elements);

// The compact text of the state with its members in declared order (the stored form).
std::string encode(const EditState& state);

// The project's state as the caller's open transaction sees it. A missing project row fails as a
// database error.
EditState capture(Lease& db, std::string_view project_id);

// The state's members read from the project row (title, brief, archivedAt), the rest empty.
EditState state_head(Lease& db, std::string_view project_id);

// The active comparison event ids of the project, ascending (the state's `comparisons`).
std::vector<std::string> active_comparisons(Lease& db, std::string_view project_id);

// Writes the state back over `current` (the project's state as the caller's transaction sees it):
// each listed decision that differs from the current one (a photo that is not one of the
// project's fails "NOT_FOUND" "快照包含其他项目或失效照片"), then title, brief and archive time
// and the sequence where they differ, then the activity of every comparison event. Photos the state
// does not list keep their decisions. Revision and `updated_at` of the project are left to the
// caller.
void apply_state(Lease& db, std::string_view project_id, const EditState& state, const EditState& current);
// The same for the state `current` becomes with `difference` (`photos_difference`), writing only
// what the difference holds (and the comparisons' rows, as above).
void apply_difference(Lease& db, std::string_view project_id, const PhotosDifference& difference,
                      const EditState& current);
// The same over the state `capture` reads now.
void apply_state(Lease& db, std::string_view project_id, const EditState& state);

// Whether the project still looks like `expected` closely enough to be replaced by the other side
// of a history group: equal title, brief, archive time, sequence and comparisons, and every
// expected decision present unchanged among the current ones (photos added since are allowed; an
// expected state without photos ignores them).
bool compatible(const EditState& current, const EditState& expected);

// 1 to 1000 different photo ids ("INVALID_INPUT" "选区需包含 1–1000 张不同照片", decided before any
// read), each a photo of the project ("NOT_FOUND" "选区包含不属于该项目的照片" at the first that is not).
void validate_selection(Lease& db, std::string_view project_id, const std::vector<std::string>& photo_ids);

}  // namespace halvesta::store
