#pragma once
// The editable state of a project that formal commands change and that undo, redo and restoring a
// sequence version put back; stored as JSON text (command audit rows, sequence version snapshots).
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/domain.h"

namespace halvesta::pipeline {

struct EditState {
  std::string title;
  std::string brief;
  std::optional<std::string> archivedAt;
  std::vector<store::PhotoDecisionState> photos;  // ascending photo id
  std::vector<std::string> sequence;
  std::vector<std::string> comparisons;  // active comparison event ids, ascending
};

// Members in the order title, brief, archivedAt, photos, sequence, comparisons.
json::Ordered to_json(const EditState& state);
// Reads the stored text: members in any order, unknown members ignored, "archivedAt" null or
// missing, the other five required with their types, a member given twice refused. Throws
// json::JsonError.
EditState read_edit_state(std::string_view text);

}  // namespace halvesta::pipeline
