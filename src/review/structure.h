#pragma once
// What a merge knows about the structure around the nodes it touches: comment pins (`Anchor`) and
// their changes (`AnchorPatch`), the structural conflict records of a merge preview, the pin rule
// (`valid_anchor`), and the check and write of pin changes when an adopted merge is undone,
// redone or reverted. Everything runs on the caller's open transaction and never commits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "review/node_fields.h"
#include "store/db.h"

#include "review/structure.records.h"

namespace halvesta::review {

enum class Direction { Undo, Redo };

// JSON values (members sorted) of the records; absent anchor fields are null.
json::Value to_value(const Anchor& anchor);
json::Value to_value(const AnchorPatch& patch);
json::Value to_value(const RelatedEffect& effect);
json::Value to_value(const StructuralConflict& conflict);
// Text in declared field order.
void append_json(std::string& out, const StructuralConflict& conflict);
// Strict readers: unknown keys refused; throw json::JsonError.
Anchor read_anchor(const json::Value& value);
AnchorPatch read_anchor_patch(const json::Value& value);

// The anchor of a row with the columns anchor_type, node_id, x, y, nx, ny (found by name).
Anchor anchor(const store::Statement& row);
// Whether the pin is valid on the nodes as they will be.
bool valid_anchor(const Anchor& anchor, const NodeMap& nodes);

// The pin changes of an adopted merge oriented for application in `direction`, each checked
// against the comment's current pin and the resulting nodes. Reads only.
std::vector<AnchorPatch> history_patches(store::Lease& tx, std::string_view board_id, const json::Value& op_data,
                                         const NodeMap& nodes, Direction direction);
// Sets each patch's `after` pin; a comment no longer visible on the board fails.
void write_patches(store::Lease& tx, std::string_view board_id, const std::vector<AnchorPatch>& patches);

}  // namespace halvesta::review
